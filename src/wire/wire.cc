/*
 * Sets up the TLS link between two nodes and carries one JSON line each way over it. A dialling
 * node goes from ClientTLS through Dial, which connects, shakes hands and runs CheckServer, to
 * RequestContext, which sends a Hello and reads the Reply. The accepting side makes a ServerTLS
 * context, wraps a raw connection with ServerConn and its gate, and then uses the same line
 * functions. Records go out through toJson and WriteLine and come in through ReadLine and
 * fromJson.
 */
#include "wire/wire.h"

#include "base/text.h"

#include <climits>

namespace vc::wire {

// Callers recognise these errors with is() and same() rather than by their text.
const Error ErrLineTooLong = Error::make("wire: line too long");
// Dial and RequestContext return this object in place of the TLS alert error, so a caller tests
// for one thing whichever step the refusal showed up in.
const Error ErrRefusedKey = Error::make(
    "the other node does not accept this node's key: it is not paired with this node (or no "
    "longer is) and is not accepting new pairings now; show a pairing code on it and pair again");
const Error ErrRemote = Error::make("peer");

namespace {

// RemoteError writes this prefix and RemoteMsg searches for it, so both have to use the same text.
constexpr const char* kPeerPrefix = "peer: ";

// A JSON array given for a Hello reads "json: cannot unmarshal array into hello"; the tests
// compare this text exactly.
Error notObject(const json::Json& j, const char* what) {
  return Error::make(std::string("json: cannot unmarshal ") + j.type_name() + " into " + what);
}

// An empty string is left out of the object. The decoders leave a missing key's field alone, so a
// fresh record still comes back equal.
void putIf(json::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// The text comes from the other machine, before anything says it is a
// node of ours (pairing): it reaches terminals without its control codes.
Error RemoteError(const std::string& msg) {
  return Error::withCause(kPeerPrefix + (msg.empty() ? "no reason given" : visible(msg)),
                          ErrRemote);
}

// Text put before the prefix by a wrapping error is cut off too: "x: peer: busy" gives "busy". The
// is() test comes first, so a local error that happens to contain the prefix gives an empty
// string.
std::string RemoteMsg(const Error& e) {
  if (!e.is(ErrRemote)) return {};
  const std::string& t = e.text();
  auto pos = t.find(kPeerPrefix);
  return pos == std::string::npos ? t : t.substr(pos + std::char_traits<char>::length(kPeerPrefix));
}

// Keys are encoded in the order they are assigned here, and the tests compare the exact text. The
// plain assignments are written even when empty, zero or false; the putIf ones are not.
json::Json toJson(const RemoteDevice& d) {
  json::Json j = json::Json::object();
  j["busid"] = d.BusID;
  j["key"] = d.Key;
  j["vid"] = d.VID;
  j["pid"] = d.PID;
  putIf(j, "manufacturer", d.Manufacturer);
  putIf(j, "product", d.Product);
  putIf(j, "serial", d.Serial);
  j["speed"] = d.Speed;
  putIf(j, "class", d.Class);
  j["in_use"] = d.InUse;
  j["present"] = d.Present;
  putIf(j, "in_use_by", d.InUseBy);
  putIf(j, "mode", d.Mode);
  return j;
}

json::Json toJson(const Hello& h) {
  json::Json j = json::Json::object();
  j["v"] = h.V;
  j["op"] = h.Op;
  putIf(j, "name", h.Name);
  putIf(j, "proof", h.Proof);
  putIf(j, "device", h.Device);
  putIf(j, "mode", h.Mode);
  return j;
}

json::Json toJson(const Reply& r) {
  json::Json j = json::Json::object();
  j["ok"] = r.OK;
  putIf(j, "err", r.Err);
  putIf(j, "name", r.Name);
  putIf(j, "proof", r.Proof);
  // An empty list leaves the key out, which fromJson reads back as no change to Devices.
  if (!r.Devices.empty()) {
    json::Json list = json::Json::array();
    for (const auto& d : r.Devices) list.push_back(toJson(d));
    j["devices"] = std::move(list);
  }
  return j;
}

Error fromJson(const json::Json& j, RemoteDevice& out) {
  if (!j.is_object()) return notObject(j, "device");
  using namespace json;
  // The braced list calls the getters in order, and it does so before the loop looks at the first
  // result. On an error the fields that did decode are therefore already in out, and the error
  // returned is the first in list order.
  for (Error e : {getString(j, "busid", out.BusID), getString(j, "key", out.Key),
                  getString(j, "vid", out.VID), getString(j, "pid", out.PID),
                  getString(j, "manufacturer", out.Manufacturer),
                  getString(j, "product", out.Product), getString(j, "serial", out.Serial),
                  getUint32(j, "speed", out.Speed), getString(j, "class", out.Class),
                  getBool(j, "in_use", out.InUse), getBool(j, "present", out.Present),
                  getString(j, "in_use_by", out.InUseBy), getString(j, "mode", out.Mode)}) {
    if (e) return e;
  }
  return {};
}

Error fromJson(const json::Json& j, Hello& out) {
  if (!j.is_object()) return notObject(j, "hello");
  using namespace json;
  // Starts from the present value, so V stays as it was if getInt writes nothing.
  long long v = out.V;
  if (Error e = getInt(j, "v", v)) return e;
  // getInt works in long long, so a number can fit there and still not fit int. With a 32-bit int,
  // 2147483648 is refused here instead of turning negative in the cast.
  if (v < INT_MIN || v > INT_MAX)
    return Error::make("json: cannot unmarshal number " + std::to_string(v) +
                       " into field v of type int");
  out.V = static_cast<int>(v);
  for (Error e : {getString(j, "op", out.Op), getString(j, "name", out.Name),
                  getString(j, "proof", out.Proof), getString(j, "device", out.Device),
                  getString(j, "mode", out.Mode)}) {
    if (e) return e;
  }
  return {};
}

Error fromJson(const json::Json& j, Reply& out) {
  if (!j.is_object()) return notObject(j, "reply");
  using namespace json;
  for (Error e : {getBool(j, "ok", out.OK), getString(j, "err", out.Err),
                  getString(j, "name", out.Name), getString(j, "proof", out.Proof)}) {
    if (e) return e;
  }
  auto it = j.find("devices");
  // A missing or null list leaves out.Devices as it was, so a caller that reuses a Reply has to
  // reset it first, as RequestContext does.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return notObject(*it, "field devices of type []RemoteDevice");
    out.Devices.clear();
    for (const auto& d : *it) {
      RemoteDevice rd;
      // On a bad entry out.Devices keeps the entries before it; callers should not use out after
      // an error.
      if (Error e = fromJson(d, rd)) return e;
      out.Devices.push_back(std::move(rd));
    }
  }
  return {};
}

Error WriteLine(Conn& c, const json::Json& msg) {
  std::string text = json::encode(msg);
  // The limit is checked before the line feed is added and before anything is written. A text of
  // 262143 bytes passes and puts 262144 bytes on the wire; a longer one leaves the stream
  // untouched.
  if (text.size() > kMaxLine) return ErrLineTooLong;
  text.push_back('\n');
  return c.write(text.data(), text.size()).err;
}

Error ReadRawLine(Conn& c, std::string& line) {
  if (auto* b = dynamic_cast<BufferedConn*>(&c)) return b->readLine(line, kMaxLine, ErrLineTooLong);
  line.clear();
  for (;;) {
    char b;
    IoResult r = c.read(&b, 1);
    if (r.err) {
      if (r.err.same(ErrEOF)) return line.empty() ? ErrEOF : ErrUnexpectedEOF;
      return r.err;
    }
    // The line feed is tested before the length, so a line of exactly kMaxLine bytes passes. A
    // 262144th byte that is not a line feed gives ErrLineTooLong.
    if (b == '\n') return {};
    line.push_back(b);
    if (line.size() > kMaxLine) return ErrLineTooLong;
  }
}

namespace {

template <class Msg>
Error decodeInto(std::string_view line, Msg& out) {
  // The type of out picks the fromJson overload, so a new message type needs its own fromJson to
  // work here.
  auto j = json::decodeFirst(line);
  if (!j) return j.error();
  return fromJson(*j, out);
}

template <class Msg>
Error readInto(Conn& c, Msg& out) {
  std::string line;
  if (Error e = ReadRawLine(c, line)) return e;
  return decodeInto(line, out);
}

}  // namespace

Error DecodeLine(std::string_view line, Hello& out) {
  return decodeInto(line, out);
}
Error DecodeLine(std::string_view line, Reply& out) {
  return decodeInto(line, out);
}
Error ReadLine(Conn& c, Hello& out) {
  return readInto(c, out);
}
Error ReadLine(Conn& c, Reply& out) {
  return readInto(c, out);
}

bool refusedKey(const Error& err) {
  return err.is(ErrTlsBadCertificate);
}

namespace {

// Both roles share these settings. Equal minimum and maximum versions leave nothing but TLS 1.3 to
// negotiate, and both ends have to offer the same kProtocol.
TlsConfig baseConfig(const identity::Identity& id, bool server) {
  TlsConfig c;
  c.server = server;
  c.cert = id.cert;
  c.key = id.key;
  c.alpn = {kProtocol};
  c.minVersion = TLS1_3_VERSION;
  c.maxVersion = TLS1_3_VERSION;
  c.sigalgs = "ECDSA+SHA256";
  return c;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> ServerTLS(const identity::Identity& id) {
  TlsConfig c = baseConfig(id, true);
  c.requireClientCert = true;
  // Client keys of other types (older nodes' Ed25519, RSA, other curves)
  // may finish the handshake only to be told, in the reply, what to do.
  c.clientSigalgs =
      "ecdsa_secp256r1_sha256:ed25519:ed448:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
      "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pss_pss_sha256:"
      "rsa_pss_pss_sha384:rsa_pss_pss_sha512";
  return TlsContext::make(std::move(c));
}

std::unique_ptr<TlsConn> ServerConn(ConnPtr raw, std::shared_ptr<TlsContext> server, Gate gate) {
  auto c = std::make_unique<TlsConn>(std::move(raw), std::move(server));
  // The callback owns the gate, so the gate lives as long as the connection keeps the callback.
  // The null check has to come first, because CheckKey and Fingerprint need a certificate.
  c->setVerifyPeer([gate = std::move(gate)](X509* leaf) -> Error {
    if (!leaf) return Error::make("client sent no certificate");
    // Such a key can never be paired: it passes only to reach the key-type
    // reply after its Hello, and is served nothing else.
    if (identity::CheckKey(leaf)) return {};
    return gate(identity::Fingerprint(leaf));
  });
  return c;
}

// The fingerprint is not part of the TLS context. It travels beside it until Dial hands it to
// CheckServer after the handshake.
Result<ClientSettings> ClientTLS(const identity::Identity& id, const std::string& expectFP) {
  auto ctx = TlsContext::make(baseConfig(id, false));
  if (!ctx) return ctx.error();
  return ClientSettings{std::move(*ctx), expectFP};
}

Error CheckServer(TlsConn& c, const std::string& expectFP) {
  X509* cert = c.peerCertificate();
  if (!cert) return Error::make("server sent no certificate");
  if (Error e = identity::CheckKey(cert)) return e;
  // An empty expectFP skips the comparison, so while pairing any server key of the accepted type
  // passes.
  if (!expectFP.empty()) {
    std::string got = identity::Fingerprint(cert);
    if (got != expectFP)
      return Error::make("server key changed: got " + identity::ShortFP(got) + ", paired with " +
                         identity::ShortFP(expectFP));
  }
  return {};
}

namespace {

// What a user can check, by the stage at which dialling failed.
Error dialFailure(const std::string& addr, const Error& e) {
  // The cause stays attached in these cases, so callers can still test the result with is(). If
  // addr does not split into host and port, the message shows it whole.
  if (e.is(ErrHostNotFound)) {
    std::string host = addr;
    if (auto hp = splitHostPort(addr)) host = hp->host;
    return Error::withCause(
        "cannot find the host " + host + " (check the name, or use its IP address): " + e.text(),
        e);
  }
  if (e.is(ErrConnRefused))
    return Error::withCause("nothing listens on " + addr +
                                ": is velcord running there? its port is shown by 'velcord status'",
                            e);
  if (e.is(ErrTimeout))
    return Error::withCause("no answer from " + addr + " within " + formatDuration(kDialTimeout) +
                                ": is the machine on and reachable, and does its firewall let "
                                "the port through?",
                            e);
  return e;
}

Error handshakeFailure(const std::string& addr, const Error& e) {
  // The handshake's time can run out as the context's deadline or as a socket timeout; both mean
  // the same to the user.
  if (e.is(ErrDeadlineExceeded) || e.is(ErrTimeout))
    return Error::withCause(addr +
                                " took the connection but did not finish the encrypted "
                                "handshake within " +
                                formatDuration(kHandshakeTimeout) +
                                ": is that a velcord node? its port is shown by 'velcord status'",
                            e);
  // A node closes before the handshake when it is at its limit of
  // connections being set up from one address (many nodes behind one NAT),
  // or on an address it blocks for repeated refusals.
  if (e.is(ErrHandshakeClosed))
    return Error::withCause(addr +
                                " is busy (too many connections from this address at once): it "
                                "closed the connection before the encrypted handshake; try again "
                                "in a minute. If it lasts, that node turns this machine away "
                                "after repeated refused attempts, or another program listens "
                                "there ('velcord status' on that machine shows the port)",
                            e);
  return Error::withCause(addr + " does not answer as a velcord node (" + e.text() +
                              "): another program listens there, or it is not the node's port; "
                              "'velcord status' on that machine shows the port",
                          e);
}

}  // namespace

Result<std::unique_ptr<TlsConn>> Dial(const Context& ctx, const std::string& addr,
                                      const ClientSettings& s, const std::string& source) {
  auto raw = dialTcp(ctx, addr, kDialTimeout, source);
  // Once the caller's own context has ended, the raw error goes back without advice about hosts or
  // firewalls.
  if (!raw) return ctx.done() ? raw.error() : dialFailure(addr, raw.error());
  auto c = std::make_unique<TlsConn>(std::move(*raw), s.tls);
  // The 20 s start after the connect, so they come on top of the dial timeout. Because hs is
  // derived from ctx, cancelling ctx ends the handshake too.
  Context hs = ctx.withTimeout(kHandshakeTimeout);
  Error e = c->handshake(hs);
  hs.cancel();
  if (e) {
    c->hardClose();
    // This has to come before handshakeFailure, whose last case would report a refused key as some
    // other program on the port.
    if (refusedKey(e)) return ErrRefusedKey;
    // Asks ctx and not hs: a caller's cancel is reported as such, while the handshake limit alone
    // gets the advice text.
    return ctx.done() ? ctx.err() : handshakeFailure(addr, e);
  }
  if (Error ce = CheckServer(*c, s.expectFP)) {
    c->hardClose();
    return ce;
  }
  return c;
}

Result<PeerKey> PeerFP(TlsConn& c) {
  X509* cert = c.peerCertificate();
  if (!cert) return Error::make("peer sent no certificate");
  return PeerKey{identity::Fingerprint(cert), cert};
}

Error RequestContext(const Context& ctx, Conn& conn, Hello hello, Reply& out) {
  hello.V = kVersion;
  // Closing conn is what gets a blocked read or write to return on a cancel. One deadline then
  // covers the write and the read together.
  AfterCancel stop = ctx.afterCancel([&conn] { hardClose(conn); });
  conn.setDeadline(Clock::now() + kRequestTimeout);
  auto finish = [&](Error e) {
    // Taken off first, so that a later cancel of ctx does not close a connection that has gone
    // back to the caller.
    stop.stop();
    conn.setDeadline(TimePoint{});
    // After a cancel, the read or write error merely follows from the closed connection, so the
    // context's error takes its place.
    if (e && ctx.done()) return ctx.err();
    if (e && refusedKey(e)) return ErrRefusedKey;
    return e;
  };
  if (Error e = WriteLine(conn, hello)) return finish(e);
  // Clears what an earlier request left, since decoding does not touch fields whose keys are
  // missing.
  out = Reply{};
  if (Error e = ReadLine(conn, out)) return finish(e);
  // The cleanup runs before OK is looked at, so a refusal by the peer also leaves conn without the
  // handler and the deadline.
  if (Error e = finish({})) return e;
  if (!out.OK) return RemoteError(out.Err);
  return {};
}

void hardClose(Conn& c) {
  if (auto* t = dynamic_cast<TlsConn*>(&c)) {
    t->hardClose();
    return;
  }
  c.close();
}

void lingerClose(Conn& c) {
  Conn* base = &c;
  // Works on the socket beneath TLS, as the bytes are thrown away and need no decrypting.
  if (auto* t = dynamic_cast<TlsConn*>(&c)) base = &t->transport();
  auto* sock = dynamic_cast<SocketConn*>(base);
  if (!sock) {
    c.close();
    return;
  }
  sock->closeWrite();
  // Set once before the loop, so the second covers the whole drain and not one read at a time.
  // Closing with received data still unread would make TCP send a reset, which can cost the peer
  // our last bytes.
  sock->setReadDeadline(Clock::now() + std::chrono::seconds(1));
  char buf[4096];
  size_t total = 0;
  // Bounds a peer that keeps sending. The total is checked between reads, so at most 65535 + 4096
  // = 69631 bytes are taken.
  while (total < 65536) {
    IoResult r = sock->read(buf, sizeof buf);
    if (r.err) break;
    total += r.n;
  }
  sock->close();
}

std::string remoteIP(const Conn& c) {
  std::string addr = c.remoteAddr();
  auto hp = splitHostPort(addr);
  // An address that does not split is returned whole, so the result need not be an IP address.
  if (!hp) return addr;
  return hp->host;
}

}  // namespace vc::wire
