// Reverse links. The offering side dials a peer that it can reach and leaves
// connections waiting there; the holding side keeps them and takes one over
// when it wants this node's devices, as if it had dialled.
#include <algorithm>
#include <atomic>
#include <future>

#include "base/buffered_conn.h"
#include "base/hangups.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"

namespace vc::daemon {

namespace {

using namespace std::chrono_literals;

constexpr int kOfferSlots = 2;
// Waiting connections kept per offering peer; a newer one closes the oldest.
constexpr size_t kStandbyPerPeer = 4;
// A taken-over connection must bring its request within this time.
constexpr Duration kReverseRequestTimeout = 30s;
// How long a refusal of a peer's offers for load stays shown after the
// last one; the peer tries again well within it.
constexpr Duration kRefusalShown = 2min;
// A takeover that brings no request serves nothing; without a pause a holder
// that keeps doing it has both slots dialling again as fast as it can take.
constexpr Duration kIdleTakeoverPause = 1s;
const Error ErrIdleTakeover = Error::make("taken over without a request");

// The requests a holder takes a waiting connection over for.
bool isRequest(const wire::Hello& h) {
  return h.Op == "list" || h.Op == "usbip";
}

wire::Reply refusal(std::string why) {
  wire::Reply r;
  r.Err = std::move(why);
  return r;
}

}  // namespace

// offers_ owns each loop and the slot tasks hold only a plain reference, so stop() must join them
// before the last owner lets go. mu guards peer and lastErr. Where both locks are needed, the
// daemon's mu_ is taken first.
struct Daemon::offerLoop {
  std::string fp;
  std::string addr;
  Context ctx = Context::background();
  std::vector<Task> slots;
  std::atomic<int> idle{0};

  mutable std::mutex mu;
  std::string peer;  // refreshed by syncOffers
  std::string lastErr;

  std::string name() const {
    std::lock_guard lk(mu);
    return peer;
  }
  void setErr(const std::string& e) {
    std::lock_guard lk(mu);
    lastErr = e;
  }
  // Cancelling comes first, because a slot returns only once ctx is done. The caller must not hold
  // mu_, which the slots take in offerOnce.
  void stop() {
    ctx.cancel();
    for (auto& t : slots) t.join();
  }
};

struct Daemon::standbyRec {
  std::shared_ptr<TlsConn> c;
  std::string fp;
  std::string peer;
  bool taken = false;  // guarded by the node's mu_
  std::string why;     // why it was closed, guarded by the node's mu_
};

// One task watches every waiting connection for its peer hanging up, so
// that a connection costs no thread while it waits. It alone closes
// waiting connections: a socket closed while it is being watched could be
// reused for another one. The fields are guarded by the node's mu_.
struct Daemon::standbyWatch {
  std::unique_ptr<HangupSet> set;
  Task task;
  bool stopping = false;
  std::vector<std::shared_ptr<standbyRec>> toClose;
};

// Turning it on also marks the peer trusted; turning it off leaves that mark as it is.
Error Daemon::SetReverse(const std::string& name, bool on) {
  std::string stored;
  Error e = Store.Update([&](config::Config& c) -> Error {
    for (auto& p : c.peers) {
      if (!config::EqualFold(p.name, name)) continue;
      if (on && p.addr.empty())
        return Error::format(
            "no address for %s: this node can only connect out to a peer it paired with "
            "('velcord pair HOST CODE --reverse')",
            p.name.c_str());
      p.reverse = on;
      if (on) p.trusted = true;
      stored = p.name;
      return {};
    }
    return Error::make("no paired peer " + quote(name));
  });
  if (e) return e;
  Log.info("reverse connect changed", {{"peer", stored}, {"reverse", on}});
  syncOffers();
  return {};
}

void Daemon::syncOffers() {
  std::lock_guard sync(syncMu_);
  Context base = Context::background();
  {
    std::lock_guard lk(mu_);
    if (!runCtx_ || runCtx_->done()) return;
    base = *runCtx_;
    watchStopped_ = false;
  }
  std::map<std::string, config::Peer> wanted;
  if (Host) {
    for (const auto& p : Store.Get().peers) {
      if (p.reverse && !p.addr.empty()) wanted[p.fp + "|" + p.addr] = p;
    }
  }
  std::vector<std::shared_ptr<offerLoop>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = offers_.begin(); it != offers_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end()) {
        gone.push_back(it->second);
        it = offers_.erase(it);
        continue;
      }
      {
        std::lock_guard ll(it->second->mu);
        it->second->peer = w->second.name;
      }
      ++it;
    }
    for (const auto& [key, p] : wanted) {
      if (offers_.count(key)) continue;
      auto l = std::make_shared<offerLoop>();
      l->fp = p.fp;
      l->addr = p.addr;
      l->peer = p.name;
      l->ctx = base.child();
      for (int i = 0; i < kOfferSlots; ++i)
        l->slots.emplace_back([this, raw = l.get()] { runOfferSlot(*raw); });
      offers_[key] = l;
      Log.info("reverse connect on", {{"peer", p.name}, {"addr", p.addr}});
    }
  }
  for (auto& l : gone) {
    l->stop();
    Log.info("reverse connect off", {{"peer", l->name()}});
  }
}

