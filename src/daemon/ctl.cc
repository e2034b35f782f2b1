#include "daemon/ctl.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "backend/handoff.h"
#include "base/text.h"
#include "client/api.h"
#include "daemon/attach_names.h"
#include "daemon/daemon.h"

namespace vc::daemon {

namespace {

using json::Json;

// How long an attach request waits for the peer to say what it shares.
constexpr Duration kAttachAskLimit = std::chrono::seconds(3);

// Node timers run on the steady clock; one fixed offset maps them to wall
// time, so the same instant always prints the same.
std::string jsonTime(TimePoint steady) {
  // Computed on the first call and then kept. If the wall clock stands at 1000 s and the steady
  // clock at 40 s, the offset is 960 s, and steady time 100 s prints as 1060 s. Both are cast to
  // the system clock's unit, as the two clocks may tick differently.
  static const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 Clock::now().time_since_epoch());
  return formatTimeJson(std::chrono::system_clock::time_point(
      offset +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(steady.time_since_epoch())));
}

http::Response writeJSON(int status, const Json& v) {
  return {status, "application/json", json::encode(v) + "\n", {}};
}

// Error, value, or neither: 400 with the text, 200 with the value, 200 with
// the success marker.
http::Response reply(const Error& err, const Json* value = nullptr) {
  // The error wins over a value, so callers with a value pass an empty Error first.
  if (err) return writeJSON(400, Json{{"error", err.text()}});
  if (value) return writeJSON(200, *value);
  return writeJSON(200, Json{{"ok", true}});
}

// A success that the caller should hear more about.
http::Response replyNotes(const std::vector<std::string>& notes) {
  Json j{{"ok", true}};
  if (!notes.empty()) j["notes"] = notes;
  return writeJSON(200, j);
}

// The size flag is tested before parsing, so an oversized body is reported as such and not as
// broken JSON. Use out only when the returned Error is empty.
template <class T>
Error decode(const http::Request& r, T& out) {
  if (r.bodyTooLarge) return Error::make("http: request body too large");
  auto j = json::decodeFirst(r.body);
  if (!j) return j.error();
  return api::fromJsonStrict(*j, out);
}

// A change that worked, with what the user should know about it.
http::Response withNotes(Json j, const std::vector<std::string>& notes) {
  if (!notes.empty()) j["notes"] = notes;
  return reply({}, &j);
}

http::Response plain(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n", {}};
}

api::StatusReply status(Daemon& d) {
  config::Config cfg = d.Store.Get();
  api::StatusReply s;
  s.Name = cfg.name;
  s.Fingerprint = d.ID.fp;
  s.Listen = d.Addr();
  s.Version = Version;
  s.Shares = cfg.shares;
  s.Peers = cfg.peers;
  s.Attachments = d.Attachments();
  s.Links = d.Links();
  s.PeerStates = d.PeerStates();
  for (const auto& x : d.Sessions()) {
    api::SessionStatus v;
    v.Peer = x.peer;
    v.BusID = x.busid;
    v.Started = formatTimeJson(x.started);
    v.Live = x.live;
    v.Key = x.key;
    v.Description = x.description;
    v.Path = backend::sessionInKernel(d.Host, x.busid) ? "kernel" : "pump";
    s.Sessions.push_back(std::move(v));
  }
  s.ShareNote = d.ShareMissing();
  s.AttachNote = d.AttachMissing();
  s.CanShare = s.ShareNote.empty();
  s.CanAttach = s.AttachNote.empty();
  s.PairedOnly = cfg.PairedOnlyOn();
  auto [open, until] = d.PairingOpen();
  if (open) s.PairingUntil = jsonTime(until);
  auto counts = d.RefusalCounts();
  s.Refused = counts.refused;
  s.Dropped = counts.dropped;
  s.Blocked = static_cast<long long>(counts.blocked);
  return s;
}

http::Handler routes(Daemon& d, WebFingerprint web);

// How long the stream waits for an event before looking whether its
// client is still there.
constexpr Duration kEventsPoll = std::chrono::seconds(1);

// The number after which a stream of events starts: ?after=N, or the
// newest event (only what comes next).
Result<uint64_t> eventsAfter(Daemon& d, const http::Request& r) {
  auto it = r.query.find("after");
  if (it == r.query.end()) return d.Bus.last();
  const std::string& v = it->second;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end || errno)
    return Error::make("invalid after: " + quote(v));
  // A number from before the node started again: all it holds is new.
  if (n > d.Bus.last()) return uint64_t{0};
  return static_cast<uint64_t>(n);
}

