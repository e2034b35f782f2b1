/*
 * Sends and receives mDNS datagrams over one IPv4 UDP socket. A second socket interrupts a blocked
 * receive: recv polls both, and wake signals the second. A responder binds the mDNS port, while a
 * browsing socket stays unbound until its first send gives it a port. Both send paths share a
 * mutex, because the outgoing multicast interface is a setting of the whole socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "base/socket_windows.h"
#include "base/text.h"
#include "mdns/mdns.h"
#include "mdns/udp.h"

namespace vc::mdns {

namespace {

using winsock::makeWake;
using winsock::newSocket;
using winsock::setNonBlocking;
using winsock::wsaError;

// UdpPeer holds host byte order and Winsock wants network order; recv converts back.
sockaddr_in sockaddrOf(const UdpPeer& p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.port);
  a.sin_addr.s_addr = htonl(p.ip);
  return a;
}

}  // namespace

Udp::~Udp() {
  if (fd_ != INVALID_SOCKET) closesocket(fd_);
  if (wake_ != INVALID_SOCKET) closesocket(wake_);
}

Result<std::unique_ptr<Udp>> Udp::open(bool responder) {
  if (Error e = startSockets()) return e;
  // Owned from here on, so an early return below closes the sockets through the destructor.
  std::unique_ptr<Udp> u(new Udp);
  u->fd_ = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (u->fd_ == INVALID_SOCKET) return wsaError("socket", WSAGetLastError());
  int err = 0;
  u->wake_ = makeWake(&err);
  if (u->wake_ == INVALID_SOCKET) return wsaError("wake-up socket", err);
  // Readiness from a poll can be stale; a blocking recvfrom would then miss both the deadline and
  // a wake.
  setNonBlocking(u->fd_);
  DWORD ttl = 255;  // RFC 6762 section 11
  setsockopt(u->fd_, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
  if (!responder) {
    // Every node of a large lab answers within the same 100 ms.
    int size = static_cast<int>(kBrowseBuffer);
    setsockopt(u->fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return u;
  }
  BOOL one = TRUE;
  // Must precede bind, or sharing the port with another responder on this machine would fail.
  if (setsockopt(u->fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0)
    return wsaError("setsockopt SO_REUSEADDR", WSAGetLastError());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  if (::bind(u->fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return wsaError(strprintf("listen udp :%d", kPort), WSAGetLastError());
  return u;
}

Error Udp::join(uint32_t ifaddr) {
  ip_mreq mr{};
  inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(ifaddr);
  if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mr),
                 sizeof mr) != 0 &&
      WSAGetLastError() != WSAEADDRINUSE)
    return wsaError(std::string("join ") + kGroup, WSAGetLastError());
  return Error();
}

void Udp::leave(uint32_t ifaddr) {
  ip_mreq mr{};
  inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
  mr.imr_interface.s_addr = htonl(ifaddr);
  setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&mr), sizeof mr);
}

Error Udp::sendVia(const std::string& data, const UdpPeer& to, uint32_t via) {
  std::lock_guard lk(sendMu_);
  // The choice stays on the socket after the call, so the lock covers both steps: otherwise
  // another sendVia could redirect this datagram.
  DWORD out = htonl(via);
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&out),
                 sizeof out) != 0)
    return wsaError("send", WSAGetLastError());
  sockaddr_in a = sockaddrOf(to);
  if (::sendto(fd_, data.data(), static_cast<int>(data.size()), 0,
               reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR)
    return wsaError("send", WSAGetLastError());
  return Error();
}

// Sets no interface, so a multicast destination uses the one the last sendVia chose.
Error Udp::send(const std::string& data, const UdpPeer& to) {
  std::lock_guard lk(sendMu_);
  sockaddr_in a = sockaddrOf(to);
  if (::sendto(fd_, data.data(), static_cast<int>(data.size()), 0,
               reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR)
    return wsaError("send", WSAGetLastError());
  return Error();
}

// buf is filled up to its current size and not resized: the caller sizes it first and uses only
// the returned count, where 0 is an empty datagram.
Result<size_t> Udp::recv(std::string& buf, UdpPeer& from, TimePoint deadline) {
  for (;;) {
    if (woken_) return ErrClosed;
    int ms = -1;
    if (deadline != TimePoint{}) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of timing out early. Waits are capped at 60
      // s and the loop recomputes the rest: 150 s becomes 60, 60 and 30.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ErrTimeout;
      ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    WSAPOLLFD p[2] = {{fd_, POLLRDNORM, 0}, {wake_, POLLRDNORM, 0}};
    int r = WSAPoll(p, 2, ms);
    if (r == SOCKET_ERROR && WSAGetLastError() != WSAEINTR)
      return wsaError("poll", WSAGetLastError());
    // Tested before the data socket, so closing wins over queued datagrams.
    if (p[1].revents) return ErrClosed;
    if (r <= 0 || !p[0].revents) continue;
    sockaddr_in a{};
    int len = sizeof a;
    int n = ::recvfrom(fd_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)), 0,
                       reinterpret_cast<sockaddr*>(&a), &len);
    if (n >= 0) {
      from.ip = ntohl(a.sin_addr.s_addr);
      from.port = ntohs(a.sin_port);
      return static_cast<size_t>(n);
    }
    int err = WSAGetLastError();
    // A datagram larger than buf is cut; an earlier send's ICMP "port
    // unreachable" shows up here as a reset. Neither ends the socket.
    if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) return wsaError("read udp", err);
  }
}

void Udp::wake() {
  // Set before the signal, so a recv that has not reached its poll can already stop here.
  woken_ = true;
  winsock::wake(wake_);
}

}  // namespace vc::mdns
