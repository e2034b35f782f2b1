/*
 * Blocks in WSAPoll until a caller's socket has input, an error or a hang-up, or until wake()
 * signals the extra socket polled beside them.
 */
#include <winsock2.h>

#include "base/hangups.h"
#include "base/socket_windows.h"

namespace vc {

Result<std::unique_ptr<HangupSet>> HangupSet::make() {
  if (Error e = startSockets()) return e;
  std::unique_ptr<HangupSet> s(new HangupSet);
  int err = 0;
  s->wake_ = winsock::makeWake(&err);
  if (s->wake_ == INVALID_SOCKET) return winsock::wsaError("wake-up socket", err);
  return s;
}

HangupSet::~HangupSet() {
  if (wake_ != INVALID_SOCKET) closesocket(wake_);
}

// Empty means a wake-up or a failed poll; a wake-up hides sockets ready at the same moment.
std::vector<size_t> HangupSet::wait(const std::vector<NativeSocket>& socks) {
  std::vector<WSAPOLLFD> p;
  p.reserve(socks.size() + 1);
  p.push_back({wake_, POLLRDNORM, 0});
  for (NativeSocket s : socks) p.push_back({s, POLLRDNORM, 0});
  std::vector<size_t> out;
  if (WSAPoll(p.data(), static_cast<ULONG>(p.size()), -1) <= 0) return out;
  if (p[0].revents) {
    // Left unread, the signal would end the next wait at once.
    winsock::drain(wake_);
    return out;
  }
  // Entry 0 is the wake-up socket, so p[3] is reported as index 2.
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i].revents) out.push_back(i - 1);
  return out;
}

void HangupSet::wake() {
  winsock::wake(wake_);
}

bool readableNow(NativeSocket s) {
  if (s == kNoSocket) return true;
  WSAPOLLFD p{s, POLLRDNORM, 0};
  // The zero time-out keeps this from blocking.
  return WSAPoll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace vc
