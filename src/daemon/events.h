// The node's event stream: what changed, in order, numbered. The last
// kEventsKept are held so that a reader that comes back with the last
// number it saw misses nothing still held; publishing never waits for a
// reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "base/context.h"
#include "base/json.h"

namespace vc::daemon {

// A few minutes of a busy node; a reader further behind has lost events.
inline constexpr size_t kEventsKept = 512;
// Streams served at once: each holds one of the control API's connections,
// which must stay free for everything else.
inline constexpr int kEventReaders = 16;

struct Event {
  uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  std::string kind;
  // What the kind carries, in a fixed order; texts from peers and devices
  // are data only.
  std::vector<std::pair<std::string, std::string>> fields;
};

// {"seq":N,"time":"...","kind":"...", fields...}
json::Json toJson(const Event& e);

class Events {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  void publish(std::string kind, Fields fields = {});

  struct Batch {
    std::vector<Event> events;
    // Some events after the given number are no longer held.
    bool lost = false;
  };
  // The held events after seq after; waits up to wait for one when there
  // is none yet. Empty when ctx fired or the wait ran out.
  Batch after(uint64_t after, const Context& ctx, Duration wait) const;
  // A place for one more stream reader (false when kEventReaders read now);
  // each true is matched by leaveReader.
  bool joinReader();
  void leaveReader();
  // The number of the newest event, 0 before the first.
  uint64_t last() const;
  // How many events of each kind were published; attachment events also
  // under "attachment:STATE".
  std::map<std::string, uint64_t> counts() const;

  // Publishes "device-plugged" and "device-unplugged" from successive
  // lists of the share backend's devices; the first list only sets what
  // is known.
  void devices(const std::vector<backend::HostDevice>& now);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Event> ring_;
  uint64_t seq_ = 0;
  std::map<std::string, uint64_t> counts_;
  std::map<std::string, Fields> devices_;  // by bus id
  bool devicesKnown_ = false;
  int readers_ = 0;
};

}  // namespace vc::daemon
