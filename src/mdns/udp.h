// The multicast DNS socket: IPv4 UDP, whose waiting receive another thread
// can end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace vc::mdns {

// An IPv4 address and port, host order.
struct UdpPeer {
  uint32_t ip = 0;
  uint16_t port = 0;
};

class Udp {
 public:
  // The announcer's socket (port 5353, shared, joined to the group) or the
  // browser's (any port).
  static Result<std::unique_ptr<Udp>> open(bool responder);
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
};

}  // namespace vc::mdns