void Daemon::stopOffers() {
  std::map<std::string, std::shared_ptr<offerLoop>> loops;
  {
    std::lock_guard lk(mu_);
    loops.swap(offers_);
  }
  for (auto& [key, l] : loops) l->stop();
  std::shared_ptr<standbyWatch> w;
  {
    std::lock_guard lk(mu_);
    watchStopped_ = true;
    w = std::move(watch_);
    if (w) w->stopping = true;
  }
  if (w) {
    w->set->wake();
    w->task.join();
  }
}

void Daemon::runOfferSlot(offerLoop& l) {
  const Context& ctx = l.ctx;
  size_t failures = 0;
  for (;;) {
    if (ctx.done()) return;
    Error e = offerOnce(l);
    if (ctx.done()) return;
    if (!e) {
      failures = 0;
      continue;
    }
    if (e.is(ErrIdleTakeover)) {
      // Not a failure of the link: no warning and no growing backoff.
      failures = 0;
      if (attachWait(ctx, kIdleTakeoverPause)) return;
      continue;
    }
    const std::string why = e.text();
    l.setErr(why);
    if (failures < 3 || failures % 10 == 0)
      Log.warn("reverse connect", {{"peer", l.name()}, {"addr", l.addr}, {"err", why}});
    // Turned away before the handshake: the holder is busy with others
    // from this address (one NAT), which is over soon; no longer pauses.
    if (retryWait(ctx, e.is(ErrHandshakeClosed) ? 0 : failures, why)) return;
    ++failures;
  }
}

Error Daemon::offerOnce(offerLoop& l) {
  const Context& ctx = l.ctx;
  auto settings = clientTLS(l.fp);
  if (!settings) return settings.error();
  std::string source;
  {
    std::lock_guard lk(mu_);
    source = dialSource_;
  }
  auto dialed = wire::Dial(ctx, l.addr, *settings, source);
  if (!dialed) return dialed.error();
  std::shared_ptr<TlsConn> conn = std::move(*dialed);
  wire::Hello offer;
  offer.Op = "offer";
  wire::Reply rep;
  if (Error e = wire::RequestContext(ctx, *conn, offer, rep)) {
    conn->close();
    return e;
  }
  l.setErr("");
  ++l.idle;
  AfterCancel closer = ctx.afterCancel([conn] { conn->hardClose(); });
  // Waits, with no time limit, for the peer to take the connection over.
  auto in = std::make_shared<BufferedConn>(*conn);
  std::string line;
  wire::Hello hello;
  Error err = wire::ReadRawLine(*in, line);
  if (!err) err = wire::DecodeLine(line, hello);
  --l.idle;
  if (!closer.stop()) {
    conn->close();
    return ctx.err();
  }
  if (err) {
    conn->close();
    return Error::wrap("waiting connection lost", err);
  }
  std::string fp = l.fp;
  Error started = conns_.spawn([this, conn, in, fp, hello] { serveReverse(conn, in, fp, hello); });
  if (started) {
    conn->close();
    return started;
  }
  return isRequest(hello) ? Error() : ErrIdleTakeover;
}