// The held events after the start, then each new one, one JSON object a
// line. A reader so far behind that events it was not yet sent are no
// longer held is dropped; coming back, it learns what it missed from a
// "lost" line.
http::Stream eventStream(Daemon& d, const http::Request& r) {
  if (r.method != "GET" || r.path != "/events") return {};
  auto from = eventsAfter(d, r);
  if (!from || !d.Bus.joinReader()) return {};
  return {"application/x-ndjson", [&d, after = *from](const Context& ctx, const auto& send) {
            struct Leave {
              Events& bus;
              ~Leave() { bus.leaveReader(); }
            } leave{d.Bus};
            uint64_t at = after;
            for (bool first = true; !ctx.done();) {
              auto b = d.Bus.after(at, ctx, kEventsPoll);
              if (b.events.empty()) continue;
              if (b.lost) {
                if (!first) return;
                Json lost{{"kind", "lost"}, {"after", at}, {"next", b.events.front().seq}};
                if (!send(json::encode(lost) + "\n")) return;
              }
              first = false;
              std::string lines;
              for (const auto& e : b.events) lines += json::encode(toJson(e)) + "\n";
              if (!send(lines)) return;
              at = b.events.back().seq;
            }
          }};
}

}  // namespace

api::StatusReply NodeStatus(Daemon& d) {
  return status(d);
}

http::Handler ControlHandler(Daemon& d, WebFingerprint web) {
  auto handle = routes(d, std::move(web));
  // Every change through the control socket leaves who made it in the log,
  // next to the node's own line naming what changed.
  return [&d, handle](const http::Request& r) -> http::Response {
    http::Response resp = handle(r);
    if (r.method == "POST" && resp.status == 200)
      d.Log.info("control change", {{"op", r.path.substr(1)}, {"by", r.from}});
    return resp;
  };
}

