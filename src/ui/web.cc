/*
 * Serves the web page and its JSON API over HTTP or HTTPS and decides which clients get an answer.
 * Serve checks the allow list and listens; ServeOn builds one WebHandler through NewHandler and
 * runs it under http::serve, with a wrap step for TLS connections. A request passes the client
 * address check, then the Host check, then route; a POST to a known path also goes through
 * requestCheck and, where the login is on, mostly a session check. The login routes share auth_,
 * which exists only with the Login option, so route must not reach them without it.
 */
#include "ui/web.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/inet.h"
#include "base/netif.h"
#include "base/text.h"
#include "ui/embed.h"
#include "ui/peer_cred.h"
#include "ui/tlsconf.h"

namespace vc::ui {

namespace {

// 64 KiB, handed to the server as bodyLimit. requestCheck answers a request flagged as larger with
// 400.
constexpr size_t kBodyLimit = 65536;
// The first 12 bytes of an IPv4-mapped IPv6 address.
const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// A request's header (and a new connection's TLS handshake) must arrive
// within this; a kept-alive connection may wait longer for the next one.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
const char* kBanner =
    "change the web page password from the default first (the banner at the top): pairing and "
    "sharing are off until then";
// All that a session may run while the default password is in force:
// everything else changes the node.
const std::set<std::string> kReadOnly = {"GetOverview", "GetLocal", "GetRemote", "Discover"};

// Defines window.native.App for the page: every operation is a POST to
// api/NAME, relative to the page so that a proxy's path prefix still works.
const char* kBridge = R"(<script>
if (!window.native) {
  window.native = { App: new Proxy({}, { get: function (_, m) {
    return function () {
      var args = Array.prototype.slice.call(arguments);
      return fetch("api/" + String(m), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Requested-With": "velcord" },
        body: JSON.stringify(args)
      }).then(function (r) { return r.json(); }).then(function (j) {
        if (j.login === true && window.vcLogin) { window.vcLogin(); return new Promise(function () {}); }
        if (Object.prototype.hasOwnProperty.call(j, "error")) throw j.error;
        return j.result;
      });
    };
  } }) };
}
</script>
)";

http::Response writeJSON(int status, const Json& v) {
  http::Response r;
  r.status = status;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = json::encode(v) + "\n";
  return r;
}