void Daemon::serveReverse(const std::shared_ptr<TlsConn>& conn, const std::shared_ptr<Conn>& in,
                          const std::string& fp, const wire::Hello& hello) {
  config::Config cfg = Store.Get();
  ReplyFn reply = [&conn, name = cfg.name](wire::Reply r) {
    r.Name = name;
    return wire::WriteLine(*conn, r);
  };
  conn->setDeadline(Clock::now() + kReverseRequestTimeout);
  // Looked up afresh, as the connection may have waited long and the peer may have been removed or
  // had reverse turned off meanwhile.
  auto peer = cfg.PeerByFP(fp);
  if (!peer || !peer->reverse) {
    reply(refusal("this node no longer offers devices to you"));
    conn->close();
    return;
  }
  if (hello.V != wire::kVersion) {
    reply(refusal("unsupported protocol version " + std::to_string(hello.V)));
    conn->close();
    return;
  }
  Context base = baseCtx();
  AfterCancel watch = base.afterCancel([c = conn.get()] { c->hardClose(); });
  serveOp(
      base, *conn, *in, conn->remoteAddr(), reply, [] {}, hello, *peer);
  watch.stop();
  conn->close();
}

std::string Daemon::standbyRefusal(const std::string& fp) const {
  const int limit = Store.Get().MaxWaiting();
  std::lock_guard lk(mu_);
  auto it = offerRefused_.find(fp);
  if (it == offerRefused_.end() || standby_.count(fp) || Clock::now() - it->second > kRefusalShown)
    return "";
  return strprintf(
      "this node already holds %d waiting connections: allow more with 'velcord daemon "
      "--max-waiting %d' (saved)",
      limit, limit * 2);
}

bool Daemon::holdStandby(const Context& ctx, const std::shared_ptr<TlsConn>& conn,
                         const std::string& remote, const ReplyFn& reply, const std::string& peer,
                         const std::string& fp) {
  const size_t limit = static_cast<size_t>(Store.Get().MaxWaiting());
  size_t others = 0;
  {
    std::lock_guard lk(mu_);
    if (watchStopped_ || ctx.done()) return false;
    for (const auto& [f, list] : standby_) {
      if (f != fp) others += list.size();
    }
    if (others >= limit) offerRefused_[fp] = Clock::now();
  }
  if (others >= limit) {
    // The offering node only sees its own refusal; whoever looks after
    // this node learns here which peers get none.
    warns_.warn(Log, "offers|" + fp, "reverse connection refused: too many waiting connections",
                {{"peer", peer}, {"remote", remote}, {"waiting", others}, {"max_waiting", limit}});
    reply(refusal("too many waiting connections"));
    return false;
  }
  wire::Reply ok;
  ok.OK = true;
  if (reply(ok)) return false;
  conn->setDeadline(TimePoint{});

  auto rec = std::make_shared<standbyRec>();
  rec->c = conn;
  rec->fp = fp;
  rec->peer = peer;
  std::shared_ptr<standbyWatch> w;
  {
    std::lock_guard lk(mu_);
    if (watchStopped_) return false;
    if (!watch_) {
      auto set = HangupSet::make();
      if (!set) return false;
      auto fresh = std::make_shared<standbyWatch>();
      fresh->set = std::move(*set);
      auto task = Task::start([this, raw = fresh.get()] { watchStandby(*raw); });
      if (!task) return false;
      fresh->task = std::move(*task);
      watch_ = fresh;
    }
    w = watch_;
    offerRefused_.erase(fp);
    auto& list = standby_[fp];
    list.push_back(rec);
    while (list.size() > kStandbyPerPeer) {
      list.front()->why = "replaced by a newer one";
      w->toClose.push_back(list.front());
      list.pop_front();
    }
  }
  w->set->wake();
  Log.debug("reverse connection waiting", {{"peer", peer}, {"remote", remote}});
  return true;
}

