// The node's outgoing side for device work, when it last heard from each
// peer, and what the control API asks of the share backend.
#include <algorithm>

#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"

namespace vc::daemon {

namespace {

// A peer heard from this recently counts as online even with no link open
// now (it answered a list, or attached and let go).
constexpr Duration kOnlineFor = std::chrono::minutes(1);

}  // namespace

void Daemon::heardFrom(const std::string& fp) {
  std::lock_guard lk(contactMu_);
  contact_[fp].heard = std::chrono::system_clock::now();
}

void Daemon::unreachable(const std::string& fp) {
  std::lock_guard lk(contactMu_);
  contact_[fp].failed = std::chrono::system_clock::now();
}

std::vector<api::PeerStatus> Daemon::PeerStates() const {
  const config::Config cfg = Store.Get();
  auto attached = attachLinks();
  std::map<std::string, std::chrono::system_clock::time_point> sessionIn;  // by fingerprint
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) {
      auto& t = sessionIn[s.fp];
      t = std::max({t, s.started, s.meter ? s.meter->lastIn() : s.started});
    }
  }
  const auto links = Links();
  const auto now = std::chrono::system_clock::now();
  std::map<std::string, Contact> contact;
  {
    std::lock_guard lk(contactMu_);
    contact = contact_;
  }
  std::vector<api::PeerStatus> out;
  for (const auto& p : cfg.peers) {
    Contact c = contact[p.fp];
    bool live = sessionIn.count(p.fp) > 0;
    bool stalled = false;
    c.heard = std::max(c.heard, sessionIn[p.fp]);
    if (auto it = attached.find(asciiLower(p.name)); it != attached.end()) {
      live = live || it->second.live;
      stalled = it->second.stalled;
      c.heard = std::max(c.heard, it->second.lastIn);
    }
    for (const auto& l : links) {
      if (!config::EqualFold(l.Peer, p.name) || l.Waiting == 0) continue;
      // An open reverse connection is one it keeps answering for: the
      // link time-out would have ended it otherwise.
      live = true;
      c.heard = now;
    }
    api::PeerStatus s;
    s.Peer = p.name;
    if (c.heard != std::chrono::system_clock::time_point{}) s.LastHeard = formatTimeJson(c.heard);
    // A link that stopped answering outweighs having heard from it lately.
    s.Online = live || (!stalled && c.heard > c.failed && now - c.heard < kOnlineFor);
    out.push_back(std::move(s));
  }
  return out;
}

// Only the context is shared; fp travels beside it in the returned settings, so peers with
// different keys can use the same one. A failed creation leaves clientTls_ null, and the next call
// tries again.
Result<wire::ClientSettings> Daemon::clientTLS(const std::string& fp) {
  // A context per dial would cost each live attachment its own copy of the
  // library's tables.
  std::lock_guard lk(clientTlsMu_);
  if (!clientTls_) {
    auto s = wire::ClientTLS(ID, "");
    if (!s) return s.error();
    clientTls_ = s->tls;
  }
  return wire::ClientSettings{clientTls_, fp};
}

Result<Daemon::Dialed> Daemon::dialPeer(const Context& ctx, const std::string& name) {
  auto peer = Store.Get().PeerByName(name);
  if (!peer) return Error::make("no paired peer " + quote(name));
  if (auto waiting = takeStandby(peer->fp)) {
    heardFrom(peer->fp);
    return Dialed{waiting, *peer};
  }
  if (peer->addr.empty()) {
    // It must connect to this node: wait a little for it to offer.
    for (TimePoint end = Clock::now() + kStandbyWait; Clock::now() < end;) {
      if (ctx.waitFor(kStandbyPoll)) return ctx.err();
      if (auto waiting = takeStandby(peer->fp)) {
        heardFrom(peer->fp);
        return Dialed{waiting, *peer};
      }
    }
    unreachable(peer->fp);
    if (std::string why = standbyRefusal(peer->fp); !why.empty())
      return Error::format("%s is not connected: %s", peer->name.c_str(), why.c_str());
    return Error::format(
        "%s is not connected: it has no address here, so it must connect to this node (on %s: "
        "velcord reverse %s on)",
        peer->name.c_str(), peer->name.c_str(), Store.Get().name.c_str());
  }
  auto settings = clientTLS(peer->fp);
  if (!settings) return settings.error();
  std::string source;
  {
    std::lock_guard lk(mu_);
    source = dialSource_;
  }
  auto conn = wire::Dial(ctx, peer->addr, *settings, source);
  if (!conn) {
    if (!ctx.done()) unreachable(peer->fp);
    return conn.error();
  }
  heardFrom(peer->fp);
  return Dialed{std::move(*conn), *peer};
}

Result<std::vector<wire::RemoteDevice>> Daemon::RemoteList(const Context& ctx,
                                                           const std::string& name) {
  auto d = dialPeer(ctx, name);
  if (!d) return d.error();
  // Closes the connection on each return below, error or not; declared after d, it runs before d
  // lets go of the connection.
  struct Closer {
    TlsConn& c;
    ~Closer() { c.close(); }
  } closer{*d->conn};
  wire::Hello hello;
  hello.Op = "list";
  wire::Reply rep;
  if (Error e = wire::RequestContext(ctx, *d->conn, hello, rep)) return e;
  return rep.Devices;
}

Error Daemon::Unpair(const Context&, const std::string& name) {
  std::string fp;
  Error err = Store.Update([&](config::Config& c) -> Error {
    auto peer = c.PeerByName(name);
    if (!peer) return Error::make("no paired peer " + quote(name));
    fp = peer->fp;
    std::vector<config::Peer> keep;
    for (auto& p : c.peers) {
      if (p.fp != fp) keep.push_back(p);
    }
    c.peers = keep;
    std::vector<config::Attachment> att;
    for (auto& a : c.attach) {
      if (!config::EqualFold(a.peer, peer->name)) att.push_back(a);
    }
    c.attach = att;
    for (auto& s : c.shares) {
      if (s.allow.empty()) continue;
      std::vector<std::string> allow;
      for (auto& a : s.allow) {
        if (!config::EqualFold(a, peer->name)) allow.push_back(a);
      }
      // An emptied list must not fall back to every trusted peer.
      if (allow.empty()) allow.push_back("-");
      s.allow = allow;
    }
    return {};
  });
  if (err) return err;
  Log.info("unpaired", {{"peer", name}, {"fingerprint", identity::ShortFP(fp)}});
  Bus.publish("pairing-removed", {{"peer", name}, {"fingerprint", identity::ShortFP(fp)}});
  syncAttachments();
  syncOffers();
  dropStandby(fp);
  enforceSessions();
  return {};
}

Result<std::vector<api::LocalDevice>> Daemon::LocalDevices() {
  // Without the share driver the devices are still there to see; the
  // status's note says what sharing needs.
  std::string note = ShareMissing();
  if (!Host) return Error::make(note);
  auto devs = Host->Devices();
  if (!devs) return note.empty() ? devs.error() : Error::make(note);
  config::Config cfg = Store.Get();
  std::vector<api::LocalDevice> out;
  for (const auto& d : *devs) {
    api::LocalDevice l;
    l.Dev = d.Remote;
    l.Driver = d.Driver;
    if (std::string who = SessionPeer(d.Remote.BusID); !who.empty()) {
      l.Dev.InUse = true;
      l.Dev.InUseBy = who;
    }
    for (const auto& s : cfg.shares) {
      if (matchDevice(s.device, d.Remote)) l.Shared = true;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vc::daemon
