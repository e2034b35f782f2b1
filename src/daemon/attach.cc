// Attachment loops: keep each wanted device of a paired peer attached, and
// reconnect with a backoff whenever it is lost.
#include <algorithm>
#include <array>
#include <random>

#include "backend/handoff.h"
#include "base/ktls.h"
#include "base/text.h"
#include "daemon/attach_names.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"
#include "daemon/traffic.h"

namespace vc::daemon {

namespace {

using namespace std::chrono_literals;

// How often a loop looks again while the attach backend is missing.
constexpr Duration kMissingRecheck = 5s;

std::string attachKey(const std::string& peer, const std::string& spec) {
  return asciiLower(peer) + "|" + spec;
}

// An attached link whose other end has sent nothing this long while the
// kernel still waits for its answer is stalled: one lost segment is sent
// again well within it.
constexpr Duration kStallQuiet = 3s;

constexpr std::array<Duration, 6> kBackoff = {1s, 2s, 4s, 8s, 15s, 30s};
// The random part of every pause: below a second, so each stays the
// table's step in whole seconds.
constexpr std::chrono::milliseconds kRetrySpread = 1000ms;
const char kNotPairedPrefix[] = "the other node does not accept this node's key";

}  // namespace

Duration retryPause(size_t failures, const std::string& why) {
  // A peer that does not know this node's key will not learn it soon.
  Duration base = why.rfind(kNotPairedPrefix, 0) == 0
                      ? kBackoff.back()
                      : kBackoff[std::min(failures, kBackoff.size() - 1)];
  // Nodes that lost one peer at the same moment (a hub restart) would
  // otherwise all come back in the same instant, and the ones its
  // per-address limit turns away again in the next one.
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> spread(0, kRetrySpread.count() - 1);
  return base + std::chrono::milliseconds(spread(rng));
}

struct Daemon::attachLoop {
  std::string peer;
  std::string device;
  Context ctx = Context::background();
  Task task;  // joined by stop()

  // Position among the configured attachments, refreshed at each sync;
  // guarded by the node's mu_. The earlier one gets a device both name.
  size_t order = 0;

  mutable std::mutex mu;
  // The device the attachment resolved to, as kept in the configuration.
  std::string key, description, resolvedBusID;
  std::string state = "starting";
  std::string where;
  std::string lastErr;
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  long long attempts = 0;
  std::string busid;
  // What the loop's tunnels carried, over all its attempts.
  const std::shared_ptr<TrafficMeter> meter = std::make_shared<TrafficMeter>();
  std::unique_ptr<LinkProbe> probe;               // while attached
  std::chrono::system_clock::time_point nextTry;  // while pausing
  std::optional<Context> pause;                   // cancelled by a retry
  Events* bus = nullptr;