void Daemon::watchStandby(standbyWatch& w) {
  for (;;) {
    std::vector<std::shared_ptr<standbyRec>> live, closing;
    bool stopping;
    {
      std::lock_guard lk(mu_);
      closing.swap(w.toClose);
      stopping = w.stopping;
      for (auto& [fp, list] : standby_) {
        for (auto& r : list) {
          if (stopping) {
            r->why = "node stopping";
            closing.push_back(r);
          } else {
            live.push_back(r);
          }
        }
      }
      if (stopping) standby_.clear();
    }
    for (auto& r : closing) {
      r->c->close();
      Log.debug("reverse connection closed", {{"peer", r->peer}, {"err", r->why}});
    }
    if (stopping) return;
    std::vector<NativeSocket> fds;
    fds.reserve(live.size());
    for (auto& r : live) fds.push_back(r->c->fd());
    std::vector<size_t> ended = w.set->wait(fds);
    std::lock_guard lk(mu_);
    for (size_t i : ended) {
      auto& r = live[i];
      if (r->taken) continue;
      auto it = standby_.find(r->fp);
      if (it == standby_.end() || !std::erase(it->second, r)) continue;
      if (it->second.empty()) standby_.erase(it);
      r->why = "EOF";
      w.toClose.push_back(r);
    }
  }
}

std::shared_ptr<TlsConn> Daemon::takeStandby(const std::string& fp) {
  for (;;) {
    std::shared_ptr<standbyRec> rec;
    std::shared_ptr<standbyWatch> w;
    {
      std::lock_guard lk(mu_);
      auto it = standby_.find(fp);
      if (it == standby_.end() || it->second.empty()) return nullptr;
      rec = it->second.back();
      it->second.pop_back();
      if (it->second.empty()) standby_.erase(it);
      rec->taken = true;
      w = watch_;
    }
    // Out of the watched set at once, rather than at its next wake.
    if (w) w->set->wake();
    // Its peer may have hung up just now: nothing is expected before a
    // takeover, so anything to read means it is gone.
    if (readableNow(rec->c->fd())) {
      rec->c->close();
      Log.debug("reverse connection closed", {{"peer", rec->peer}, {"err", "EOF"}});
      continue;
    }
    return rec->c;
  }
}

void Daemon::dropStandby(const std::string& fp) {
  std::shared_ptr<standbyWatch> w;
  {
    std::lock_guard lk(mu_);
    offerRefused_.erase(fp);
    auto it = standby_.find(fp);
    if (it == standby_.end()) return;
    w = watch_;
    for (auto& r : it->second) {
      r->why = "unpaired";
      if (w) w->toClose.push_back(r);
    }
    standby_.erase(it);
  }
  if (w) w->set->wake();
}

std::vector<api::LinkStatus> Daemon::Links() const {
  config::Config cfg = Store.Get();
  std::vector<api::LinkStatus> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, l] : offers_) {
      api::LinkStatus s;
      s.Direction = "out";
      s.Waiting = l->idle.load();
      {
        std::lock_guard ll(l->mu);
        s.Peer = l->peer;
        if (s.Waiting == 0) s.LastError = l->lastErr;
      }
      out.push_back(s);
    }
    for (const auto& [fp, list] : standby_) {
      auto p = cfg.PeerByFP(fp);
      if (!p) continue;
      out.push_back({p->name, "in", "", static_cast<long long>(list.size())});
    }
  }
  // Peers whose offers this node turns away for load have no waiting
  // connection, yet a row that says why.
  std::vector<std::string> refused;
  {
    std::lock_guard lk(mu_);
    for (const auto& [fp, when] : offerRefused_)
      if (!standby_.count(fp)) refused.push_back(fp);
  }
  for (const auto& fp : refused) {
    auto p = cfg.PeerByFP(fp);
    std::string why = standbyRefusal(fp);
    if (p && !why.empty()) out.push_back({p->name, "in", why, 0});
  }
  std::sort(out.begin(), out.end(), [](const api::LinkStatus& a, const api::LinkStatus& b) {
    return std::tie(a.Peer, a.Direction) < std::tie(b.Peer, b.Direction);
  });
  return out;
}

}  // namespace vc::daemon
