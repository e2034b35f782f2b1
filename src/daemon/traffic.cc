/*
 * Counts the bytes a connection carries by wrapping it: the wrapper forwards reads and writes to
 * the inner connection and adds the byte counts they return to a shared TrafficMeter. The meter is
 * held by shared_ptr, so its figures can still be read after the connection has gone. Its fields
 * are separate relaxed atomics, which lets threads add and read without a lock, but a snapshot's
 * figures need not belong to one instant.
 */
#include "daemon/traffic.h"

#include "base/text.h"

namespace vc::daemon {

namespace {

class MeteredConn : public SharedConn {
 public:
  MeteredConn(std::shared_ptr<Conn> c, std::shared_ptr<TrafficMeter> m)
      : SharedConn(std::move(c)), m_(std::move(m)) {}
  IoResult read(void* buf, size_t n) override {
    IoResult r = SharedConn::read(buf, n);
    // Goes by the byte count alone, so a short transfer adds just what moved, and one that moved
    // nothing leaves the times as they are.
    if (r.n) m_->addIn(r.n);
    return r;
  }
  IoResult write(const void* buf, size_t n) override {
    IoResult r = SharedConn::write(buf, n);
    if (r.n) m_->addOut(r.n);
    return r;
  }
  IoResult writeWithin(const void* buf, size_t n, Duration wait) override {
    IoResult r = SharedConn::writeWithin(buf, n, wait);
    if (r.n) m_->addOut(r.n);
    return r;
  }
  // Adds counts the caller supplies, with no I/O here; carried(0, 512) raises the outgoing side
  // and leaves lastInNs_ alone.
  void carried(size_t in, size_t out) override {
    if (in) m_->addIn(in);
    if (out) m_->addOut(out);
  }

 private:
  std::shared_ptr<TrafficMeter> m_;
};

TrafficMeter::WallTime fromNs(int64_t ns) {
  return TrafficMeter::WallTime(
      std::chrono::duration_cast<TrafficMeter::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

int64_t TrafficMeter::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TrafficMeter::addIn(size_t n) {
  in_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  int64_t t = nowNs();
  lastInNs_.store(t, std::memory_order_relaxed);
  lastNs_.store(t, std::memory_order_relaxed);
}

void TrafficMeter::addOut(size_t n) {
  out_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  // lastInNs_ is left out, since sending does not show that the other node sent anything.
  lastNs_.store(nowNs(), std::memory_order_relaxed);
}

api::Traffic TrafficMeter::snapshot() const {
  api::Traffic t;
  t.BytesIn = in_.load(std::memory_order_relaxed);
  t.BytesOut = out_.load(std::memory_order_relaxed);
  if (int64_t ns = lastNs_.load(std::memory_order_relaxed))
    t.LastTraffic = formatTimeJson(fromNs(ns));
  return t;
}

TrafficMeter::WallTime TrafficMeter::lastIn() const {
  int64_t ns = lastInNs_.load(std::memory_order_relaxed);
  return ns ? fromNs(ns) : WallTime{};
}

ConnPtr metered(std::shared_ptr<Conn> inner, std::shared_ptr<TrafficMeter> m) {
  return std::make_unique<MeteredConn>(std::move(inner), std::move(m));
}

}  // namespace vc::daemon
