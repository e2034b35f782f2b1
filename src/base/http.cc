#include "base/http.h"

#include <cstdio>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"

namespace vc::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

const Error ErrNetwork = Error::make("network failure");

namespace {

// Beast's synchronous stream concept over a Conn.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}
  using executor_type = boost::asio::any_io_executor;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = c_.read(b.data(), b.size());
      if (r.err) {
        last = r.err;
        ec = r.err.is(ErrEOF) ? beast::error_code(boost::asio::error::eof)
                              : beast::error_code(boost::asio::error::connection_reset);
        return 0;
      }
      return r.n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      IoResult r = c_.write(b.data(), b.size());
      total += r.n;
      if (r.err) {
        last = r.err;
        ec = beast::error_code(boost::asio::error::broken_pipe);
        return total;
      }
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  Error last;

 private:
  Conn& c_;
};

std::string statusText(int status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

void parseTarget(Request& r) {
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q == std::string::npos) return;
  std::string qs = r.target.substr(q + 1);
  size_t start = 0;
  while (start <= qs.size()) {
    size_t amp = qs.find('&', start);
    std::string kv = qs.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      std::string k = queryUnescape(kv.substr(0, eq));
      std::string v = eq == std::string::npos ? "" : queryUnescape(kv.substr(eq + 1));
      r.query.emplace(k, v);  // the first value of a key wins
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
}

constexpr size_t kHeaderLimit = 64 * 1024;
// Bytes read but not yet parsed. The parser limits a header and a body,
// not the lines of a chunked body (sizes, extensions, trailers); without
// this a client could fill memory with one such line.
constexpr size_t kUnparsedLimit = 2 * kHeaderLimit;

// Closing with unread input would reset the connection and could take our
// reply with it; read some of the rest first.
void drainBriefly(Conn& c) {
  c.setReadDeadline(Clock::now() + std::chrono::seconds(1));
  char sink[16384];
  for (size_t n = 0; n < (16u << 20);) {
    IoResult r = c.read(sink, sizeof sink);
    if (r.err) break;
    n += r.n;
  }
}

// A short text reply that ends the connection, as HTTP servers send when
// they cannot serve a request.
void writeStatus(Conn& c, int status, const std::string& body, Duration limit) {
  ConnStream s(c);
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.body() = body;
  out.keep_alive(false);
  out.prepare_payload();
  c.setWriteDeadline(Clock::now() + limit);
  beast::error_code ec;
  bhttp::write(s, out, ec);
}

// The reply to a request that could not be read: 0 when the transport
// failed or ended (nobody to answer), else 400 or 431.
int readFailureStatus(const ConnStream& s, beast::error_code ec) {
  if (s.last || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

// Framing that a proxy in front of us may read differently, so that bytes
// we took for a body (or for the next request) are something else to it.
struct Refusal {
  int status = 0;  // 0: the header is safe to serve
  const char* why = "";
};
Refusal unsafeFraming(const bhttp::request_parser<bhttp::string_body>::value_type& m) {
  int hosts = 0;
  bool hasCoding = false;
  std::vector<std::string> codings;
  for (const auto& f : m) {
    if (beast::iequals(f.name_string(), "host")) {
      hosts++;
    } else if (beast::iequals(f.name_string(), "transfer-encoding")) {
      hasCoding = true;
      for (auto c : bhttp::token_list(f.value())) codings.push_back(asciiLower(std::string(c)));
    }
  }
  if (hosts > 1) return {400, "more than one Host"};
  if (hosts == 0 && m.version() >= 11) return {400, "no Host"};
  if (!hasCoding) return {};
  // Without chunked last the body has no end we could find; HTTP/1.0 has
  // no transfer codings at all.
  if (m.version() < 11) return {400, "Transfer-Encoding in HTTP/1.0"};
  if (codings.empty() || codings.back() != "chunked")
    return {400, "Transfer-Encoding without chunked last"};
  for (size_t i = 0; i + 1 < codings.size(); i++)
    if (codings[i] == "chunked") return {400, "chunked more than once"};
  if (codings.size() > 1) return {501, "unsupported transfer coding"};
  return {};
}

// The sender of requests on c, for audit lines.
std::string senderOf(Conn& c) {
  std::string who = peerCredentials(c);
  return who.empty() ? c.remoteAddr() : who;
}

// Bytes from the client wait on c that its task has not looked at yet.
bool sentSomething(const Conn& c) {
  return inputWaiting(c);
}

// Connections are known by the one accepted (the key); requests are read
// from the one the wrap made of it. Closing a key needs no network I/O, so
// it is done under the lock.
class Server {
 public:
  Server(const Handler& h, const ServerOptions& o) : handler_(h), opts_(o) {}

  void serveConn(Conn& c, Conn* key, bool refused, const Context& serverCtx) {
    ConnStream s(c);
    beast::flat_buffer buf(kUnparsedLimit);
    const std::string from = senderOf(c);
    auto reject = [&](int status, const std::string& why) {
      debug("http: bad request", {{"remote", c.remoteAddr()}, {"status", status}, {"err", why}});
      writeStatus(c, status, std::to_string(status) + " " + statusText(status),
                  opts_.readHeaderTimeout);
      drainBriefly(c);
    };
    auto fail = [&](beast::error_code ec) {
      if (int status = readFailureStatus(s, ec)) reject(status, ec.message());
    };
    TimePoint headerBy = Clock::now() + opts_.readHeaderTimeout;
    for (bool first = true;; first = false) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(opts_.bodyLimit);
      parser.header_limit(kHeaderLimit);
      s.last = {};
      // A pipelined request is already here; otherwise wait for one as an
      // idle connection, which may make room for others.
      TimePoint idleUntil = first ? headerBy : Clock::now() + opts_.idleTimeout;
      if (buf.size() == 0 && !waitIdle(key, c, idleUntil)) return;
      if (!first) headerBy = Clock::now() + opts_.readHeaderTimeout;
      c.setReadDeadline(headerBy);
      beast::error_code ec;
      bhttp::read_header(s, buf, parser, ec);
      if (stopping()) return;
      // A declared length over the limit shows up with the header.
      bool tooLarge = ec == bhttp::error::body_limit;
      if (ec && !tooLarge) return fail(ec);
      if (Refusal r = unsafeFraming(parser.get()); r.status) return reject(r.status, r.why);
      c.setReadDeadline(Clock::now() + opts_.readBodyTimeout);
      Request req;
      req.ctx = serverCtx.child();
      req.from = from;
      if (!tooLarge) bhttp::read(s, buf, parser, ec);
      c.setReadDeadline({});
      if (tooLarge || ec == bhttp::error::body_limit) {
        req.bodyTooLarge = true;
      } else if (ec) {
        return fail(ec);
      }
      // Closed to make room meanwhile: nothing of it runs.
      if (!requestRead(key)) return;
      auto& m = parser.get();
      req.method = std::string(m.method_string());
      req.target = std::string(m.target());
      req.body = m.body();
      for (const auto& f : m) req.headers.emplace_back(f.name_string(), f.value());
      req.remoteAddr = c.remoteAddr();
      req.localAddr = c.localAddr();
      parseTarget(req);
      Response resp;
      {
        HangupWatch watch(c, req.ctx);
        if (opts_.stream) {
          if (Stream st = opts_.stream(req); st.body) return streamReply(c, req, st, m.version());
        }
        resp = handler_(req);
      }
      req.ctx.cancel();
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), m.version()};
      out.set(bhttp::field::content_type, resp.contentType);
      for (const auto& [k, v] : resp.headers) out.insert(k, v);
      out.body() = std::move(resp.body);
      bool keep = m.keep_alive() && !req.bodyTooLarge && !refused && !stopping();
      out.keep_alive(keep);
      out.prepare_payload();
      c.setWriteDeadline(Clock::now() + opts_.writeTimeout);
      if (m.method() == bhttp::verb::head) {
        // The header a GET would get, Content-Length included; no body.
        bhttp::response_serializer<bhttp::string_body> sr{out};
        bhttp::write_header(s, sr, ec);
      } else {
        bhttp::write(s, out, ec);
      }
      if (ec) {
        debug("http: reply not written",
              {{"remote", c.remoteAddr()}, {"err", s.last ? s.last.text() : ec.message()}});
        return;
      }
      c.setWriteDeadline({});
      if (req.bodyTooLarge) drainBriefly(c);
      if (!keep) return;
    }
  }

  // A chunked reply written as the stream's body produces it.
  void streamReply(Conn& c, const Request& req, const Stream& st, unsigned version) {
    ConnStream s(c);
    bhttp::response<bhttp::empty_body> out{bhttp::status::ok, version};
    out.set(bhttp::field::content_type, st.contentType);
    out.set(bhttp::field::cache_control, "no-store");
    out.keep_alive(false);
    out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    beast::error_code ec;
    c.setWriteDeadline(Clock::now() + opts_.writeTimeout);
    bhttp::write_header(s, sr, ec);
    auto put = [&](std::string_view data) {
      c.setWriteDeadline(Clock::now() + opts_.writeTimeout);
      for (size_t done = 0; done < data.size();) {
        IoResult r = c.write(data.data() + done, data.size() - done);
        if (r.err) return false;
        done += r.n;
      }
      return true;
    };
    bool ok = !ec;
    auto send = [&](std::string_view chunk) {
      if (!ok || chunk.empty()) return ok;
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      ok = put(size) && put(chunk) && put("\r\n");
      return ok;
    };
    // Run even when the header could not be written, already cancelled, so
    // that what the body holds is given back.
    if (!ok) req.ctx.cancel();
    st.body(req.ctx, send);
    req.ctx.cancel();
    if (ok) put("0\r\n\r\n");
  }

  // Waits, at most until limit, for c to have something to read, counted
  // as idle meanwhile; false when the connection is to end (nothing came,
  // it was closed to make room, or the server stops).
  bool waitIdle(Conn* key, Conn& c, TimePoint limit) {
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(key);
      if (it == conns_.end() || stopping_) return false;
      if (!it->second.idle) it->second.idleSince = Clock::now();
      it->second.idle = true;
    }
    Error e = c.waitReadable(limit);
    std::lock_guard lk(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || stopping_) return false;
    Slot& s = it->second;
    s.idle = false;
    if (!e && s.served) {
      s.reading = true;
      s.pendingSince = Clock::now();
    }
    return !e;
  }

  // The connection's request has arrived whole; false when it was closed
  // to make room meanwhile.
  bool requestRead(Conn* key) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return false;
    it->second.served = true;
    it->second.reading = false;
    return true;
  }

  // False when there is no place for c, even after closing an idle one
  // (or a pending one, with maxPendingPerClient).
  bool add(Conn* c, bool refused) {
    std::lock_guard lk(mu_);
    const TimePoint now = Clock::now();
    Slot slot;
    slot.refused = refused;
    slot.idleSince = slot.pendingSince = now;
    if (opts_.maxPendingPerClient > 0) {
      auto hp = splitHostPort(c->remoteAddr());
      slot.client = hp ? hp->host : c->remoteAddr();
      int pending = 0;
      for (const auto& [k, s] : conns_) pending += s.pending() && s.client == slot.client;
      if (pending >= opts_.maxPendingPerClient) closeOldestPendingLocked(&slot.client, false);
    }
    auto full = [&] {
      return static_cast<int>(conns_.size()) >= opts_.maxConns ||
             (refused && refused_ >= opts_.maxRefused);
    };
    // A refused client only ever takes the place of another refused one.
    if (full()) closeIdlestLocked(refused);
    if (full() && opts_.maxPendingPerClient > 0) closeOldestPendingLocked(nullptr, refused);
    if (full()) return false;
    conns_[c] = std::move(slot);
    if (refused) refused_++;
    return true;
  }
  void remove(Conn* c) {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(c); it != conns_.end()) eraseLocked(it);
  }
  bool stopping() {
    std::lock_guard lk(mu_);
    return stopping_;
  }
  void beginStop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [c, slot] : conns_)
      if (slot.idle) c->close();
  }
  void closeAll() {
    std::lock_guard lk(mu_);
    for (auto& [c, slot] : conns_) c->close();
  }
  bool empty() {
    std::lock_guard lk(mu_);
    return conns_.empty();
  }
  void debug(std::string_view msg, std::initializer_list<Attr> attrs) {
    if (opts_.log) opts_.log->debug(msg, attrs);
  }

 private:
  struct Slot {
    bool refused = false;
    // Waiting for a request (or, new, for its first byte): closing it
    // loses nothing that was sent.
    bool idle = true;
    TimePoint idleSince;
    // A request of it has been read whole; reading: a later one has begun
    // to arrive and has not yet arrived whole.
    bool served = false, reading = false;
    TimePoint pendingSince;  // accepted, or began its current request
    std::string client;      // the host part, with maxPendingPerClient only
    bool pending() const { return !served || reading; }
  };

  // Of one client (any with none), and only refused ones when asked.
  void closeOldestPendingLocked(const std::string* client, bool onlyRefused) {
    auto pick = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Slot& s = it->second;
      if (!s.pending() || (client && s.client != *client) || (onlyRefused && !s.refused)) continue;
      if (pick == conns_.end() || s.pendingSince < pick->second.pendingSince) pick = it;
    }
    if (pick == conns_.end()) return;
    pick->first->close();
    eraseLocked(pick);
  }

  void closeIdlestLocked(bool onlyRefused) {
    auto pick = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Slot& s = it->second;
      if (!s.idle || (onlyRefused && !s.refused) || sentSomething(*it->first)) continue;
      if (pick == conns_.end() || s.idleSince < pick->second.idleSince) pick = it;
    }
    if (pick == conns_.end()) return;
    pick->first->close();
    eraseLocked(pick);
  }
  void eraseLocked(std::map<Conn*, Slot>::iterator it) {
    if (it->second.refused) refused_--;
    conns_.erase(it);
  }

  const Handler& handler_;
  ServerOptions opts_;
  std::mutex mu_;
  std::map<Conn*, Slot> conns_;
  int refused_ = 0;
  bool stopping_ = false;
};

}  // namespace

