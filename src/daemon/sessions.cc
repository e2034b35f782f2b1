// Requests of paired peers: the device list and USB/IP device sessions.
#include <algorithm>
#include <thread>

#include "backend/handoff.h"
#include "base/ktls.h"
#include "base/text.h"
#include "daemon/attach_names.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"
#include "usbip/usbip.h"

namespace vc::daemon {

namespace {

// Pause between takeOver's looks at sessions_; mu_ is free meanwhile, which the ending session
// needs to erase its entry.
constexpr Duration kTakeOverPoll = std::chrono::milliseconds(20);
// After this takeOver returns even if an old session is still listed, so a stuck one delays a
// reconnecting peer but cannot hold it for good.
constexpr Duration kTakeOverLimit = std::chrono::seconds(5);

wire::Reply refusal(std::string why) {
  wire::Reply r;
  r.Err = std::move(why);
  return r;
}

// Hands the connection task's stream to an export, which owns what it is
// given and closes it; the task closes it again afterwards, which is
// harmless.
class LentConn : public Conn {
 public:
  // Keeps only a reference, so the lent connection must outlive every use of the wrapper, even
  // though the export holds the wrapper through a shared_ptr.
  explicit LentConn(Conn& c) : c_(c) {}
  IoResult read(void* buf, size_t n) override { return c_.read(buf, n); }
  IoResult write(const void* buf, size_t n) override { return c_.write(buf, n); }
  Error waitReadable(TimePoint limit) override { return c_.waitReadable(limit); }
  void trimRead() override { c_.trimRead(); }
  void trimWrite() override { c_.trimWrite(); }
  Error close() override { return c_.close(); }
  void setReadDeadline(TimePoint t) override { c_.setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { c_.setWriteDeadline(t); }
  std::string localAddr() const override { return c_.localAddr(); }
  std::string remoteAddr() const override { return c_.remoteAddr(); }
  NativeSocket fd() const override { return c_.fd(); }

 private:
  Conn& c_;
};

}  // namespace

// Serves one request, chosen by hello.Op. A "list" ends with its reply; after the OK reply to
// "usbip" the same connection carries USB/IP. Once takeSessionSlot has succeeded, each return has
// to give the slot back.
void Daemon::serveOp(const Context& ctx, TlsConn& conn, Conn& in, const std::string& remote,
                     const ReplyFn& reply, const std::function<void()>& releasePreAuth,
                     const wire::Hello& hello, const config::Peer& peer) {
  heardFrom(peer.fp);
  if (hello.Op == "list") {
    auto devs = sharedFor(peer);
    if (!devs) {
      reply(refusal(devs.error().text()));
      return;
    }
    wire::Reply r;
    r.OK = true;
    r.Devices = std::move(*devs);
    reply(r);
    return;
  }
  if (hello.Op == "usbip") {
    if (std::string why = ShareMissing(); !why.empty()) {
      reply(refusal(why));
      return;
    }
    if (!takeSessionSlot()) {
      reply(refusal("too many sessions"));
      return;
    }
    // Called only once a session slot is held; a request refused above returns without calling it.
    releasePreAuth();
    wire::Reply ok;
    ok.OK = true;
    if (reply(ok)) {
      releaseSessionSlot();
      return;
    }
    // Only ErrKtlsBroken ends the request. Other results, errors included, go on to serveUsbip.
    if (backend::offerKernelTls(Host, conn, in, Log).is(ktls::ErrKtlsBroken)) {
      releaseSessionSlot();
      return;
    }
    // Bounds the USB/IP request. serveUsbip lifts it when an import is allowed; a device list is
    // answered under it.
    conn.setDeadline(Clock::now() + kUsbipRequestTimeout);
    serveUsbip(ctx, conn, in, remote, peer);
    releaseSessionSlot();
    return;
  }
  reply(refusal("unknown op " + hello.Op));
}

// Walks the shares, not the devices: a share the peer may use adds each device it matches, or a
// placeholder with just the share's spec as Key when none matches. A device named by two shares is
// therefore listed twice, and serveDevlist has to drop the repeat.
Result<std::vector<wire::RemoteDevice>> Daemon::sharedFor(const config::Peer& peer) {
  if (!ShareMissing().empty()) return std::vector<wire::RemoteDevice>{};
  auto devs = Host->Devices();
  if (!devs) return devs.error();
  config::Config cfg = Store.Get();
  std::vector<wire::RemoteDevice> out;
  for (const auto& s : cfg.shares) {
    if (!s.Allowed(peer.name, peer.trusted)) continue;
    bool any = false;
    for (const auto& d : *devs) {
      if (!matchDevice(s.device, d.Remote)) continue;
      out.push_back(d.Remote);
      any = true;
    }
    if (!any) {
      wire::RemoteDevice placeholder;
      placeholder.Key = s.device;
      out.push_back(placeholder);
    }
  }
  auto holders = sessionHolders();
  for (auto& d : out) {
    if (!d.Present) continue;
    auto it = holders.find(d.BusID);
    if (it == holders.end()) continue;
    d.InUse = true;
    // The peer learns that someone else holds the device, not who.
    d.InUseBy = it->second == peer.fp ? "you" : "another node";
  }
  return out;
}

// Gives an error when the devices cannot be listed, and false for an unknown peer, an absent
// device or no fitting share. Callers treat the error differently: serveUsbip refuses,
// enforceSessions keeps the session. The configuration is read afresh on each call, so a changed
// share or peer counts at once. dev is written only when the result is true.
Result<bool> Daemon::allowed(const std::string& fp, const std::string& busid,
                             wire::RemoteDevice* dev) {
  config::Config cfg = Store.Get();
  auto peer = cfg.PeerByFP(fp);
  if (!peer) return false;
  if (!Host) return false;
  auto devs = Host->Devices();
  if (!devs) return devs.error();
  auto it = std::find_if(devs->begin(), devs->end(),
                         [&](const HostDevice& d) { return d.Remote.BusID == busid; });
  if (it == devs->end()) return false;
  for (const auto& s : cfg.shares) {
    // One share must pass both tests; a share that admits the peer but names another device does
    // not help.
    if (!s.Allowed(peer->name, peer->trusted) || !matchDevice(s.device, it->Remote)) continue;
    if (dev) *dev = it->Remote;
    return true;
  }
  return false;
}

// Answers a device list or runs one import, blocking until the export is over. An import is
// checked, takes over the peer's older session, is registered, is checked again and only then
// exported. Being registered before the second check lets enforceSessions and cancelSessions reach
// it from then on.
void Daemon::serveUsbip(const Context& ctx, TlsConn& conn, Conn& in, const std::string& remote,
                        const config::Peer& peer) {
  auto hdr = usbip::ReadHeader(in);
  if (!hdr) return;
  if (hdr->code == usbip::OpReqDevlist) {
    serveDevlist(conn, peer);
    return;
  }
  if (hdr->code != usbip::OpReqImport) {
    Log.warn("unexpected usbip op",
             {{"peer", peer.name}, {"code", strprintf("0x%04x", hdr->code)}});
    return;
  }
  auto busid = usbip::ReadReqImportBody(in);
  if (!busid) return;
  auto ok = allowed(peer.fp, *busid);
  // An error and a plain no look the same to the peer; only the log tells them apart.
  if (!ok || !*ok) {
    usbip::WriteRepImport(conn, usbip::StatusNoDevice, nullptr);
    Log.warn("import refused",
             {{"peer", peer.name}, {"busid", *busid}, {"err", ok ? Error() : ok.error()}});
    return;
  }
  // Must come before this session is registered: takeOver picks sessions by busid and fp, so it
  // would cancel this one and wait for it.
  takeOver(*busid, peer.fp);
  conn.setDeadline(TimePoint{});

  // Cancelling the child ends this session alone. The copy in sessions_ is what the other methods
  // cancel.
  Context sctx = ctx.child();
  const auto started = std::chrono::system_clock::now();
  const TimePoint t0 = Clock::now();
  auto meter = std::make_shared<TrafficMeter>();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextSession_++;
    sessions_.emplace(id, Session{peer.name, peer.fp, *busid, started, sctx, meter, "", ""});
  }
  // Has to run on each path out after registration, since takeOver waits for the entry to vanish.
  // It locks mu_ itself, so call it without the lock.
  auto endSession = [&] {
    {
      std::lock_guard lk(mu_);
      sessions_.erase(id);
    }
    sctx.cancel();
  };
  // The configuration may have changed while the old session ended.
  wire::RemoteDevice dev;
  ok = allowed(peer.fp, *busid, &dev);
  if (!ok || !*ok) {
    usbip::WriteRepImport(conn, usbip::StatusNoDevice, nullptr);
    endSession();
    return;
  }
  {
    // Named once here: status is asked often, the share backend's list is
    // a tool run on some platforms.
    std::lock_guard lk(mu_);
    // The methods here that end sessions only cancel the context, leaving the erasing to
    // endSession, so the entry is still there.
    auto& named = sessions_.at(id);
    named.key = dev.Key;
    named.description = deviceDescription(dev);
  }
  Log.info("export started", {{"peer", peer.name}, {"busid", *busid}, {"remote", remote}});
  Bus.publish("session-started", {{"peer", peer.name}, {"busid", *busid}, {"remote", remote}});
  // Registered before the backend's own hook, so the transport is already
  // gone when the backend closes the connection: no closing alert.
  AfterCancel cut = sctx.afterCancel([&conn] { conn.hardClose(); });
  Error err = Host->Export(sctx, metered(std::make_shared<LentConn>(in), meter), *busid);
  // Stopped before endSession, whose sctx.cancel() would otherwise run the hook and hard-close the
  // connection even after an export that ended by itself.
  cut.stop();
  Log.info("export ended", {{"peer", peer.name},
                            {"busid", *busid},
                            {"after", std::chrono::round<std::chrono::seconds>(Clock::now() - t0)},
                            {"err", errText(err)}});
  Bus.publish("session-ended", {{"peer", peer.name}, {"busid", *busid}, {"error", errText(err)}});
  endSession();
}

// sharedFor decides what the peer may see; a second device listing supplies the USB/IP records. A
// device gone between the two is left out, and if the second listing fails the reply is an empty
// list, not an error.
void Daemon::serveDevlist(TlsConn& conn, const config::Peer& peer) {
  auto shared = sharedFor(peer);
  if (!shared) {
    usbip::WriteHeader(conn, usbip::OpRepDevlist, usbip::StatusError);
    return;
  }
  std::vector<HostDevice> devs;
  if (Host) {
    if (auto d = Host->Devices()) devs = std::move(*d);
  }
  std::vector<usbip::Device> recs;
  std::set<std::string> seen;
  for (const auto& s : *shared) {
    // A device that two shares name is one device on the bus.
    if (!s.Present || !seen.insert(s.BusID).second) continue;
    for (const auto& d : devs) {
      if (d.Remote.BusID == s.BusID) recs.push_back(d.Dev);
    }
  }
  usbip::WriteRepDevlist(conn, recs);
}

// Ends the same peer's earlier sessions on a device so that it can import again after a lost
// connection. Sessions of other peers are left alone. Contexts are copied under mu_ and cancelled
// after it is released.
void Daemon::takeOver(const std::string& busid, const std::string& fp) {
  std::vector<uint64_t> ids;
  std::vector<Context> old;
  std::string peer;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) {
      if (s.busid != busid || s.fp != fp) continue;
      if (ids.empty()) peer = s.peer;
      ids.push_back(id);
      old.push_back(s.ctx);
    }
  }
  if (ids.empty()) return;
  Log.info("peer reconnected: replacing its previous session", {{"peer", peer}, {"busid", busid}});
  for (const auto& c : old) c.cancel();
  const TimePoint limit = Clock::now() + kTakeOverLimit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Waits for the ids collected above, not for the busid to be free, so a session registered
      // later cannot prolong the wait.
      if (std::none_of(ids.begin(), ids.end(), [&](uint64_t id) { return sessions_.count(id); }))
        return;
    }
    if (Clock::now() >= limit) return;
    std::this_thread::sleep_for(kTakeOverPoll);
  }
}

