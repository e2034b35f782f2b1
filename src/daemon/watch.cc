/*
 * Finds changes by comparing each look with the one before: ResumeCheck compares two clocks, and
 * Watch compares the peers' online states. run() looks first and waits afterwards. What a look
 * remembers has no lock, so looks must not overlap.
 */
#include "daemon/watch.h"

#include "daemon/daemon.h"

namespace vc::daemon {

ResumeCheck::ResumeCheck(SleepClocks c)
    : c_(std::move(c)), lastBoot_(c_.boot()), lastMono_(c_.mono()) {}

Duration ResumeCheck::check() {
  Duration boot = c_.boot(), mono = c_.mono();
  // If boot moved 62 s and mono 2 s, the machine slept 60 s. Both baselines then move on, so gaps
  // under the threshold do not add up.
  Duration slept = (boot - lastBoot_) - (mono - lastMono_);
  lastBoot_ = boot;
  lastMono_ = mono;
  return slept >= kSleepNoticed ? slept : Duration::zero();
}

Watch::Watch(Daemon& d, SleepClocks clocks) : d_(d), resume_(std::move(clocks)) {}

void Watch::once() {
  if (Duration slept = resume_.check(); slept > Duration::zero()) {
    d_.Log.info("woke from sleep, trying attachments again",
                {{"slept", std::chrono::round<std::chrono::seconds>(slept)}});
    d_.Bus.publish("resumed",
                   {{"slept", formatDuration(std::chrono::round<std::chrono::seconds>(slept))}});
    for (const auto& a : d_.Attachments()) d_.Retry(a.Peer, a.Device);
  }
  std::map<std::string, bool> now;
  for (const auto& p : d_.PeerStates()) now[p.Peer] = p.Online;
  // The first look only records, so peers already online then raise no event.
  if (known_) {
    for (const auto& [name, on] : now) {
      auto it = online_.find(name);
      bool was = it != online_.end() && it->second;
      if (on && !was) d_.Bus.publish("peer-connected", {{"peer", name}});
      if (!on && was) d_.Bus.publish("peer-silent", {{"peer", name}});
    }
  }
  online_ = std::move(now);
  known_ = true;
}

void Watch::run(const Context& ctx, const std::function<bool(const Context&)>& tick) {
  do {
    once();
  } while (tick ? tick(ctx) : !ctx.waitFor(kWatchEvery));
}

}  // namespace vc::daemon