  void set(const std::string& st, const std::string& w, const std::string& err) {
    std::lock_guard lk(mu);
    if (bus && (st != state || w != where || (!err.empty() && err != lastErr)))
      bus->publish("attachment", {{"peer", peer},
                                  {"device", device},
                                  {"key", key},
                                  {"name", description},
                                  {"busid", busid.empty() ? resolvedBusID : busid},
                                  {"state", st},
                                  {"where", w},
                                  {"error", err}});
    state = st;
    where = w;
    if (!err.empty()) lastErr = err;
    since = std::chrono::system_clock::now();
  }
  void setBusID(const std::string& b) {
    std::lock_guard lk(mu);
    busid = b;
  }
  // The token of a pause of about d before the next attempt, which a retry
  // ends early.
  Context beginPause(Duration d) {
    std::lock_guard lk(mu);
    nextTry = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    pause = ctx.child();
    return *pause;
  }
  void endPause() {
    std::lock_guard lk(mu);
    nextTry = {};
    if (pause) pause->cancel();
    pause.reset();
  }
  void setProbe(std::unique_ptr<LinkProbe> p) {
    std::lock_guard lk(mu);
    probe = std::move(p);
  }
  void stop() {
    ctx.cancel();
    task.join();
  }
};

struct Daemon::attachResult {
  std::unique_ptr<Attached> att;
  std::string busid;
  std::unique_ptr<LinkProbe> probe;  // may be empty
};

Error Daemon::AddAttachmentListen(const std::string& peer, const std::string& spec,
                                  const std::string& listen) {
  if (std::string miss = AttachMissing(); !miss.empty()) return Error::make(miss);
  if (trimSpace(spec).empty())
    return Error::make("no device given: a bus id such as 1-2, or a key vid:pid[:serial]");
  // A port such as "+80" or "-1" would pass a plain split and then listen
  // elsewhere, or wait for ever.
  if (!listen.empty() && !hasNumericPort(listen))
    return Error::make("listen address " + quote(listen) +
                       ": expected HOST:PORT, e.g. 127.0.0.1:7000");
  std::string stored;
  Error e = Store.Update([&](config::Config& c) -> Error {
    auto p = c.PeerByName(peer);
    if (!p) return Error::make("no paired peer " + quote(peer));
    // Kept, it would wait for ever.
    if (!validDeviceSpec(spec)) return Error::make(invalidSpecText(spec, p->name));
    for (const auto& a : c.attach) {
      if (config::EqualFold(a.peer, peer) && a.device == spec)
        return Error::format("already attaching %s from %s", spec.c_str(), peer.c_str());
    }
    stored = p->name;
    c.attach.push_back({p->name, spec, listen});
    return {};
  });
  if (e) return e;
  Log.info("attachment added", {{"peer", stored}, {"device", spec}, {"listen", listen}});
  Bus.publish("attachment-added", {{"peer", stored}, {"device", spec}});
  syncAttachments();
  return {};
}

Error Daemon::RemoveAttachment(const std::string& peer, const std::string& spec,
                               std::vector<std::string>* notes) {
  // The bus id each of the peer's attachments holds now, by spec.
  std::map<std::string, std::string> holding;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, l] : attach_) {
      if (!config::EqualFold(l->peer, peer)) continue;
      std::lock_guard ll(l->mu);
      if (!l->busid.empty()) holding[l->device] = l->busid;
    }
  }
  config::Attachment dropped;
  bool byDevice = false;
  Error e = Store.Update([&](config::Config& c) -> Error {
    auto ofPeer = [&](const config::Attachment& a) { return config::EqualFold(a.peer, peer); };
    std::vector<config::Attachment> keep;
    for (const auto& a : c.attach) {
      if (!(ofPeer(a) && a.device == spec)) keep.push_back(a);
    }
    if (keep.size() == c.attach.size()) {
      // Otherwise the device an attachment holds, by its bus id or key:
      // the one holding it now, else the one that last named it.
      const config::Attachment* found = nullptr;
      for (const auto& a : c.attach) {
        auto h = holding.find(a.device);
        if (ofPeer(a) && h != holding.end() && (h->second == spec || sameKey(a.key, spec)))
          found = &a;
      }
      std::vector<const config::Attachment*> named;
      for (const auto& a : c.attach) {
        if (ofPeer(a) && ((!a.busid.empty() && a.busid == spec) || sameKey(a.key, spec)))
          named.push_back(&a);
      }
      if (!found && named.size() == 1) found = named[0];
      if (!found && named.size() > 1) {
        std::string specs;
        for (const auto* a : named) specs += (specs.empty() ? "" : ", ") + a->device;
        return Error::format("%s from %s names more than one attachment (%s); detach one of them",
                             spec.c_str(), peer.c_str(), specs.c_str());
      }
      if (!found) {
        std::string listed;
        for (const auto& a : c.attach) {
          if (!ofPeer(a)) continue;
          std::string dev = visible(deviceLabel(a.busid, a.description, a.key));
          listed += (listed.empty() ? "" : ", ") + a.device + (dev.empty() ? "" : " (" + dev + ")");
        }
        Error none = Error::format("not attaching %s from %s", spec.c_str(), peer.c_str());
        if (listed.empty()) return none;
        return Error::withCause(none.text() + "; attachments from " + peer + ": " + listed, none);
      }
      dropped = *found;
      byDevice = true;
      keep.clear();
      for (const auto& a : c.attach) {
        if (&a != found) keep.push_back(a);
      }
    }
    c.attach = keep;
    return {};
  });
  if (e) return e;
  Bus.publish("attachment-removed", {{"peer", byDevice ? dropped.peer : peer},
                                     {"device", byDevice ? dropped.device : spec}});
  if (byDevice) {
    Log.info("attachment removed",
             {{"peer", dropped.peer}, {"device", dropped.device}, {"named", spec}});
    if (notes) {
      std::string held = holding.count(dropped.device) ? holding[dropped.device] : dropped.busid;
      notes->push_back("dropped the attachment " + dropped.device + " from " + dropped.peer +
                       ": its device is " + deviceLabel(held, dropped.description, dropped.key));
    }
  } else {
    Log.info("attachment removed", {{"peer", peer}, {"device", spec}});
  }
  syncAttachments();
  return {};
}