// Works on a copy because allowed() lists the devices and cancelling closes connections, neither
// of which belongs under mu_. A device that has left the list counts as not allowed, so its
// session is cancelled too.
void Daemon::enforceSessions() {
  std::vector<Session> snapshot;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) snapshot.push_back(s);
  }
  for (const auto& s : snapshot) {
    auto ok = allowed(s.fp, s.busid);
    if (!ok || *ok) continue;  // when unsure, keep the session
    Log.info("ending session no longer allowed", {{"peer", s.peer}, {"busid", s.busid}});
    s.ctx.cancel();
  }
}

// Unlike takeOver this hits the sessions of every peer on the device, and it returns without
// waiting for them to leave sessions_.
void Daemon::cancelSessions(const std::string& busid) {
  std::vector<Context> end;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) {
      if (s.busid == busid) end.push_back(s.ctx);
    }
  }
  // Cancelling closes connections; not under mu_.
  for (const auto& c : end) c.cancel();
}

// emplace keeps the first entry for a busid, so when two sessions briefly overlap on a device, as
// after a takeOver that ran out of time, one holder is reported.
std::map<std::string, std::string> Daemon::sessionHolders() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, s] : sessions_) out.emplace(s.busid, s.fp);
  return out;
}

bool Daemon::inSession(const std::string& busid) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s.busid == busid) return true;
  }
  return false;
}

// Gives the name the peer had when the session began, or an empty string when the device is idle.
std::string Daemon::SessionPeer(const std::string& busid) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s.busid == busid) return s.peer;
  }
  return {};
}

std::vector<Daemon::SessionInfo> Daemon::Sessions() const {
  std::vector<SessionInfo> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_)
      out.push_back({s.peer, s.busid, s.started, s.meter ? s.meter->snapshot() : api::Traffic{},
                     s.key, s.description});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.busid < b.busid; });
  return out;
}

// Slots are counted apart from sessions_: one is taken before the OK reply, and a device list
// request holds one too.
bool Daemon::takeSessionSlot() {
  std::lock_guard lk(mu_);
  if (sessUsed_ >= sessSlots_) return false;
  ++sessUsed_;
  return true;
}

// Call exactly once for each successful takeSessionSlot, or the count no longer fits the sessions.
void Daemon::releaseSessionSlot() {
  std::lock_guard lk(mu_);
  --sessUsed_;
}

// Lowering the limit ends nothing. With 3 slots used and a limit of 2, new sessions are refused
// until only 1 is in use.
void Daemon::SetSessionSlots(int n) {
  std::lock_guard lk(mu_);
  sessSlots_ = n;
}

}  // namespace vc::daemon
