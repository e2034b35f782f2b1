/*
 * Turns a status record and a map of event counts into Prometheus text, family by family. Writer
 * gathers the text: a family call puts down the header lines, and the sample calls after it must
 * repeat the same name, since nothing ties them together. Current figures and byte totals come
 * from the status record, while several lifetime totals are looked up in the event counts. The
 * HTTP handler takes both anew for each accepted request and keeps no figures between requests.
 */
#include "daemon/metrics.h"

#include <set>

#include "daemon/ctl.h"
#include "daemon/daemon.h"

namespace vc::daemon {

namespace {

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string labelValue(const std::string& v) {
  // Working byte by byte is fine for UTF-8, whose multibyte characters hold no byte below 0x80. A
  // value of a"b comes out as a\"b.
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Only label values are escaped. Names, label keys and help texts go out as given, so they must be
// plain text without line feeds.
class Writer {
 public:
  // The HELP and TYPE lines of a family; its samples follow.
  void family(const std::string& name, const char* type, const std::string& help) {
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // With no labels the braces are left out; with labels a and b the line reads name{a="1",b="2"}
  // 3.
  void sample(const std::string& name,
              std::initializer_list<std::pair<const char*, std::string>> labels,
              unsigned long long v) {
    out_ += name;
    if (labels.size() != 0) {
      out_ += "{";
      bool first = true;
      for (const auto& [k, val] : labels) {
        out_ += (first ? "" : ",") + std::string(k) + "=\"" + labelValue(val) + "\"";
        first = false;
      }
      out_ += "}";
    }
    out_ += " " + std::to_string(v) + "\n";
  }
  // Moves the text out, so it is called once, after the last sample.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A kind not counted yet reads as 0, so its series is there before the first event.
unsigned long long count(const std::map<std::string, uint64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// A plain cast would turn -1 into 18446744073709551615, so negative figures become 0.
unsigned long long nonNegative(long long v) {
  return v < 0 ? 0 : static_cast<unsigned long long>(v);
}

}  // namespace

std::string MetricsText(const api::StatusReply& s, const std::map<std::string, uint64_t>& events) {
  Writer w;
  w.family("velcord_build_info", "gauge", "The running version; always 1.");
  w.sample("velcord_build_info", {{"version", s.Version}, {"node", s.Name}}, 1);

  // Every state a loop can be in, so that a state's series exists at 0.
  std::map<std::string, unsigned long long> states = {
      {"starting", 0}, {"connecting", 0}, {"attached", 0}, {"waiting", 0}, {"lost", 0}};
  // A state outside the list above gets its own entry, counted from 0, but that series is gone
  // again once no attachment is in it.
  for (const auto& a : s.Attachments) ++states[a.State];
  w.family("velcord_attachments", "gauge", "Attachments of other nodes' devices, by state.");
  for (const auto& [st, n] : states) w.sample("velcord_attachments", {{"state", st}}, n);
  w.family("velcord_attachment_attempts_total", "counter",
           "Connection attempts of each attachment since it was made.");
  for (const auto& a : s.Attachments)
    w.sample("velcord_attachment_attempts_total", {{"peer", a.Peer}, {"device", a.Device}},
             nonNegative(a.Attempts));
  w.family("velcord_attachment_bytes_total", "counter",
           "Bytes of each attachment's device traffic, in: from the other node, out: to it.");
  for (const auto& a : s.Attachments) {
    w.sample("velcord_attachment_bytes_total",
             {{"peer", a.Peer}, {"device", a.Device}, {"direction", "in"}},
             nonNegative(a.Live.BytesIn));
    w.sample("velcord_attachment_bytes_total",
             {{"peer", a.Peer}, {"device", a.Device}, {"direction", "out"}},
             nonNegative(a.Live.BytesOut));
  }
  w.family("velcord_reconnects_total", "counter",
           "Attached devices whose link was lost, each then reconnected.");
  // This key holds a colon, so the loop over all kinds further down leaves it out.
  w.sample("velcord_reconnects_total", {}, count(events, "attachment:lost"));

  w.family("velcord_sessions", "gauge", "Devices of this node in use by peers now.");
  w.sample("velcord_sessions", {}, s.Sessions.size());
  w.family("velcord_session_bytes_total", "counter",
           "Bytes of each live session's device traffic, in: from the peer, out: to it.");
  for (const auto& x : s.Sessions) {
    w.sample("velcord_session_bytes_total",
             {{"peer", x.Peer}, {"busid", x.BusID}, {"direction", "in"}},
             nonNegative(x.Live.BytesIn));
    w.sample("velcord_session_bytes_total",
             {{"peer", x.Peer}, {"busid", x.BusID}, {"direction", "out"}},
             nonNegative(x.Live.BytesOut));
  }
  w.family("velcord_sessions_started_total", "counter", "Device sessions of peers started.");
  w.sample("velcord_sessions_started_total", {}, count(events, "session-started"));

  w.family("velcord_peers", "gauge", "Paired peers, by whether they answer now.");
  unsigned long long online = 0;
  for (const auto& p : s.PeerStates) online += p.Online ? 1 : 0;
  w.sample("velcord_peers", {{"state", "online"}}, online);
  // Offline is what remains of the paired peers: 5 paired and 2 online give 3. The test keeps the
  // unsigned subtraction from wrapping should more be online than paired.
  w.sample("velcord_peers", {{"state", "offline"}},
           s.Peers.size() > online ? s.Peers.size() - online : 0);

  w.family("velcord_refused_handshakes_total", "counter",
           "Connections refused because their key is not paired.");
  w.sample("velcord_refused_handshakes_total", {}, s.Refused);
  w.family("velcord_blocked_connections_total", "counter",
           "Connections dropped early because their address was blocked.");
  w.sample("velcord_blocked_connections_total", {}, s.Dropped);
  w.family("velcord_blocked_addresses", "gauge", "Address groups blocked now.");
  w.sample("velcord_blocked_addresses", {}, nonNegative(s.Blocked));

  w.family("velcord_pairing_codes_shown_total", "counter", "Pairing codes shown.");
  w.sample("velcord_pairing_codes_shown_total", {}, count(events, "pair-code-shown"));
  w.family("velcord_pairings_total", "counter", "Pairings made, by which side showed the code.");
  w.sample("velcord_pairings_total", {{"code", "here"}}, count(events, "pair-code-used"));
  // Pairings added less those that used a code shown here: 5 and 2 give 3. Capping the second
  // figure at the first gives 0, not a wrapped number, for 1 and 2.
  w.sample("velcord_pairings_total", {{"code", "there"}},
           count(events, "pairing-added") -
               std::min(count(events, "pairing-added"), count(events, "pair-code-used")));

  w.family("velcord_events_total", "counter", "Events published, by kind.");
  for (const auto& [k, n] : events) {
    // Keys with a colon are left out, or they would show up as kinds of their own.
    if (k.find(':') == std::string::npos) w.sample("velcord_events_total", {{"kind", k}}, n);
  }
  return w.take();
}

// The handler holds a reference to the node, which must outlive it.
http::Handler MetricsHandler(Daemon& d) {
  return [&d](const http::Request& r) -> http::Response {
    // The path is tested before the method, so a POST to another path gets 404, not 405.
    if (r.path != "/metrics") return {404, "text/plain; charset=utf-8", "404 page not found\n", {}};
    if (r.method != "GET" && r.method != "HEAD")
      return {405, "text/plain; charset=utf-8", "Method Not Allowed\n", {}};
    // Status and counts are read separately, so an event in between may show in just one of them.
    return {200,
            "text/plain; version=0.0.4; charset=utf-8",
            MetricsText(NodeStatus(d), d.Bus.counts()),
            {}};
  };
}

}  // namespace vc::daemon