Error serve(const Context& ctx, Listener& ln, const Handler& handler, ServerOptions opts) {
  Server srv(handler, opts);
  WaitGroup wg;
  // Not ctx's child: requests in progress keep going through the grace
  // period after ctx fires (a pairing half done on the other node, say).
  Context serverCtx = Context::background().child();
  AfterCancel stop = ctx.afterCancel([&ln] { ln.close(); });
  Error result;
  for (;;) {
    auto c = ln.accept();
    if (!c) {
      if (!ctx.done()) result = c.error();
      break;
    }
    std::shared_ptr<Conn> conn = std::move(*c);
    const bool refused = opts.refused && opts.refused(conn->remoteAddr());
    // Turning away costs one short write, never a wait on the client. A
    // refused client learns nothing, and a TLS client could not read a
    // plain-text reply.
    auto turnAway = [&] {
      srv.debug("http: too many connections", {{"remote", conn->remoteAddr()}});
      if (!refused && !opts.wrap)
        writeStatus(*conn, 503, "too many connections\n", std::chrono::milliseconds(100));
      conn->close();
    };
    if (!srv.add(conn.get(), refused)) {
      turnAway();
      continue;
    }
    Error e = wg.spawn([&srv, &serverCtx, &opts, conn, refused] {
      std::shared_ptr<Conn> served = conn;
      if (opts.wrap) {
        served = nullptr;
        if (srv.waitIdle(conn.get(), *conn, Clock::now() + opts.readHeaderTimeout)) {
          auto w = opts.wrap(std::make_unique<SharedConn>(conn), serverCtx);
          if (w) served = std::move(*w);
        }
      }
      if (served) {
        srv.serveConn(*served, conn.get(), refused, serverCtx);
        served->close();
      }
      srv.remove(conn.get());
      conn->close();
    });
    if (e) {
      srv.remove(conn.get());
      turnAway();
    }
  }
  stop.stop();
  srv.beginStop();
  // Requests in progress get the grace period, then their connections close.
  TimePoint until = Clock::now() + opts.shutdownGrace;
  while (!srv.empty() && Clock::now() < until) {
    serverCtx.waitFor(std::chrono::milliseconds(10));
  }
  serverCtx.cancel();
  srv.closeAll();
  wg.wait();
  return result;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return true;
  return false;
}

