// What the node learns only by looking every few seconds: peers coming
// online and going silent (published as events), and the machine waking
// from sleep, after which every attachment waiting out its pause tries
// again at once instead of after its backoff.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "client/api.h"

namespace vc::daemon {

class Daemon;

inline constexpr Duration kWatchEvery = std::chrono::seconds(2);
// The boot-time clock running this much ahead of the monotonic one between
// two looks means the machine slept; a loaded machine's scheduling delays
// count on both clocks alike.
inline constexpr Duration kSleepNoticed = std::chrono::seconds(5);

// A clock that counts time asleep (boot) and one that does not (mono).
struct SleepClocks {
  std::function<Duration()> boot, mono;
};
// CLOCK_BOOTTIME and CLOCK_MONOTONIC; on Windows the interrupt time with
// and without its sleep bias (watch_linux.cc, watch_windows.cc).
SleepClocks systemSleepClocks();

class ResumeCheck {
 public:
  explicit ResumeCheck(SleepClocks c);
  // The time slept since the last call, or zero.
  Duration check();

 private:
  SleepClocks c_;
  Duration lastBoot_, lastMono_;
};

class Watch {
 public:
  explicit Watch(Daemon& d, SleepClocks clocks = systemSleepClocks());
  // One look: events for peers whose state changed, a wake-up after sleep.
  void once();
  // Looks every kWatchEvery until ctx fires; tick (tests) replaces the wait
  // and returns false once ctx fired.
  void run(const Context& ctx, const std::function<bool(const Context&)>& tick = {});

 private:
  Daemon& d_;
  ResumeCheck resume_;
  std::map<std::string, bool> online_;  // by peer name
  bool known_ = false;
};

}  // namespace vc::daemon