http::Response plain(int status, const std::string& text) {
  http::Response r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

Json errorBody(const std::string& text) {
  return Json{{"error", text}};
}

// The bridge script reads the JSON whatever the status is. On the login field it calls
// window.vcLogin and leaves the page's promise pending, so the caller sees no error.
http::Response needLogin() {
  return writeJSON(401, Json{{"error", "log in first"}, {"login", true}});
}

http::Response tooMany(Duration wait) {
  // The cast cuts off the fraction, so one second is added: a wait of 2.4 seconds is announced as
  // 3, and a client that waits that long is not early.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
  return writeJSON(429, errorBody(strprintf("too many wrong passwords: try again in %lld seconds",
                                            static_cast<long long>(secs))));
}

// A Host header's name in lower case without a trailing dot, and whether
// it is an IP literal; nullopt when it is not a host with an optional port.
struct HostName {
  std::string name;
  bool ip = false;
};
// Examples: "Attic.lan.:8080" gives attic.lan, and "[::1]:443" gives ::1 as an IP literal. An IPv6
// address without brackets fails, since its first colon is taken as the start of the port.
std::optional<HostName> hostOf(const std::string& header) {
  std::string h = asciiLower(trimSpace(header)), port;
  HostName out;
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    if (end == std::string::npos) return std::nullopt;
    out.name = h.substr(1, end - 1);
    std::string rest = h.substr(end + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    // Brackets are for IPv6 alone, so an IPv4 address inside them is refused.
    if (out.name.find(':') == std::string::npos || !parseIP(out.name)) return std::nullopt;
    out.ip = true;
  } else {
    size_t colon = h.find(':');
    out.name = h.substr(0, colon);
    if (colon != std::string::npos) port = h.substr(colon + 1);
    if (out.name.ends_with(".")) out.name.pop_back();
    out.ip = parseIP(out.name).has_value();
  }
  // An empty port passes, because all_of is true for an empty string: "nas:" is read as nas.
  if (out.name.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  return out;
}

// Returns the first vcsession cookie, or an empty string when there is none. The header name is
// matched in any case, the cookie name exactly. Only the first equals sign splits a part, so the
// value may contain more of them.
std::string sessionToken(const http::Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (asciiLower(k) != "cookie") continue;
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t end = v.find(';', pos);
      std::string part =
          trimSpace(v.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      size_t eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == "vcsession") return part.substr(eq + 1);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return {};
}

// A TLS connection opens with a handshake record; anything else on the
// HTTPS port is a browser that was given an http:// address.
constexpr unsigned char kTlsHandshake = 0x16;
// The plain request is read only this far to find its target and Host.
constexpr size_t kPlainHeadLimit = 8192;

// Gives back the bytes read to tell TLS from plain HTTP before the rest.
class PrefixedConn : public Conn {
 public:
  PrefixedConn(ConnPtr inner, std::string head)
      : inner_(std::move(inner)), head_(std::move(head)) {}
  // Hands out the stored bytes alone first, even if the caller has room for more. Going on to the
  // inner connection in the same call could block although there is data to return.
  IoResult read(void* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return {k, {}};
    }
    return inner_->read(buf, n);
  }
  IoResult write(const void* buf, size_t n) override { return inner_->write(buf, n); }
  IoResult writeWithin(const void* buf, size_t n, Duration wait) override {
    return inner_->writeWithin(buf, n, wait);
  }
  Error close() override { return inner_->close(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  NativeSocket fd() const override { return inner_->fd(); }
  // Stored bytes count as readable at once. The socket may have nothing more to deliver, and
  // waiting on it would then run into the limit.
  Error waitReadable(TimePoint limit) override {
    return pos_ < head_.size() ? Error() : inner_->waitReadable(limit);
  }
  void trimRead() override { inner_->trimRead(); }
  void trimWrite() override { inner_->trimWrite(); }

 private:
  ConnPtr inner_;
  std::string head_;
  size_t pos_ = 0;
};

// Where a plain request belongs: the same host and port over https.
// Host is the browser's own (checked for shape); without one, or without
// a port in it, the address the client reached.
std::string httpsLocation(const std::string& head, const std::string& localAddr) {
  std::string target = "/", host;
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  // With fewer than two spaces in the request line there is no target to cut out, and "/" stays.
  if (sp1 != std::string::npos && sp2 > sp1) {
    std::string t = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The target is copied into the Location header, so only visible ASCII is let through: a stray
    // CR or LF would end the header line early. It must also start with a single slash to follow
    // the host as a path.
    bool clean =
        t.starts_with("/") && !t.starts_with("//") &&
        std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
    if (clean) target = t;
  }
  // pos stands on the line break before the header to be read, so each line starts at pos + 2. The
  // loop ends at the first Host header or after the last line.
  for (size_t pos = eol; pos != std::string::npos && pos + 2 < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos || asciiLower(line.substr(0, colon)) != "host") continue;
    host = trimSpace(line.substr(colon + 1));
    break;
  }
  auto local = splitHostPort(localAddr);
  std::string localPort = local ? local->port : "";
  // hostOf checks the shape but not each character of a name, hence the second test: this text
  // goes into the reply's header too.
  if (host.empty() || !hostOf(host) ||
      !std::all_of(host.begin(), host.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; })) {
    if (!local) return {};
    host = local->host.find(':') != std::string::npos ? "[" + local->host + "]" : local->host;
    host += ":" + localPort;
  } else {
    // In a bracketed host only "]:" marks a port, as the address has colons of its own.
    bool hasPort = host.starts_with("[") ? host.find("]:") != std::string::npos
                                         : host.find(':') != std::string::npos;
    if (!hasPort && !localPort.empty()) host += ":" + localPort;
  }
  return "https://" + host + target;
}

// Reads the plain request's head and answers it with the https address.
void redirectPlain(Conn& c, char first) {
  std::string head(1, first);
  char buf[1024];
  while (head.size() < kPlainHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    // The smaller bound keeps the head within the limit: with 8000 bytes held, at most 192 more
    // are read.
    auto r = c.read(buf, std::min(sizeof buf, kPlainHeadLimit - head.size()));
    if (r.err) break;
    head.append(buf, r.n);
  }
  std::string location = httpsLocation(head, c.localAddr());
  if (location.empty()) return;
  std::string body = "This page is served over HTTPS: " + location + "\n";
  std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + location +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.writeAll(reply);
}

// The allow list entry that would let a client in: its IPv4 /24 or IPv6
// /64, the usual size of a home or office network.
std::string allowSuggestion(const IPAddr& ip) {
  // For IPv4 the last byte is cleared, so a client ending in .77 is offered the network ending in
  // .0/24. For IPv6 the lower 8 of the 16 bytes are cleared.
  IPAddr net = ip;
  if (net.family == AF_INET) {
    net.bytes[3] = 0;
    return net.text() + "/24";
  }
  std::memset(net.bytes + 8, 0, 8);
  return net.text() + "/64";
}

// An empty token makes the cookie that logs out: Max-Age=0 tells the browser to delete it.
// Otherwise it lasts 604800 seconds, which is 7 days. Secure is added only under TLS, because
// browsers do not send such a cookie over plain HTTP.
std::string cookie(const std::string& token, bool secure) {
  std::string c = "vcsession=" + token + "; Path=/; ";
  c += token.empty() ? "Max-Age=0; " : "Max-Age=604800; ";
  c += "HttpOnly; ";
  if (secure) c += "Secure; ";
  c += "SameSite=Strict";
  return c;
}

// A password check in progress, counted against the guessing limits from
// Auth::start until it ends.
struct PasswordTry {
  Auth& auth;
  std::string addr;
  PasswordTry(Auth& a, std::string ad) : auth(a), addr(std::move(ad)) {}
  // Pairs one finish with one successful start on every way out of the caller. Create the object
  // only after start has returned no wait; copying is disabled because a copy would call finish
  // twice.
  ~PasswordTry() { auth.finish(addr); }
  PasswordTry(const PasswordTry&) = delete;
  PasswordTry& operator=(const PasswordTry&) = delete;
};

// The Origin header's host (with port) equals Host, or there is no Origin.
bool sameOrigin(const http::Request& req) {
  if (!req.hasHeader("Origin")) return true;
  std::string o = req.header("Origin");
  size_t s = o.find("://");
  if (s == std::string::npos || s == 0) return false;
  std::string rest = o.substr(s + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string::npos) return false;
  return asciiLower(host) == asciiLower(req.header("Host"));
}

}  // namespace