Result<ClientResponse> roundTrip(const std::function<Result<ConnPtr>()>& dial,
                                 const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& contentType,
                                 TimePoint deadline, size_t bodyLimit) {
  auto c = dial();
  if (!c) return Error::withCause(c.error().text(), ErrNetwork);
  Conn& conn = **c;
  conn.setDeadline(deadline);
  ConnStream s(conn);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "velcord");
  req.set(bhttp::field::user_agent, "velcord");
  if (!body.empty() || method == "POST") {
    req.set(bhttp::field::content_type, contentType);
    req.body() = body;
  }
  req.keep_alive(false);
  req.prepare_payload();
  auto fail = [&](const std::string& op, beast::error_code ec) -> Error {
    if (s.last.is(ErrTimeout)) return Error::make("control request timed out");
    // The transport's own errors mostly name the operation already.
    std::string why = s.last ? s.last.text() : ec.message();
    if (why.rfind(op + ": ", 0) != 0) why = op + ": " + why;
    return Error::withCause(why, ErrNetwork);
  };
  beast::error_code ec;
  bhttp::write(s, req, ec);
  Error unsent;
  if (ec) {
    // A server that refuses a request may answer and close before reading
    // all of it; its reply says more than the failed write.
    unsent = fail("write", ec);
    if (s.last.is(ErrTimeout)) return unsent;
    s.last = {};
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(bodyLimit);
  ec = {};
  bhttp::read(s, buf, parser, ec);
  if (ec && unsent) return unsent;
  if (ec == bhttp::error::body_limit) return Error::make("reply body too large");
  if (ec) return fail("read", ec);
  auto& m = parser.get();
  ClientResponse r;
  r.status = static_cast<int>(m.result_int());
  std::string reason(m.reason());
  if (reason.empty()) reason = statusText(r.status);
  r.statusLine = std::to_string(r.status) + " " + reason;
  r.body = m.body();
  return r;
}

