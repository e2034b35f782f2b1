// The multicast DNS socket: IPv4 UDP, whose waiting receive another thread
// can end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace vc::mdns {

// An IPv4 address and port, host order.
struct UdpPeer {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// The browser's receive buffer: room for a few hundred answers at once.
inline constexpr size_t kBrowseBuffer = 4 << 20;

class Udp {
 public:
  // The announcer's socket (port 5353, shared, joined to no group yet) or
  // the browser's (any port, a receive buffer for a few hundred answers).
  static Result<std::unique_ptr<Udp>> open(bool responder);
  // Joins or leaves the group on the interface with IPv4 address ifaddr
  // (host order); 0 is the system's default multicast interface.
  Error join(uint32_t ifaddr);
  void leave(uint32_t ifaddr);
  // send, with multicast going out on the interface with address via
  // (0: the system's choice).
  Error sendVia(const std::string& data, const UdpPeer& to, uint32_t via);
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  Error send(const std::string& data, const UdpPeer& to);
  // One datagram into buf, waiting until deadline (none when zero):
  // ErrTimeout when it passes, ErrClosed once wake() was called.
  Result<size_t> recv(std::string& buf, UdpPeer& from, TimePoint deadline);
  // Ends a waiting or later recv; safe from any thread.
  void wake();

 private:
  Udp() = default;

  NativeSocket fd_ = kNoSocket;
  NativeSocket wake_ = kNoSocket;
  std::atomic<bool> woken_{false};
  std::mutex sendMu_;  // the outgoing interface is a socket option until the send
};

}  // namespace vc::mdns
