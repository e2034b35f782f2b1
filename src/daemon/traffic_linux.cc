#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/traffic.h"

namespace vc::daemon {

std::unique_ptr<LinkProbe> LinkProbe::watch(NativeSocket fd) {
  if (fd == kNoSocket) return nullptr;
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(own, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    ::close(own);
    return nullptr;
  }
  return std::unique_ptr<LinkProbe>(new LinkProbe(own));
}

LinkProbe::~LinkProbe() {
  ::close(fd_);
}

bool LinkProbe::unanswered() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Probes count keep-alives sent with no answer yet, retransmits the
  // times unacknowledged data went out again. One of either is outstanding
  // for a round trip on a healthy link too; a second means the first went
  // unanswered for a whole interval.
  return info.tcpi_probes >= 2 || info.tcpi_retransmits >= 2;
}

}  // namespace vc::daemon