std::vector<api::AttachmentStatus> Daemon::Attachments() const {
  std::vector<api::AttachmentStatus> out;
  std::lock_guard lk(mu_);
  // The map's keys are already the sort order: lowercase peer, "|", spec.
  for (const auto& [key, l] : attach_) {
    std::lock_guard ll(l->mu);
    api::AttachmentStatus a;
    a.Peer = l->peer;
    a.Device = l->device;
    a.State = l->state;
    a.Where = l->where;
    a.Key = l->key;
    a.Description = l->description;
    a.BusID = l->state == "attached" && !l->busid.empty() ? l->busid : l->resolvedBusID;
    if (l->state == "attached")
      a.Path = backend::attachmentInKernel(Client, l->where) ? "kernel" : "pump";
    a.LastError = l->lastErr;
    a.Since = formatTimeJson(l->since);
    a.Attempts = l->attempts;
    a.Live = l->meter->snapshot();
    if (l->nextTry != std::chrono::system_clock::time_point{})
      a.NextTry = formatTimeJson(l->nextTry);
    a.Stalled = l->state == "attached" && l->probe &&
                std::chrono::system_clock::now() - l->meter->lastIn() >= kStallQuiet &&
                l->probe->unanswered();
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, Daemon::linkSeen> Daemon::attachLinks() const {
  std::map<std::string, linkSeen> out;
  for (const auto& a : Attachments()) {
    linkSeen& s = out[asciiLower(a.Peer)];
    if (a.State == "attached") (a.Stalled ? s.stalled : s.live) = true;
  }
  std::lock_guard lk(mu_);
  for (const auto& [key, l] : attach_) {
    linkSeen& s = out[asciiLower(l->peer)];
    s.lastIn = std::max(s.lastIn, l->meter->lastIn());
  }
  return out;
}

Error Daemon::Retry(const std::string& peer, const std::string& spec) {
  std::optional<Context> pause;
  bool found = false;
  std::string theirs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, l] : attach_) {
      if (!config::EqualFold(l->peer, peer)) continue;
      std::lock_guard ll(l->mu);
      if (l->device == spec) {
        // An attempt under way or an attached device has no pause to end.
        pause = l->pause;
        found = true;
        break;
      }
      theirs += (theirs.empty() ? "" : ", ") + l->device;
    }
  }
  if (found) {
    // Cancelling wakes the loop, which takes its locks: not under them.
    if (pause) pause->cancel();
    return {};
  }
  if (theirs.empty())
    return Error::format("not attaching %s from %s (nothing is attached from it)", spec.c_str(),
                         peer.c_str());
  return Error::format("not attaching %s from %s (its attachments here: %s)", spec.c_str(),
                       peer.c_str(), theirs.c_str());
}