namespace {

http::Handler routes(Daemon& d, WebFingerprint web) {
  return [&d, web](const http::Request& r) -> http::Response {
    static const std::vector<std::string> paths = {
        "/status", "/settings", "/local",  "/share",  "/unshare", "/pair-code", "/pair",
        "/unpair", "/remote",   "/attach", "/detach", "/reverse", "/retry",     "/events"};
    const std::string& p = r.path;
    auto is = [&](const char* m, const char* path) { return r.method == m && p == path; };

    if (is("GET", "/events")) {
      // Served as a stream by ServeControl; here only its refusals.
      auto from = eventsAfter(d, r);
      if (!from) return reply(from.error());
      return plain(503, "too many event streams");
    }
    if (is("GET", "/status")) {
      api::StatusReply s = status(d);
      if (web) s.WebFingerprint = web();
      Json j = api::toJson(s);
      return reply({}, &j);
    }
    if (is("POST", "/settings")) {
      api::SettingsReq req;
      if (Error e = decode(r, req)) return reply(e);
      if (req.PairedOnly) return reply(d.SetPairedOnly(*req.PairedOnly));
      return reply({});
    }
    if (is("GET", "/local")) {
      auto devs = d.LocalDevices();
      if (!devs) return reply(devs.error());
      Json arr = Json::array();
      for (const auto& x : *devs) arr.push_back(api::toJson(x));
      return reply({}, &arr);
    }
    if (is("POST", "/share")) {
      api::ShareReq req;
      if (Error e = decode(r, req)) return reply(e);
      for (const auto& name : req.Allow) {
        if (!config::ValidName(name))
          return reply(Error::make("invalid peer name in allow list: " + name));
      }
      std::vector<std::string> notes;
      auto id = d.Share(req.Device, req.Allow, &notes);
      if (!id) return reply(id.error());
      return withNotes(api::toJson(api::DeviceReq{*id}), notes);
    }
    if (is("POST", "/unshare")) {
      api::DeviceReq req;
      if (Error e = decode(r, req)) return reply(e);
      std::vector<std::string> notes;
      if (Error e = d.Unshare(req.Device, &notes)) return reply(e);
      return withNotes(Json{{"ok", true}}, notes);
    }
    if (is("POST", "/pair-code")) {
      auto c = d.IssuePairCode();
      if (!c) return reply(c.error());
      Json j = api::toJson(api::PairCode{c->code, jsonTime(c->expires)});
      return reply({}, &j);
    }
    if (is("POST", "/pair")) {
      api::PairReq req;
      if (Error e = decode(r, req)) return reply(e);
      Context ctx = r.ctx.withTimeout(std::chrono::seconds(45));
      auto name = d.Pair(ctx, req.Addr, req.Code, req.Reverse, req.As);
      ctx.cancel();
      if (!name) return reply(name.error());
      Json j = api::toJson(api::NameReq{*name});
      return reply({}, &j);
    }
    if (is("POST", "/unpair")) {
      api::NameReq req;
      if (Error e = decode(r, req)) return reply(e);
      return reply(d.Unpair(r.ctx, req.Name));
    }
    if (is("GET", "/remote")) {
      auto it = r.query.find("peer");
      std::string peer = it == r.query.end() ? "" : it->second;
      Context ctx = r.ctx.withTimeout(std::chrono::seconds(45));
      auto devs = d.RemoteList(ctx, peer);
      ctx.cancel();
      if (!devs) return reply(devs.error());
      Json arr = Json::array();
      for (const auto& x : *devs) arr.push_back(wire::toJson(x));
      return reply({}, &arr);
    }
    if (is("POST", "/reverse")) {
      api::ReverseReq req;
      if (Error e = decode(r, req)) return reply(e);
      return reply(d.SetReverse(req.Name, req.On));
    }
    if (is("POST", "/attach")) {
      api::AttachReq req;
      if (Error e = decode(r, req)) return reply(e);
      if (Error e = d.AddAttachmentListen(req.Peer, req.Device, req.Listen)) return reply(e);
      // Stored either way; an offline peer only delays the reply this long.
      Context ctx = r.ctx.withTimeout(kAttachAskLimit);
      auto notes = d.AttachNotes(ctx, req.Peer, req.Device);
      ctx.cancel();
      return replyNotes(notes);
    }
    if (is("POST", "/detach")) {
      api::AttachReq req;
      if (Error e = decode(r, req)) return reply(e);
      std::vector<std::string> notes;
      if (Error e = d.RemoveAttachment(req.Peer, req.Device, &notes)) return reply(e);
      return replyNotes(notes);
    }
    if (is("POST", "/retry")) {
      api::RetryReq req;
      if (Error e = decode(r, req)) return reply(e);
      return reply(d.Retry(req.Peer, req.Device));
    }
    for (const auto& known : paths) {
      if (p == known) return plain(405, "Method Not Allowed");
    }
    return plain(404, "404 page not found");
  };
}

}  // namespace

Error ServeControl(Daemon& d, const Context& ctx, Listener& ln, WebFingerprint web) {
  http::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.readBodyTimeout = std::chrono::seconds(10);
  o.bodyLimit = 1 << 20;
  o.maxConns = 64;
  o.shutdownGrace = std::chrono::seconds(2);
  o.stream = [&d](const http::Request& r) { return eventStream(d, r); };
  return http::serve(ctx, ln, ControlHandler(d, std::move(web)), o);
}

}  // namespace vc::daemon
