/*
 * Builds the sysfs pair, with separate handoff files for exports and ports.
 */
#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "backend/select.h"

namespace vc::backend {

Backends platformBackends(const std::string& stateDir) {
  // Without this case an empty stateDir would put both files in the root directory.
  if (stateDir.empty()) return {NewLinuxHost(), NewLinuxClient()};
  return {NewLinuxHost("/sys", stateDir + "/kernel-exports"),
          NewLinuxClient("/sys", stateDir + "/kernel-ports")};
}

}  // namespace vc::backend
