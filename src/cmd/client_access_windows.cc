#include <windows.h>

#include "base/winstr_windows.h"
#include "cmd/client_access.h"

namespace vc::cmd {

// The state directory is open to SYSTEM and the Administrators only.
std::string socketAccessHint(const std::string& socket) {
  auto w = widenChecked(socket);
  if (!w) return "";
  if (GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return "";
  return " (run it as Administrator)";
}

}  // namespace vc::cmd
