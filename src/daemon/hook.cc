/*
 * Runs a configured program once per event, strictly one after another, with the event passed in
 * environment variables. run() follows the bus from its own position and hands each event to
 * runOne(), which returns when the program has ended or hit its time limit. A slow program
 * therefore delays later events, and the bus may drop some meanwhile.
 */
#include "daemon/hook.h"

#include "backend/tool.h"
#include "base/text.h"

namespace vc::daemon {

namespace {
// How long a wait for the next event lasts before looking at ctx again.
constexpr Duration kHookPoll = std::chrono::seconds(1);
}  // namespace

// The start position is taken here, so events published between construction and run() are still
// delivered, but older ones are not.
EventHook::EventHook(const Events& bus, Logger& log, std::string program, Duration limit)
    : bus_(bus), log_(log), program_(std::move(program)), limit_(limit), from_(bus.last()) {}

std::vector<std::string> EventHook::environment(const Event& e) {
  std::vector<std::string> env = {"VELCORD_EVENT_SEQ=" + std::to_string(e.seq),
                                  "VELCORD_EVENT_TIME=" + formatTimeJson(e.time),
                                  "VELCORD_EVENT_KIND=" + e.kind};
  for (const auto& [k, v] : e.fields) {
    std::string name = "VELCORD_EVENT_";
    // A field named a-b becomes VELCORD_EVENT_A_B.
    for (char c : k) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    // An environment entry ends at its first NUL.
    std::string value = v.substr(0, v.find('\0'));
    env.push_back(name + "=" + value);
  }
  env.push_back("VELCORD_EVENT_JSON=" + json::encode(toJson(e)));
  return env;
}

void EventHook::run(const Context& ctx) {
  uint64_t at = from_;
  while (!ctx.done()) {
    auto b = bus_.after(at, ctx, kHookPoll);
    // Empty means a timeout or a fired ctx; the loop condition tells which.
    if (b.events.empty()) continue;
    // With at 10 and a first held event of 15, events 11 to 14 are gone: 15 - 10 - 1 = 4.
    if (b.lost)
      log_.warn("event hook fell behind, events skipped",
                {{"skipped", static_cast<long long>(b.events.front().seq - at - 1)}});
    for (const auto& e : b.events) {
      if (ctx.done()) return;
      runOne(ctx, e);
      // Advances even when the program failed, so an event is not retried.
      at = e.seq;
    }
  }
}

void EventHook::runOne(const Context& ctx, const Event& e) {
  auto exe = backend::findExe(program_, {});
  if (!exe) {
    log_.warn("event hook not run", {{"kind", e.kind}, {"seq", e.seq}, {"err", exe.error()}});
    return;
  }
  Context run = ctx.withTimeout(limit_);
  backend::ToolOutput out = backend::runTool(run, *exe, {}, environment(e));
  // Read before run.cancel(), so our own cancel can't affect the answer.
  bool timedOut = run.err().is(ErrDeadlineExceeded);
  run.cancel();
  // When ctx itself has ended, the outcome reflects the shutdown and isn't reported.
  if (ctx.done()) return;
  if (timedOut) {
    log_.warn("event hook killed after its time limit",
              {{"kind", e.kind}, {"seq", e.seq}, {"limit", limit_}});
  } else if (out.err) {
    log_.warn("event hook failed", {{"kind", e.kind}, {"seq", e.seq}, {"err", out.err}});
  } else {
    log_.debug("event hook ran", {{"kind", e.kind}, {"seq", e.seq}});
  }
}

}  // namespace vc::daemon
