#include "daemon/traffic.h"

namespace vc::daemon {

// Windows reports no count of unanswered keep-alives that a watcher could
// read, so its links are never flagged.
std::unique_ptr<LinkProbe> LinkProbe::watch(NativeSocket) {
  return nullptr;
}

LinkProbe::~LinkProbe() = default;

bool LinkProbe::unanswered() const {
  return false;
}

}  // namespace vc::daemon