// Suffixes are matched in lower case only. The handler sends nosniff with these files, so browsers
// go by this type: a new kind of script or style file needs a line here, or it will not load.
std::string contentType(const std::string& name) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

namespace {

// The checks every POST passes before its route runs; on success *body
// holds the decoded body (null when it was empty).
std::optional<http::Response> requestCheck(const http::Request& req, bool login, Json* body) {
  // An HTML form cannot set this header, and a script from another origin may send it only after
  // an OPTIONS preflight, which route answers with 405. The bridge script sets it on its calls.
  if (req.header("X-Requested-With") != kRequestMarker)
    return plain(403, "missing X-Requested-With");
  if (login && !sameOrigin(req)) return plain(403, "cross site request refused");
  if (req.bodyTooLarge)
    return writeJSON(400, errorBody("bad request: http: request body too large"));
  *body = nullptr;
  // A blank body is allowed and stays null; each route decides what that means.
  if (!trimSpace(req.body).empty()) {
    auto j = json::decodeFirst(req.body);
    if (!j) return writeJSON(400, errorBody("bad request: " + j.error().text()));
    *body = std::move(*j);
  }
  return std::nullopt;
}

// Reads text fields of an object body.
std::optional<http::Response> fields(
    const Json& body, std::initializer_list<std::pair<const char*, std::string*>> want) {
  // A null body is accepted and leaves the strings as the caller made them, so login goes on with
  // an empty password.
  if (body.is_null()) return std::nullopt;
  if (!body.is_object())
    return writeJSON(400, errorBody("bad request: json: cannot unmarshal " +
                                    std::string(body.type_name()) + " into an object"));
  for (auto& [k, out] : want) {
    if (Error e = json::getString(body, k, *out))
      return writeJSON(400, errorBody("bad request: " + e.text()));
  }
  return std::nullopt;
}

}  // namespace

std::string IPAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

// For IPv4 this is the whole 127 block, for IPv6 the single address ::1. A mapped IPv4 loopback
// address counts too if it came through parseIP, which turns it into IPv4 first.
bool IPAddr::loopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, one, 16) == 0;
}

std::optional<IPAddr> parseIP(const std::string& s) {
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    // A socket that serves both families reports IPv4 clients in mapped form. Reducing them to
    // IPv4 here gives a client one form for the allow list, the loopback test and the login
    // limits.
    if (std::memcmp(a.bytes, kMapped, 12) == 0) {
      IPAddr v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes, a.bytes + 12, 4);
      return v4;
    }
    return a;
  }
  return std::nullopt;
}

