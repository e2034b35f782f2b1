// Socket options and queue sizes of a Conn's raw socket, for tests that
// look beneath the runtime.
#pragma once

#include "base/conn.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

namespace vc::testing {
// Bytes received on s and not yet read; -1 when the system does not say.
inline long bytesWaiting(NativeSocket s) {
  u_long n = 0;
  return ioctlsocket(s, FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
}
}  // namespace vc::testing
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vc::testing {
// Bytes received on s and not yet read; -1 when the system does not say.
inline long bytesWaiting(NativeSocket s) {
  int n = 0;
  return ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}
}  // namespace vc::testing
#endif

namespace vc::testing {

// The integer value of a socket option; -1 when it cannot be read.
inline int intOption(NativeSocket s, int level, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(s, level, opt, reinterpret_cast<char*>(&v), &len) != 0) return -1;
  return v;
}

inline bool setIntOption(NativeSocket s, int level, int opt, int v) {
  return setsockopt(s, level, opt, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

}  // namespace vc::testing
