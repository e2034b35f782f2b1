// The event hook: a program of the user's run for each event, with the
// event in its environment, one at a time and under a time limit, never
// through a shell. It reads the event stream like any reader, so a slow
// or hanging program delays nothing but the hook itself.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "daemon/events.h"

namespace vc::daemon {

// Long enough to page someone over a slow network; a program still running
// then is killed with what it started.
inline constexpr Duration kHookLimit = std::chrono::seconds(30);

class EventHook {
 public:
  EventHook(const Events& bus, Logger& log, std::string program, Duration limit = kHookLimit);
  // Runs the program for each event published since the hook was made,
  // until ctx fires (which also ends a run under way).
  void run(const Context& ctx);

  // VELCORD_EVENT_SEQ, _TIME, _KIND, one VELCORD_EVENT_<FIELD> per field
  // (upper case, "-" as "_") and VELCORD_EVENT_JSON, the whole event.
  static std::vector<std::string> environment(const Event& e);

 private:
  void runOne(const Context& ctx, const Event& e);

  const Events& bus_;
  Logger& log_;
  std::string program_;
  Duration limit_;
  uint64_t from_;
};

}  // namespace vc::daemon