// True when there is at least one entry and each is a single IPv4 address in the range below;
// blank entries do not count. The mask 0xfe lets the third byte be 32 or 33: 33 & 0xfe is 32,
// while 34 stays 34. "any" and ranges with a slash make it false.
bool IngressOnly(const std::vector<std::string>& allow) {
  int found = 0;
  for (const auto& raw : allow) {
    std::string e = trimSpace(raw);
    if (e.empty()) continue;
    auto a = parseIP(e);
    if (!a || a->family != AF_INET || e.find('/') != std::string::npos) return false;
    // 172.30.32.0/23
    if (a->bytes[0] != 172 || a->bytes[1] != 30 || (a->bytes[2] & 0xfe) != 32) return false;
    found++;
  }
  return found > 0;
}

// One bad entry fails the whole list, so a typing error is reported instead of quietly narrowing
// access. An empty list is valid and leaves loopback clients only.
Result<AllowList> AllowList::parse(const std::vector<std::string>& entries) {
  AllowList l;
  for (const auto& raw : entries) {
    std::string e = trimSpace(raw);
    if (e.empty()) continue;
    auto bad = [&] {
      return Error::make("--web-allow: " + quote(e) + " is not an address or range");
    };
    if (asciiLower(e) == "any") {
      l.any_ = true;
      continue;
    }
    size_t slash = e.find('/');
    if (slash == std::string::npos) {
      auto a = parseIP(e);
      if (!a) return bad();
      // Kept in the form IPAddr::text writes, which ok() also uses for the lookup, so different
      // spellings of one IPv6 address match.
      l.ips_.insert(a->text());
      continue;
    }
    std::string base = e.substr(0, slash), bits = e.substr(slash + 1);
    IPAddr a;
    a.family = base.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // parseIP would not do here: it shortens a mapped address to 4 bytes, while the prefix length
    // still counts from the start of 16.
    if (inet_pton(a.family, base.c_str(), a.bytes) != 1) return bad();
    int max = a.family == AF_INET ? 32 : 128;
    // The limit of three digits keeps std::stoi from overflowing; a number such as 999 is then
    // refused by the check against max.
    if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
      return bad();
    int n = std::stoi(bits);
    if (n > max) return bad();
    // Clients are judged by their IPv4 form (parseIP), so a range of
    // IPv4-mapped addresses is kept as the IPv4 range it names.
    if (a.family == AF_INET6 && n >= 96 && std::memcmp(a.bytes, kMapped, 12) == 0) {
      // The 4 address bytes move to the front and the 96 prefix bits are taken off, so a mapped
      // /120 becomes an IPv4 /24.
      std::memmove(a.bytes, a.bytes + 12, 4);
      std::memset(a.bytes + 4, 0, 12);
      a.family = AF_INET;
      n -= 96;
    }
    l.nets_.push_back({a, n});
  }
  return l;
}