Result<ClientResponse> getStream(const std::function<Result<ConnPtr>()>& dial,
                                 const std::string& target, TimePoint headerBy, size_t errLimit,
                                 const std::function<bool(std::string_view)>& onData) {
  auto c = dial();
  if (!c) return Error::withCause(c.error().text(), ErrNetwork);
  Conn& conn = **c;
  conn.setDeadline(headerBy);
  ConnStream s(conn);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "velcord");
  req.set(bhttp::field::user_agent, "velcord");
  req.keep_alive(false);
  auto fail = [&](const std::string& op, beast::error_code ec) -> Error {
    if (s.last.is(ErrTimeout)) return Error::make("control request timed out");
    std::string why = s.last ? s.last.text() : ec.message();
    if (why.rfind(op + ": ", 0) != 0) why = op + ": " + why;
    return Error::withCause(why, ErrNetwork);
  };
  beast::error_code ec;
  bhttp::write(s, req, ec);
  if (ec) return fail("write", ec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(errLimit);
  bhttp::read_header(s, buf, parser, ec);
  if (ec) return fail("read", ec);
  ClientResponse r;
  r.status = static_cast<int>(parser.get().result_int());
  std::string reason(parser.get().reason());
  r.statusLine = std::to_string(r.status) + " " + (reason.empty() ? statusText(r.status) : reason);
  if (r.status != 200) {
    bhttp::read(s, buf, parser, ec);
    if (ec && ec != bhttp::error::body_limit) return fail("read", ec);
    r.body = parser.get().body();
    return r;
  }
  conn.setDeadline({});
  parser.body_limit(boost::none);
  bool more = true;
  auto take = [&](std::string_view piece) {
    if (more && !piece.empty()) more = onData(piece);
  };
  auto onChunk = [&](std::uint64_t, auto body, beast::error_code&) {
    take(std::string_view(body.data(), body.size()));
    return body.size();
  };
  parser.on_chunk_body(onChunk);
  while (more && !parser.is_done()) {
    bhttp::read_some(s, buf, parser, ec);
    if (ec) return fail("read", ec);
    // A reply that is not chunked lands in the body itself.
    std::string& b = parser.get().body();
    if (!b.empty()) {
      take(b);
      b.clear();
    }
  }
  return r;
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string queryUnescape(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
      out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace vc::http
