/*
 * Turns the VELCORD_BACKEND text into a share and an attach backend, and refuses text it does not
 * know.
 */
#include "backend/select.h"

#include <cstdlib>

#include "backend/windows.h"
#include "base/text.h"

namespace vc::backend {

Result<Backends> selectBackends(const char* velcordBackend, bool noShare,
                                const std::string& stateDir) {
  // A std::string must not be built from null, so unset becomes empty and takes the platform
  // branch.
  std::string choice = velcordBackend ? velcordBackend : "";
  Backends b;
  if (choice == "usbipd-win") {
    WinHostOptions o;
    // Lets several simulated hosts run side by side on one machine.
    if (const char* addr = std::getenv("VELCORD_USBIPD_ADDR"); addr && *addr) o.usbipdAddr = addr;
    b.host = std::make_unique<WinHost>(o);
    b.client = std::make_unique<WinClient>();
  } else if (choice.empty()) {
    b = platformBackends(stateDir);
  } else {
    return Error::make("VELCORD_BACKEND: unknown backend " + quote(choice) +
                       " (leave it unset, or use usbipd-win)");
  }
  // Comes last, so that it wraps the host of either branch.
  if (noShare) b.host = SharingOff(std::move(b.host));
  return b;
}

}  // namespace vc::backend