// Loopback passes whatever the list says; allowedClient takes that back in ingress mode.
bool AllowList::ok(const IPAddr& a) const {
  if (a.loopback() || any_ || ips_.count(a.text())) return true;
  for (const auto& n : nets_) {
    if (n.base.family != a.family) continue;
    // A /23 gives full = 2 and rest = 7: two bytes are compared whole and the third under the mask
    // 0xfe. Both sides are masked, so the base may have host bits set. A /0 compares nothing and
    // matches its whole family.
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(n.base.bytes, a.bytes, full) != 0) continue;
    // Without this test a /128 would read bytes[16], one past the end of the address.
    if (rest) {
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((n.base.bytes[full] & mask) != (a.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

// Prepares what requests need later: the parsed allow list, the finished index page, the login
// state and the accepted host names. A bad allow entry or a missing index.html makes it fail.
Result<std::shared_ptr<WebHandler>> NewHandler(std::shared_ptr<const App> app, const Options& o,
                                               Logger* log, Auth::Now now) {
  auto allow = AllowList::parse(o.Allow);
  if (!allow) return allow.error();
  const auto& files = frontendFiles();
  auto it = files.find("index.html");
  if (it == files.end()) return Error::make("front end: index.html is missing");
  std::string index = it->second;
  std::string bridge = kBridge;
  if (o.Login)
    bridge += "<link rel=\"stylesheet\" href=\"web.css\">\n<script src=\"web.js\"></script>\n";
  // The bridge goes in before app.js, so that window.native is defined when that script runs. If
  // the tag is not found, the page is served without the bridge.
  size_t at = index.find("<script src=\"app.js\">");
  if (at != std::string::npos) index.insert(at, bridge);
  std::shared_ptr<WebHandler> h(new WebHandler());
  h->app_ = std::move(app);
  h->opts_ = o;
  h->log_ = log;
  h->allow_ = std::move(*allow);
  h->index_ = std::move(index);
  if (o.Login)
    h->auth_ = now ? std::make_unique<Auth>(o.Dir, std::move(now)) : std::make_unique<Auth>(o.Dir);
  // Ingress mode needs both the login off and an allow list that IngressOnly accepts. It makes
  // allowedClient refuse loopback and hostAllowed accept any Host.
  h->ingress_ = !o.Login && IngressOnly(o.Allow);
  std::vector<std::string> names = certDNSNames("", hostName());
  names.insert(names.end(), o.HostNames.begin(), o.HostNames.end());
  for (std::string n : names) {
    // Names are brought to the form hostOf returns, lower case without a trailing dot; otherwise
    // the lookup in hostAllowed would miss them.
    n = asciiLower(n);
    if (n.ends_with(".")) n.pop_back();
    if (!n.empty()) h->hostNames_.insert(n);
  }
  return h;
}

// Returns the client's address without its port, in the one form that the login limits are counted
// under, or nullopt when it is refused. An address that cannot be parsed is refused. It runs when
// a connection is accepted and again for each request.
std::optional<std::string> WebHandler::allowedClient(const std::string& remoteAddr) const {
  auto hp = splitHostPort(remoteAddr);
  std::optional<IPAddr> ip;
  if (hp) ip = parseIP(hp->host);
  if (!ip || !allow_.ok(*ip)) return std::nullopt;
  // Without a login of its own, a loopback client would control the node
  // without being allowed to use its control socket.
  if (ingress_ && ip->loopback()) return std::nullopt;
  return ip->text();
}

// A name that is not the node's own is refused, so that a foreign site whose name resolves to this
// machine cannot use the browser to reach the API. IP literals pass, as they involve no name
// lookup. The certificate is asked last, and only if CertHasName is set.
bool WebHandler::hostAllowed(const http::Request& req) const {
  if (ingress_) return true;
  auto h = hostOf(req.header("Host"));
  if (!h) return false;
  return h->ip || hostNames_.count(h->name) || (opts_.CertHasName && opts_.CertHasName(h->name));
}

// An error counts as no: when the owner of the client cannot be found, the default password is not
// accepted. The reason appears only in the debug log.
bool WebHandler::mayUseDefault(const http::Request& req) const {
  auto ok = LocalClientMayControl(req.localAddr, req.remoteAddr);
  if (!ok && log_)
    log_->debug("web interface: owner of the client not known",
                {{"from", req.remoteAddr}, {"err", ok.error()}});
  return ok && *ok;
}

http::Response WebHandler::refusedPage(const std::string& remoteAddr) {
  auto hp = splitHostPort(remoteAddr);
  std::optional<IPAddr> ip;
  if (hp) ip = parseIP(hp->host);
  http::Response r;
  r.status = 403;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  // Without a readable address there is no allow entry to suggest, so the answer is a bare line of
  // text and nothing is logged.
  if (!ip) {
    r.contentType = "text/plain; charset=utf-8";
    r.body = "forbidden\n";
    return r;
  }
  // Only addresses and option names go into the page: nothing the client sent.
  std::string addr = ip->text(), hint;
  if (ingress_) {
    hint = "<p>This node's page is served only through Home Assistant's ingress.</p>\n";
  } else {
    std::string option = "--web-allow " + allowSuggestion(*ip);
    hint =
        "<p>To use it from here, add this address or its network to the node's allow list: "
        "start the daemon with <code>" +
        option + "</code> (or <code>--web-allow " + addr +
        "</code> for this machine alone; several entries are separated by commas).</p>\n";
    refusedLog(addr, option);
  }
  r.body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>velcord: not allowed from " +
      addr +
      "</title></head><body>\n"
      "<h1>Not allowed from " +
      addr +
      "</h1>\n"
      "<p>This velcord node does not serve its web page to " +
      addr + ".</p>\n" + hint + "</body></html>\n";
  return r;
}

// Writes at most one warning per kRefusedLogEvery, counted over all addresses together. If five
// clients are refused in one interval, the first is logged and four are counted; the next warning
// after it carries refused_since_last 4.
void WebHandler::refusedLog(const std::string& addr, const std::string& option) {
  if (!log_) return;
  int missed = 0;
  {
    // The lock covers the time and the counter only and is released before the log is written, so
    // a slow log does not hold up other refusals.
    std::lock_guard lk(refusedMu_);
    TimePoint t = Clock::now();
    if (loggedRefusal_ && t - *loggedRefusal_ < kRefusedLogEvery) {
      ++refusedMissed_;
      return;
    }
    loggedRefusal_ = t;
    missed = std::exchange(refusedMissed_, 0);
  }
  if (missed == 0)
    log_->warn("web interface: refused a client the allow list does not name",
               {{"from", addr}, {"allow_with", option}});
  else
    log_->warn("web interface: refused a client the allow list does not name",
               {{"from", addr}, {"allow_with", option}, {"refused_since_last", missed}});
}

http::Response WebHandler::operator()(const http::Request& req) {
  // The address comes first, so a refused client gets the 403 page whatever Host or path it asked
  // for. That page skips the headers added below, while the 421 answer receives them.
  auto client = allowedClient(req.remoteAddr);
  if (!client) return refusedPage(req.remoteAddr);
  http::Response r =
      hostAllowed(req) ? route(req, *client) : plain(421, "misdirected request: unknown host");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (opts_.Login) {
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
  }
  // Sent under TLS only; 31536000 seconds is 365 days, for which the browser will use https for
  // this host.
  if (opts_.TLS) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return r;
}

http::Response WebHandler::route(const http::Request& req, const std::string& client) {
  const std::string& p = req.path;
  if (req.method == "POST") {
    // The method is one path segment, never empty.
    if (p.rfind("/api/", 0) == 0 && p.size() > 5 && p.find('/', 5) == std::string::npos)
      return api(req, p.substr(5));
    // "/api/" alone and "/api/a/b" fail the test above and end here or at the 405. The login
    // routes depend on this check because auth_ is null without the option.
    if (opts_.Login) {
      if (p == "/auth/login") return login(req, client);
      if (p == "/auth/logout") return logout(req);
      if (p == "/auth/password") return password(req, client);
    }
    return plain(405, "method not allowed");
  }
  if (req.method != "GET" && req.method != "HEAD") return plain(405, "method not allowed");
  if (opts_.Login && p == "/auth/state") return state(req);
  return file(p);
}

// Paths are looked up in the table of embedded files and never on disk. The index is answered from
// index_ because the table's copy lacks the bridge script.
http::Response WebHandler::file(const std::string& path) {
  if (path == "/" || path == "/index.html") {
    http::Response r;
    r.contentType = "text/html; charset=utf-8";
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = index_;
    return r;
  }
  const auto& files = frontendFiles();
  // The empty path is tested before substr(1), which would throw on it.
  auto it = path.empty() ? files.end() : files.find(path.substr(1));
  if (path.empty() || path[0] != '/' || it == files.end()) return plain(404, "404 page not found");
  http::Response r;
  r.contentType = contentType(it->first);
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = it->second;
  return r;
}

// The body is the JSON array of arguments that the bridge sends; an empty body means no arguments.
// Failures of the operation itself come back with status 200 and an error field, which the bridge
// throws to the page.
http::Response WebHandler::api(const http::Request& req, const std::string& method) {
  Json body;
  if (auto refused = requestCheck(req, opts_.Login, &body)) return *refused;
  std::vector<Json> args;
  if (!body.is_null()) {
    if (!body.is_array())
      return writeJSON(400, errorBody("bad request: json: cannot unmarshal " +
                                      std::string(body.type_name()) + " into a list"));
    for (auto& a : body) args.push_back(a);
  }
  if (opts_.Login) {
    // The session is checked before the method name is looked at, so a caller without one gets the
    // same answer for each name. Unknown names go past the default password lock and are left to
    // Call.
    if (!auth_->valid(sessionToken(req))) return needLogin();
    if (App::Known(method) && !kReadOnly.count(method) && auth_->isDefault())
      return writeJSON(200, errorBody(kBanner));
  }
  auto r = app_->Call(method, args);
  if (!r) return writeJSON(200, errorBody(r.error().text()));
  return writeJSON(200, Json{{"result", *r}});
}

http::Response WebHandler::login(const http::Request& req, const std::string& client) {
  Json body;
  if (auto refused = requestCheck(req, true, &body)) return *refused;
  std::string pw;
  if (auto bad = fields(body, {{"password", &pw}})) return *bad;
  // start comes before the password is looked at, so that guesses sent in parallel count against
  // each other. A returned wait ends the request here, without a finish.
  if (Duration wait = auth_->start(client); wait > Duration::zero()) return tooMany(wait);
  PasswordTry counted{*auth_, client};
  bool byDefault = false;
  const bool right = auth_->check(pw, &byDefault);
  // The answer is the same as for a wrong password, so that it tells an
  // outsider nothing.
  const bool refusedDefault = right && byDefault && !mayUseDefault(req);
  if (right && !refusedDefault) {
    auth_->succeeded(client);
    auto token = auth_->login();
    if (!token) return writeJSON(500, errorBody(token.error().text()));
    http::Response r = writeJSON(200, Json{{"result", {{"defaultPassword", auth_->isDefault()}}}});
    r.headers.emplace_back("Set-Cookie", cookie(*token, opts_.TLS));
    return r;
  }
  // A refused default password is also counted as a failed try, like a wrong one. The difference
  // shows only in the second log line.
  auth_->failed(client);
  if (log_) {
    log_->warn("web interface: wrong password", {{"from", client}});
    if (refusedDefault)
      log_->warn(
          "web interface: default password refused: only users allowed to use velcord's control "
          "socket may use it, on this machine",
          {{"from", client}});
  }
  return writeJSON(401, errorBody("wrong password"));
}

http::Response WebHandler::logout(const http::Request& req) {
  Json body;
  if (auto refused = requestCheck(req, true, &body)) return *refused;
  if (!body.is_null() && !body.is_object())
    return writeJSON(400, errorBody("bad request: json: cannot unmarshal " +
                                    std::string(body.type_name()) + " into an object"));
  // No valid session is asked for: whatever token came is ended, and the browser's cookie is
  // deleted in any case.
  auth_->logout(sessionToken(req));
  http::Response r = writeJSON(200, Json{{"result", nullptr}});
  r.headers.emplace_back("Set-Cookie", cookie("", opts_.TLS));
  return r;
}

// Needs a session and the current password. The session is checked before start, so requests
// without one do not use up the client's tries. Passwords that are refused come back with status
// 200 and an error for the page to show.
http::Response WebHandler::password(const http::Request& req, const std::string& client) {
  Json body;
  if (auto refused = requestCheck(req, true, &body)) return *refused;
  std::string oldPw, newPw;
  if (auto bad = fields(body, {{"old", &oldPw}, {"new", &newPw}})) return *bad;
  if (!auth_->valid(sessionToken(req))) return needLogin();
  if (Duration wait = auth_->start(client); wait > Duration::zero()) return tooMany(wait);
  PasswordTry counted{*auth_, client};
  if (!auth_->check(oldPw)) {
    auth_->failed(client);
    return writeJSON(200, errorBody("the current password is wrong"));
  }
  if (newPw == kDefaultPassword)
    return writeJSON(200, errorBody("choose a password other than the default"));
  if (Error e = SetPassword(opts_.Dir, newPw)) return writeJSON(200, errorBody(e.text()));
  // Ends the existing sessions, the caller's included, once the new password is stored. The caller
  // then gets a fresh token; if that fails, the change still stands and the user has to log in
  // again.
  auth_->endAll();
  http::Response r = writeJSON(200, Json{{"result", nullptr}});
  if (auto token = auth_->login()) r.headers.emplace_back("Set-Cookie", cookie(*token, opts_.TLS));
  if (log_) log_->info("web interface: password changed", {{"from", client}});
  return r;
}

// Answers without a session, so that the page can find out whether to ask for a password. Whether
// the default is still in force is told only to someone logged in.
http::Response WebHandler::state(const http::Request& req) {
  bool in = auth_->valid(sessionToken(req));
  Json j = Json{{"login", true}, {"loggedIn", in}, {"https", opts_.TLS}};
  if (in) j["defaultPassword"] = auth_->isDefault();
  return writeJSON(200, j);
}

// Completes the options, builds the handler and runs the server. With tls set it also adds the
// wrap step that does the handshake; without it, connections go to the server as they are. log is
// used by pointer throughout, so it must outlive the server.
Error ServeOn(const Context& ctx, Listener& ln, std::optional<TlsConfig> tls,
              std::shared_ptr<const App> app, Logger& log, const Options& given) {
  Options o = given;
  o.TLS = tls.has_value();
  // A CertHasName given by the caller is kept. Otherwise hostAllowed accepts the names in the
  // certificate, where a whole label may be a wildcard but a part may not: "*.lan" counts,
  // "n*.lan" does not.
  if (tls && !o.CertHasName) {
    auto checker = [](X509* x, const std::string& name) {
      return x && X509_check_host(x, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                  nullptr) == 1;
    };
    if (tls->certFor) {
      auto certFor = tls->certFor;
      o.CertHasName = [certFor, checker](const std::string& name) {
        // The certificate is fetched anew for each check, so the names of a reloaded file apply
        // without a restart.
        auto ck = certFor();
        return ck && checker(ck->cert.get(), name);
      };
    } else {
      X509Ptr cert = tls->cert;
      o.CertHasName = [cert, checker](const std::string& name) {
        return checker(cert.get(), name);
      };
    }
  }
  auto h = NewHandler(std::move(app), o, &log);
  if (!h) return h.error();
  std::shared_ptr<WebHandler> handler = *h;
  http::ServerOptions so;
  so.readHeaderTimeout = kReadHeaderTimeout;
  so.idleTimeout = kIdleTimeout;
  so.bodyLimit = kBodyLimit;
  so.shutdownGrace = std::chrono::seconds(3);
  // A browser opens about six connections; slow or stuck ones beyond this
  // from one address are someone keeping the page from its owner.
  so.maxPendingPerClient = 8;
  so.log = &log;
  // Known at accept time, so that refused clients cannot take the places
  // of allowed ones.
  so.refused = [handler](const std::string& remote) {
    return !handler->allowedClient(remote).has_value();
  };
  if (tls) {
    tls->server = true;
    auto tctx = TlsContext::make(*tls);
    if (!tctx) return tctx.error();
    std::shared_ptr<TlsContext> shared = *tctx;
    Logger* lp = &log;
    // Turns an accepted connection into a TLS one, or returns an error for it. Its first byte
    // decides: a handshake record goes on to TLS, a capital letter is answered with a redirect,
    // and anything else is closed without a reply.
    so.wrap = [shared, lp](ConnPtr raw, const Context& c) -> Result<ConnPtr> {
      // One limit of 10 seconds covers the first byte, the redirect and the handshake together, so
      // a silent client does not hold its place for long.
      raw->setDeadline(Clock::now() + kReadHeaderTimeout);
      std::string remote = raw->remoteAddr();
      char first = 0;
      if (auto r = raw->read(&first, 1); r.err) return r.err;
      if (static_cast<unsigned char>(first) != kTlsHandshake) {
        // A method's first letter: a browser given http:// for this port.
        if (first >= 'A' && first <= 'Z') {
          redirectPlain(*raw, first);
          lp->debug("web interface: plain HTTP on the HTTPS port, redirected",
                    {{"remote", remote}});
        }
        raw->close();
        return Error::make("not TLS");
      }
      // The byte read above belongs to the handshake record, so PrefixedConn feeds it back;
      // without it the handshake would fail.
      auto t = std::make_unique<TlsConn>(
          std::make_unique<PrefixedConn>(std::move(raw), std::string(1, first)), shared);
      if (Error e = t->handshake(c)) {
        lp->debug("http: TLS handshake error", {{"remote", remote}, {"err", e}});
        t->hardClose();
        return e;
      }
      // Lifts the handshake's limit; if it stayed, the connection would be cut 10 seconds after it
      // was opened.
      t->setDeadline({});
      return ConnPtr(std::move(t));
    };
  }
  std::string allowText;
  for (const auto& a : o.Allow) allowText += (allowText.empty() ? "" : ",") + a;
  log.info("web interface", {{"url", std::string(tls ? "https" : "http") + "://" + ln.addr() + "/"},
                             {"allow", allowText},
                             {"login", o.Login}});
  return http::serve(
      ctx, ln, [handler](const http::Request& r) { return (*handler)(r); }, so);
}

Error Serve(const Context& ctx, const std::string& addr, std::optional<TlsConfig> tls,
            std::shared_ptr<const App> app, Logger& log, const std::vector<std::string>& allow,
            bool login, const std::string& dir, const std::vector<std::string>& hostNames) {
  // The values are given by position and must follow the order of the fields in Options. The last
  // one, CertHasName, stays unset, so ServeOn fills it in under TLS.
  Options o{allow, login, dir, tls.has_value(), hostNames, {}};
  // A bad allow entry is reported before anything listens.
  if (auto a = AllowList::parse(allow); !a) return a.error();
  auto ln = listenTcp(addr);
  if (!ln) return Error::wrap("listen " + addr, ln.error());
  return ServeOn(ctx, **ln, std::move(tls), std::move(app), log, o);
}

}  // namespace vc::ui
