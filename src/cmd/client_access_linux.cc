/*
 * Tells a user who lacks permission on the control socket how to get it, with advice that depends
 * on whether the velcord group exists.
 */
#include <unistd.h>

#include <cerrno>

#include "cmd/client_access.h"
#include "paths/paths.h"

namespace vc::cmd {

std::string socketAccessHint(const std::string& socket) {
  // A missing socket gives ENOENT, which is no denial; EACCES means a directory on the way is
  // closed.
  bool denied = ::access(socket.c_str(), F_OK) != 0 ? errno == EACCES
                                                    : ::access(socket.c_str(), R_OK | W_OK) != 0;
  if (!denied || ::geteuid() == 0) return "";
  const char* how =
      paths::velcordGroup() < 0
          ? "create the velcord group (sudo groupadd --system velcord), add yourself to it "
            "(sudo usermod -aG velcord $USER), log in again and restart the daemon"
          : "add yourself to the velcord group (sudo usermod -aG velcord $USER) and log in "
            "again";
  return " (use sudo, or to use velcord without root: " + std::string(how) + ")";
}

}  // namespace vc::cmd
