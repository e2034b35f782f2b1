// What a tunnel to another node carries: bytes each way and when, counted
// where the node hands the tunnel to a backend; and whether the other end
// still answers the link's keep-alives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "client/api.h"

namespace vc::daemon {

class TrafficMeter {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  void addIn(size_t n);
  void addOut(size_t n);
  // Figures for the control API; LastTraffic empty before the first byte.
  api::Traffic snapshot() const;
  // When the other node last sent anything; WallTime{} when never.
  WallTime lastIn() const;

 private:
  static int64_t nowNs();
  std::atomic<int64_t> in_{0}, out_{0};
  // Wall clock in nanoseconds since the epoch; 0 for never.
  std::atomic<int64_t> lastInNs_{0}, lastNs_{0};
};

// inner, with what is read from it counted as in and what is written as out.
ConnPtr metered(std::shared_ptr<Conn> inner, std::shared_ptr<TrafficMeter> m);

// The kernel's view of a TCP link: whether what this end sent last (a
// keep-alive probe or data) has gone unanswered past a retry. Holds its own handle on
// the socket, so the tunnel's closing cannot leave it asking another one.
class LinkProbe {
 public:
  // Empty when the socket cannot be watched (no TCP socket, or the
  // platform cannot tell).
  static std::unique_ptr<LinkProbe> watch(NativeSocket fd);
  ~LinkProbe();
  LinkProbe(const LinkProbe&) = delete;
  LinkProbe& operator=(const LinkProbe&) = delete;
  bool unanswered() const;

 private:
  explicit LinkProbe(NativeSocket own) : fd_(own) {}
  NativeSocket fd_;
};

}  // namespace vc::daemon
