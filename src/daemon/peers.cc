// The node's outgoing side for device work, and what the control API asks
// of the share backend.
#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"

namespace vc::daemon {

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
  if (auto waiting = takeStandby(peer->fp)) return Dialed{waiting, *peer};
  if (peer->addr.empty()) {
    // It must connect to this node: wait a little for it to offer.
    for (TimePoint end = Clock::now() + kStandbyWait; Clock::now() < end;) {
      if (ctx.waitFor(kStandbyPoll)) return ctx.err();
      if (auto waiting = takeStandby(peer->fp)) return Dialed{waiting, *peer};
    }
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
  if (!conn) return conn.error();
  return Dialed{std::move(*conn), *peer};
}

Result<std::vector<wire::RemoteDevice>> Daemon::RemoteList(const Context& ctx,
                                                           const std::string& name) {
  auto d = dialPeer(ctx, name);
  if (!d) return d.error();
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
  syncAttachments();
  syncOffers();
  dropStandby(fp);
  enforceSessions();
  return {};
}

Result<std::vector<api::LocalDevice>> Daemon::LocalDevices() {
  if (std::string note = ShareMissing(); !note.empty()) return Error::make(note);
  auto devs = Host->Devices();
  if (!devs) return devs.error();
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
