/*
 * Tells from the process's access token whether it runs elevated; the arena limit does nothing
 * here.
 */
#include <windows.h>

#include "cmd/daemon_host.h"

namespace vc::cmd {

void limitAllocatorArenas() {}

bool runningPrivileged() {
  HANDLE token = nullptr;
  // A failed query counts as not privileged.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &n);
  CloseHandle(token);
  return ok && e.TokenIsElevated;
}

}  // namespace vc::cmd