void Daemon::syncAttachments() {
  std::lock_guard sync(syncMu_);
  Context base = Context::background();
  {
    std::lock_guard lk(mu_);
    // Loops start with the run loop and never after it.
    if (!runCtx_ || runCtx_->done()) return;
    base = *runCtx_;
  }
  // Each wanted attachment with its position in the configuration.
  std::map<std::string, std::pair<config::Attachment, size_t>> wanted;
  const std::vector<config::Attachment> configured = Store.Get().attach;
  for (size_t i = 0; i < configured.size(); ++i)
    wanted.try_emplace(attachKey(configured[i].peer, configured[i].device), configured[i], i);

  std::vector<std::shared_ptr<attachLoop>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = attach_.begin(); it != attach_.end();) {
      auto w = wanted.find(it->first);
      // A peer renamed only in case keeps the key; its loop starts again
      // under the new spelling, as for any other rename.
      if (w != wanted.end() && w->second.first.peer == it->second->peer) {
        it->second->order = w->second.second;
        ++it;
      } else {
        gone.push_back(it->second);
        it = attach_.erase(it);
      }
    }
    for (const auto& [key, w] : wanted) {
      if (attach_.count(key)) continue;
      const config::Attachment& a = w.first;
      auto l = std::make_shared<attachLoop>();
      l->peer = a.peer;
      l->device = a.device;
      l->key = a.key;
      l->description = a.description;
      l->resolvedBusID = a.busid;
      l->order = w.second;
      l->ctx = base.child();
      l->bus = &Bus;
      attach_[key] = l;
      l->task = Task([this, raw = l.get()] { runAttach(*raw); });
    }
  }
  // Stopped outside mu_: a stopping loop may still need it. All are told
  // first, so that their detaches run side by side rather than one by one.
  for (auto& l : gone) l->ctx.cancel();
  for (auto& l : gone) l->stop();
}

void Daemon::stopAll() {
  std::lock_guard sync(syncMu_);
  std::map<std::string, std::shared_ptr<attachLoop>> loops;
  {
    std::lock_guard lk(mu_);
    loops.swap(attach_);
  }
  for (auto& [key, l] : loops) l->stop();
  stopOffers();
}

bool Daemon::attachWait(const Context& ctx, Duration d) {
  std::function<bool(const Context&, Duration)> w;
  {
    std::lock_guard lk(mu_);
    w = attachWait_;
  }
  return w ? w(ctx, d) : ctx.waitFor(d);
}

bool Daemon::retryWait(const Context& ctx, size_t failures, const std::string& why) {
  if (why.rfind(kNotPairedPrefix, 0) != 0) return attachWait(ctx, retryPause(failures, why));
  Context paired = Context::background();
  {
    std::lock_guard lk(mu_);
    paired = paired_;
  }
  Context pause = ctx.child();
  AfterCancel wake = paired.afterCancel([pause] { pause.cancel(); });
  attachWait(pause, retryPause(failures, why));
  return ctx.done();
}

void Daemon::SetAttachWait(std::function<bool(const Context&, Duration)> wait) {
  std::lock_guard lk(mu_);
  attachWait_ = std::move(wait);
}

void Daemon::runAttach(attachLoop& l) {
  const Context& ctx = l.ctx;
  for (;;) {
    size_t failures = 0;
    std::unique_ptr<Attached> att;
    while (!att) {
      if (ctx.done()) return;
      if (std::string miss = AttachMissing(); !miss.empty()) {
        l.set("waiting", "", miss);
        attachWait(l.beginPause(kMissingRecheck), kMissingRecheck);
        l.endPause();
        if (ctx.done()) return;
        continue;
      }
      {
        std::lock_guard lk(l.mu);
        ++l.attempts;
      }
      l.set("connecting", "", "");
      auto r = attachFor(ctx, l);
      if (r) {
        att = std::move(r->att);
        l.setProbe(std::move(r->probe));
        break;
      }
      l.setBusID("");
      if (ctx.done()) return;
      const std::string why = r.error().text();
      l.set("waiting", "", why);
      if (failures < 3 || failures % 10 == 0)
        Log.warn("attach failed", {{"peer", l.peer}, {"device", l.device}, {"err", why}});
      retryWait(l.beginPause(retryPause(failures, why)), failures, why);
      l.endPause();
      if (ctx.done()) return;
      ++failures;
    }

    const std::string where = att->Where();
    l.set("attached", where, "");
    const char* path = backend::attachmentInKernel(Client, where) ? "kernel" : "pump";
    Log.info("attached",
             {{"peer", l.peer}, {"device", l.device}, {"where", where}, {"path", path}});

    // Whichever fires first: the loop's token or the attachment's end.
    Context either = ctx.child();
    Context ended = att->Done();
    AfterCancel watch = ended.afterCancel([either] { either.cancel(); });
    either.wait();
    watch.stop();

    // An attachment may end because the loop's token fired (a serial
    // port's ends with it): that is a detach, not a loss.
    if (ctx.done() || !ended.done()) {
      // The tunnel is closed either way; a failed detach command may leave
      // the local port behind, which only the log can tell.
      if (Error e = att->Detach())
        Log.warn("detach failed", {{"peer", l.peer}, {"device", l.device}, {"err", e.text()}});
      l.setBusID("");
      l.setProbe(nullptr);
      l.set("detached", "", "");
      Log.info("detached", {{"peer", l.peer}, {"device", l.device}});
      return;
    }
    l.setBusID("");
    l.setProbe(nullptr);
    std::string why = errText(att->Err());
    if (why.empty()) why = "connection closed";
    l.set("lost", "", why);
    Log.warn("attachment lost, reconnecting",
             {{"peer", l.peer}, {"device", l.device}, {"err", why}});
    att.reset();
    attachWait(l.beginPause(retryPause(0, "")), retryPause(0, ""));
    l.endPause();
    if (ctx.done()) return;
  }
}

