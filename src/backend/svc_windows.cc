/*
 * Asks the Windows service control manager whether a service is running, with the fewest rights
 * that allow the question.
 */
#include <windows.h>

#include <memory>
#include <type_traits>

#include "backend/windows.h"
#include "base/winstr_windows.h"

namespace vc::backend {

namespace {

struct CloseService {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseService>;

class ScmServiceManager : public ServiceManager {
 public:
  // Any failure on the way counts as not running, and so does a service that is still starting or
  // paused. The handles close themselves on each return, the service before the manager.
  bool running(const std::string& name) override {
    bool ok = false;
    std::wstring wname = widen(name, &ok);
    if (!ok) return false;
    ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    ServiceHandle svc(::OpenServiceW(scm.get(), wname.c_str(), SERVICE_QUERY_STATUS));
    if (!svc) return false;
    SERVICE_STATUS st{};
    return ::QueryServiceStatus(svc.get(), &st) && st.dwCurrentState == SERVICE_RUNNING;
  }
};

}  // namespace

std::shared_ptr<ServiceManager> systemServiceManager() {
  return std::make_shared<ScmServiceManager>();
}

}  // namespace vc::backend
