// Attachment loops: keep each wanted device of a paired peer attached, and
// reconnect with a backoff whenever it is lost.
#include <algorithm>
#include <array>

#include "backend/handoff.h"
#include "base/ktls.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"

namespace vc::daemon {

namespace {

using namespace std::chrono_literals;

// How often a loop looks again while the attach backend is missing.
constexpr Duration kMissingRecheck = 5s;

std::string attachKey(const std::string& peer, const std::string& spec) {
  return asciiLower(peer) + "|" + spec;
}

constexpr std::array<Duration, 6> kBackoff = {1s, 2s, 4s, 8s, 15s, 30s};
const char kNotPairedPrefix[] = "the other node does not accept this node's key";

}  // namespace

Duration retryPause(size_t failures, const std::string& why) {
  // A peer that does not know this node's key will not learn it soon.
  if (why.rfind(kNotPairedPrefix, 0) == 0) return kBackoff.back();
  return kBackoff[std::min(failures, kBackoff.size() - 1)];
}

struct Daemon::attachLoop {
  std::string peer;
  std::string device;
  Context ctx = Context::background();
  Task task;  // joined by stop()

  mutable std::mutex mu;
  std::string state = "starting";
  std::string where;
  std::string lastErr;
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  long long attempts = 0;
  std::string busid;

  void set(const std::string& st, const std::string& w, const std::string& err) {
    std::lock_guard lk(mu);
    state = st;
    where = w;
    if (!err.empty()) lastErr = err;
    since = std::chrono::system_clock::now();
  }
  void setBusID(const std::string& b) {
    std::lock_guard lk(mu);
    busid = b;
  }
  void stop() {
    ctx.cancel();
    task.join();
  }
};

struct Daemon::attachResult {
  std::unique_ptr<Attached> att;
  std::string busid;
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
  syncAttachments();
  return {};
}

Error Daemon::RemoveAttachment(const std::string& peer, const std::string& spec) {
  Error e = Store.Update([&](config::Config& c) -> Error {
    std::vector<config::Attachment> keep;
    for (const auto& a : c.attach) {
      if (!(config::EqualFold(a.peer, peer) && a.device == spec)) keep.push_back(a);
    }
    if (keep.size() == c.attach.size())
      return Error::format("not attaching %s from %s", spec.c_str(), peer.c_str());
    c.attach = keep;
    return {};
  });
  if (e) return e;
  Log.info("attachment removed", {{"peer", peer}, {"device", spec}});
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
    if (l->state == "attached") {
      auto k = backend::attachmentKernelPath(Client, l->where);
      a.Path = k ? "kernel" : "pump";
      if (k) a.Live = {k->in, k->out, k->last};
    }
    a.LastError = l->lastErr;
    a.Since = formatTimeJson(l->since);
    a.Attempts = l->attempts;
    out.push_back(std::move(a));
  }
  return out;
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
  std::map<std::string, config::Attachment> wanted;
  for (const auto& a : Store.Get().attach) wanted[attachKey(a.peer, a.device)] = a;

  std::vector<std::shared_ptr<attachLoop>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = attach_.begin(); it != attach_.end();) {
      auto w = wanted.find(it->first);
      // A peer renamed only in case keeps the key; its loop starts again
      // under the new spelling, as for any other rename.
      if (w != wanted.end() && w->second.peer == it->second->peer) {
        ++it;
      } else {
        gone.push_back(it->second);
        it = attach_.erase(it);
      }
    }
    for (const auto& [key, a] : wanted) {
      if (attach_.count(key)) continue;
      auto l = std::make_shared<attachLoop>();
      l->peer = a.peer;
      l->device = a.device;
      l->ctx = base.child();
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
        if (attachWait(ctx, kMissingRecheck)) return;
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
        break;
      }
      l.setBusID("");
      if (ctx.done()) return;
      const std::string why = r.error().text();
      l.set("waiting", "", why);
      if (failures < 3 || failures % 10 == 0)
        Log.warn("attach failed", {{"peer", l.peer}, {"device", l.device}, {"err", why}});
      if (retryWait(ctx, failures, why)) return;
      ++failures;
    }

    const std::string where = att->Where();
    l.set("attached", where, "");
    const char* path = backend::attachmentKernelPath(Client, where) ? "kernel" : "pump";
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
      l.set("detached", "", "");
      Log.info("detached", {{"peer", l.peer}, {"device", l.device}});
      return;
    }
    l.setBusID("");
    std::string why = errText(att->Err());
    if (why.empty()) why = "connection closed";
    l.set("lost", "", why);
    Log.warn("attachment lost, reconnecting",
             {{"peer", l.peer}, {"device", l.device}, {"err", why}});
    att.reset();
    if (attachWait(ctx, retryPause(0, ""))) return;
  }
}

Result<Daemon::attachResult> Daemon::attachFor(const Context& ctx, attachLoop& l) {
  const bool byBusID = l.device.find(':') == std::string::npos;
  std::string busid;
  std::string mode;
  auto list = RemoteList(ctx, l.peer);
  if (list) {
    std::string taken;
    for (const auto& d : *list) {
      if (!d.Present || !matchDevice(l.device, d)) continue;
      // The peer's import would fail after its wait for a release, with
      // a bare USB/IP status; a key may name another device that is free.
      if (d.InUseBy == "another node" && d.Mode != "serial") {
        if (taken.empty()) taken = d.BusID;
        continue;
      }
      busid = d.BusID;
      mode = d.Mode;
      break;
    }
    if (busid.empty() && !taken.empty())
      return Error::format("%s's device %s is in use by another node", l.peer.c_str(),
                           taken.c_str());
    if (busid.empty()) {
      if (!byBusID)
        return Error::format("%s does not currently share a device matching %s", l.peer.c_str(),
                             l.device.c_str());
      busid = l.device;
    }
  } else {
    if (!byBusID) return list.error();
    busid = l.device;
  }

  if (std::string other = claimBusID(l, busid); !other.empty())
    return Error::format("this device is already attached from %s as %s", l.peer.c_str(),
                         other.c_str());

  if (mode == "serial") {
    auto s = serialAttach(ctx, l.peer, l.device, busid);
    if (!s) return s.error();
    return attachResult{std::move(*s), busid};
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
  auto att = Client->Attach(ctx, std::make_unique<SharedConn>(conn), busid);
  closer.stop();
  if (!att) return att.error();
  return attachResult{std::move(*att), busid};
}

std::string Daemon::claimBusID(attachLoop& loop, const std::string& busid) {
  // Loops not attached have no bus id; they hold nothing.
  if (busid.empty()) return {};
  std::lock_guard lk(mu_);
  for (const auto& [key, l] : attach_) {
    if (l.get() == &loop || !config::EqualFold(l->peer, loop.peer)) continue;
    std::lock_guard ll(l->mu);
    if (l->busid == busid) return l->device;
  }
  // Taken now, not once attached: two loops attaching one device at once
  // would both get it, and the second import would end the first.
  loop.setBusID(busid);
  return {};
}

}  // namespace vc::daemon