Result<Daemon::attachResult> Daemon::attachFor(const Context& ctx, attachLoop& l) {
  const bool byBusID = l.device.find(':') == std::string::npos;
  std::string busid;
  std::string mode;
  // The peer answered and does not share the bus id with this node.
  bool unlisted = false;
  auto list = RemoteList(ctx, l.peer);
  if (list) {
    const wire::RemoteDevice* taken = nullptr;
    for (const auto& d : *list) {
      if (!d.Present || !matchDevice(l.device, d)) continue;
      // The peer's import would fail after its wait for a release, with
      // a bare USB/IP status; a key may name another device that is free.
      if (d.InUseBy == "another node" && d.Mode != "serial") {
        if (!taken) taken = &d;
        continue;
      }
      busid = d.BusID;
      mode = d.Mode;
      rememberDevice(l, d);
      break;
    }
    if (busid.empty() && taken) {
      rememberDevice(l, *taken);
      return Error::format("%s's device %s is in use by another node", l.peer.c_str(),
                           taken->BusID.c_str());
    }
    if (busid.empty()) {
      if (!byBusID)
        return Error::format("%s does not currently share a device matching %s", l.peer.c_str(),
                             l.device.c_str());
      busid = l.device;
      unlisted = true;
    }
  } else {
    if (!byBusID) return list.error();
    busid = l.device;
  }

  if (std::string other = claimBusID(l, busid, list ? &*list : nullptr); !other.empty())
    return Error::format("this device is already attached from %s as %s", l.peer.c_str(),
                         other.c_str());

  if (mode == "serial") {
    auto s = serialAttach(ctx, l.peer, l.device, busid);
    if (!s) return s.error();
    return attachResult{std::move(*s), busid, nullptr};
  }

  auto dialed = dialPeer(ctx, l.peer);
  if (!dialed) return dialed.error();
  std::shared_ptr<TlsConn> conn = std::move(dialed->conn);
  wire::Hello hello;
  hello.Op = "usbip";
  wire::Reply rep;
  if (Error e = wire::RequestContext(ctx, *conn, hello, rep)) {
    conn->close();
    return e;
  }
  if (Error e = backend::offerKernelTls(Client, *conn, Log); e.is(ktls::ErrKtlsBroken)) {
    conn->close();
    return e;
  }
  // The backend gets a shared handle, so the cancel step can still close
  // the tunnel after the backend has dropped it.
  AfterCancel closer = ctx.afterCancel([conn] { conn->hardClose(); });
  auto att = Client->Attach(ctx, metered(conn, l.meter), busid);
  closer.stop();
  // The tool's own words follow, for those who need them.
  if (!att && unlisted)
    return Error::wrap(
        l.peer + " refused the import: it does not share " + busid + " with this node",
        att.error());
  if (!att) return att.error();
  return attachResult{std::move(*att), busid, LinkProbe::watch(conn->fd())};
}

