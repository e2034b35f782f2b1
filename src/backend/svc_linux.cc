/*
 * Stands in where no service manager can be asked, by reporting each service as running.
 */
#include "backend/windows.h"

namespace vc::backend {

namespace {

class NoServiceManager : public ServiceManager {
 public:
  bool running(const std::string&) override { return true; }
};

}  // namespace

std::shared_ptr<ServiceManager> systemServiceManager() {
  return std::make_shared<NoServiceManager>();
}

}  // namespace vc::backend
