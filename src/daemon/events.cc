/*
 * Numbers events, keeps the newest in a deque and hands copies to readers. Each reader passes in
 * the last number it saw, so the bus stores no position for it, only a count of readers. publish()
 * appends under the mutex and then wakes the readers waiting in after(). devices() compares
 * successive device lists and feeds the differences through publish().
 */
#include "daemon/events.h"

#include "base/text.h"

namespace vc::daemon {

json::Json toJson(const Event& e) {
  json::Json j = json::Json::object();
  j["seq"] = e.seq;
  j["time"] = formatTimeJson(e.time);
  j["kind"] = e.kind;
  for (const auto& [k, v] : e.fields) j[k] = v;
  return j;
}

void Events::publish(std::string kind, Fields fields) {
  {
    std::lock_guard lk(mu_);
    Event e;
    // Numbers start at 1, so 0 can mean "nothing seen yet" to after().
    e.seq = ++seq_;
    // Counted before kind and fields are moved into the event below.
    ++counts_[kind];
    if (kind == "attachment") {
      for (const auto& [k, v] : fields) {
        if (k == "state") ++counts_[kind + ":" + v];
      }
    }
    e.time = std::chrono::system_clock::now();
    e.kind = std::move(kind);
    e.fields = std::move(fields);
    ring_.push_back(std::move(e));
    while (ring_.size() > kEventsKept) ring_.pop_front();
  }
  cv_.notify_all();
}

std::map<std::string, uint64_t> Events::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

bool Events::joinReader() {
  std::lock_guard lk(mu_);
  if (readers_ >= kEventReaders) return false;
  ++readers_;
  return true;
}

void Events::leaveReader() {
  std::lock_guard lk(mu_);
  --readers_;
}

uint64_t Events::last() const {
  std::lock_guard lk(mu_);
  return seq_;
}

Events::Batch Events::after(uint64_t after, const Context& ctx, Duration wait) const {
  // Waiting in slices notices a fired ctx without a callback into the lock.
  constexpr Duration kSlice = std::chrono::milliseconds(200);
  TimePoint end = Clock::now() + wait;
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before ctx and the deadline, so held events are returned even with a zero wait or a
    // fired ctx.
    if (seq_ > after) break;
    if (ctx.done()) return {};
    TimePoint now = Clock::now();
    if (now >= end) return {};
    cv_.wait_for(lk, std::min(kSlice, end - now));
  }
  Batch b;
  // A reader at 5 needs 6 next: a front of 7 means 6 is gone, a front of 6 means no gap.
  b.lost = ring_.empty() || ring_.front().seq > after + 1;
  for (const auto& e : ring_) {
    if (e.seq > after) b.events.push_back(e);
  }
  return b;
}

void Events::devices(const std::vector<backend::HostDevice>& list) {
  std::map<std::string, Fields> now;
  for (const auto& d : list) {
    const wire::RemoteDevice& r = d.Remote;
    now[r.BusID] = {{"busid", r.BusID}, {"key", r.Key}, {"name", r.Product}};
  }
  std::vector<std::pair<std::string, Fields>> out;
  {
    std::lock_guard lk(mu_);
    if (devicesKnown_) {
      for (const auto& [busid, f] : now) {
        if (!devices_.count(busid)) out.push_back({"device-plugged", f});
      }
      for (const auto& [busid, f] : devices_) {
        if (!now.count(busid)) out.push_back({"device-unplugged", f});
      }
    }
    devices_ = std::move(now);
    devicesKnown_ = true;
  }
  // publish() locks mu_ itself, so the changes are collected first and published after the lock is
  // released.
  for (auto& [kind, f] : out) publish(kind, std::move(f));
}

}  // namespace vc::daemon
