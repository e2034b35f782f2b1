/*
 * Waits on many sockets with one poll call, plus an eventfd in slot 0 that wake() writes to. The
 * eventfd keeps its count until read, so a wake() that comes before wait() still ends that wait.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/hangups.h"

namespace vc {

Result<std::unique_ptr<HangupSet>> HangupSet::make() {
  std::unique_ptr<HangupSet> s(new HangupSet);
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return sysError("eventfd", errno);
  return s;
}

HangupSet::~HangupSet() {
  if (wake_ >= 0) ::close(wake_);
}

std::vector<size_t> HangupSet::wait(const std::vector<NativeSocket>& socks) {
  std::vector<pollfd> p;
  p.reserve(socks.size() + 1);
  p.push_back({wake_, POLLIN, 0});
  for (NativeSocket s : socks) p.push_back({s, POLLIN | POLLRDHUP, 0});
  std::vector<size_t> out;
  // A poll interrupted by a signal also gives an empty result, so callers must expect one without
  // a wake().
  if (::poll(p.data(), p.size(), -1) <= 0) return out;
  if (p[0].revents) {
    // Reading resets the count, merging several wakes into one. Sockets ready at the same time are
    // left for the next wait, where poll reports them again.
    uint64_t n;
    ssize_t r = ::read(wake_, &n, sizeof n);
    (void)r;
    return out;
  }
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i].revents) out.push_back(i - 1);
  return out;
}

void HangupSet::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wake_, &one, sizeof one);
  (void)r;
}

bool readableNow(NativeSocket s) {
  if (s == kNoSocket) return true;
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace vc
