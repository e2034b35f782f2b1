/*
 * Implements the multicast DNS socket on Linux with a UDP descriptor and an eventfd. A receive
 * polls both, so that a write to the eventfd ends it however long it would have waited. Sends
 * share a lock, because the outgoing interface is a setting of the socket and not of a datagram.
 * The announcer opens the socket, joins the group on each interface and then receives; the browser
 * needs no join, since replies come to its own port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "mdns/mdns.h"
#include "mdns/udp.h"

namespace vc::mdns {

namespace {

sockaddr_in sockaddrOf(const UdpPeer& p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.port);
  a.sin_addr.s_addr = htonl(p.ip);
  return a;
}

}  // namespace

// Neither wakes nor waits for a recv() in progress, so that call has to end before the object is
// destroyed.
Udp::~Udp() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<std::unique_ptr<Udp>> Udp::open(bool responder) {
  std::unique_ptr<Udp> u(new Udp);
  u->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // u owns the descriptors, so an early return closes whatever was opened.
  if (u->fd_ < 0) return sysError("socket", errno);
  u->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (u->wake_ < 0) return sysError("eventfd", errno);
  int one = 1;
  int ttl = 255;  // RFC 6762 section 11
  setsockopt(u->fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  if (!responder) {
    // Every node of a large lab answers within the same 100 ms; the
    // default buffer holds only a few dozen answers. Root may go beyond
    // the system's cap.
    int size = static_cast<int>(kBrowseBuffer);
    if (setsockopt(u->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(u->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // No bind here: the system picks a free port at the first send.
    return u;
  }
  // Has to be set before bind, or the port could not be shared with another responder on this
  // machine.
  if (setsockopt(u->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return sysError("setsockopt SO_REUSEADDR", errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  if (::bind(u->fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return sysError(strprintf("listen udp :%d", kPort), errno);
  return u;
}

Error Udp::join(uint32_t ifaddr) {
  ip_mreq mr{};
  inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(ifaddr);
  // EADDRINUSE means the socket is already a member on that interface, so joining twice is no
  // error.
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 && errno != EADDRINUSE)
    return sysError(std::string("join ") + kGroup, errno);
  return Error();
}

void Udp::leave(uint32_t ifaddr) {
  ip_mreq mr{};
  inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(ifaddr);
  setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof mr);
}

Error Udp::sendVia(const std::string& data, const UdpPeer& to, uint32_t via) {
  // Held over both calls; otherwise another thread could change the interface between the option
  // and the send.
  std::lock_guard lk(sendMu_);
  in_addr out{};
  out.s_addr = htonl(via);
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    return sysError("send", errno);
  sockaddr_in a = sockaddrOf(to);
  if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
               sizeof a) < 0)
    return sysError("send", errno);
  return Error();
}

Error Udp::send(const std::string& data, const UdpPeer& to) {
  std::lock_guard lk(sendMu_);
  sockaddr_in a = sockaddrOf(to);
  if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
               sizeof a) < 0)
    return sysError("send", errno);
  return Error();
}

Result<size_t> Udp::recv(std::string& buf, UdpPeer& from, TimePoint deadline) {
  for (;;) {
    if (woken_) return ErrClosed;
    int ms = -1;
    if (deadline != TimePoint{}) {
      // Rounded up, so that with 0.4 ms left poll waits 1 ms instead of timing out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ErrTimeout;
      // The cap keeps the value within an int; for a later deadline the loop just polls again.
      ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno != EINTR) return sysError("poll", errno);
    // The eventfd is never read, so it stays readable and ends later calls as well.
    if (p[1].revents) return ErrClosed;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // poll can report a datagram that the kernel then drops, and a blocking read would wait past
    // the deadline. At most buf.size() bytes are stored, so the caller sizes buf beforehand and
    // uses the returned count.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&a), &len);
    if (n >= 0) {
      from.ip = ntohl(a.sin_addr.s_addr);
      from.port = ntohs(a.sin_port);
      return static_cast<size_t>(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return sysError("read udp", errno);
  }
}

void Udp::wake() {
  // The flag is set before the write, so a receiver that the eventfd wakes also finds it set.
  woken_ = true;
  uint64_t one = 1;
  ssize_t r = ::write(wake_, &one, sizeof one);
  (void)r;
}

}  // namespace vc::mdns