std::string Daemon::claimBusID(attachLoop& loop, const std::string& busid,
                               const std::vector<wire::RemoteDevice>* list) {
  if (busid.empty()) return {};
  std::lock_guard lk(mu_);
  if (std::string other = firstClaimLocked(loop, busid, list); !other.empty()) return other;
  // Taken now, not once attached: two loops attaching one device at once
  // would both get it, and the second import would end the first.
  loop.setBusID(busid);
  return {};
}

namespace {

// The bus id loop would go for, as attachFor picks it; without the peer's
// list, the one it named last.
std::string wouldTake(const std::string& spec, const std::string& resolvedBusID,
                      const std::vector<wire::RemoteDevice>* list) {
  const bool byBusID = spec.find(':') == std::string::npos;
  if (!list) return byBusID ? spec : resolvedBusID;
  for (const auto& d : *list) {
    if (!d.Present || !matchDevice(spec, d)) continue;
    if (d.InUseBy == "another node" && d.Mode != "serial") continue;
    return d.BusID;
  }
  return byBusID ? spec : "";
}

}  // namespace

std::string Daemon::firstClaimLocked(const attachLoop& loop, const std::string& busid,
                                     const std::vector<wire::RemoteDevice>* list) const {
  // Loops not attached have no bus id; they hold nothing.
  for (const auto& [key, l] : attach_) {
    if (l.get() == &loop || !config::EqualFold(l->peer, loop.peer)) continue;
    std::lock_guard ll(l->mu);
    if (l->busid == busid) return l->device;
  }
  // The first added of those that hold nothing now and go for the device
  // at their next try: whichever loop looks first after a restart, the
  // device goes to the same attachment.
  const attachLoop* first = nullptr;
  for (const auto& [key, l] : attach_) {
    if (l.get() == &loop || l->order > loop.order || !config::EqualFold(l->peer, loop.peer))
      continue;
    if (first && first->order < l->order) continue;
    std::lock_guard ll(l->mu);
    if (l->busid.empty() && wouldTake(l->device, l->resolvedBusID, list) == busid) first = l.get();
  }
  return first ? first->device : std::string();
}

std::string Daemon::attachedBefore(const std::string& peer, const std::string& spec,
                                   const std::string& busid,
                                   const std::vector<wire::RemoteDevice>* list) const {
  if (busid.empty()) return {};
  std::lock_guard lk(mu_);
  auto self = attach_.find(attachKey(peer, spec));
  if (self == attach_.end()) return {};
  return firstClaimLocked(*self->second, busid, list);
}

std::string Daemon::knownBusID(const std::string& peer, const std::string& spec) const {
  std::lock_guard lk(mu_);
  for (const auto& [key, l] : attach_) {
    if (!config::EqualFold(l->peer, peer) || l->device == spec) continue;
    std::lock_guard ll(l->mu);
    if (l->resolvedBusID.empty()) continue;
    if (matchDevice(spec, storedDevice(l->key, l->resolvedBusID))) return l->resolvedBusID;
  }
  return {};
}

void Daemon::rememberDevice(attachLoop& l, const wire::RemoteDevice& d) {
  const std::string description = trimSpace(d.Manufacturer + " " + d.Product);
  {
    std::lock_guard lk(l.mu);
    if (l.key == d.Key && l.description == description && l.resolvedBusID == d.BusID) return;
    l.key = d.Key;
    l.description = description;
    l.resolvedBusID = d.BusID;
  }
  const Error unchanged = Error::make("attachment gone");
  Error e = Store.Update([&](config::Config& c) -> Error {
    for (auto& a : c.attach) {
      if (!config::EqualFold(a.peer, l.peer) || a.device != l.device) continue;
      a.key = d.Key;
      a.description = description;
      a.busid = d.BusID;
      return {};
    }
    return unchanged;
  });
  // Shown until the node stops all the same.
  if (e && !e.is(unchanged))
    Log.warn("could not save the attached device's name",
             {{"peer", l.peer}, {"device", l.device}, {"err", e.text()}});
}

}  // namespace vc::daemon
