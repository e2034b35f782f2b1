// The peer link: TLS settings of both sides, the first request and reply
// lines, and the errors that a dialling node has to tell apart.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/buffered_conn.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tls.h"
#include "identity/identity.h"

namespace vc::wire {

inline constexpr const char* kProtocol = "velcord/1";
inline constexpr int kVersion = 1;
// Longest JSON text of one line; the line feed is not counted.
inline constexpr size_t kMaxLine = 262143;

extern const Error ErrLineTooLong;  // "wire: line too long"
// The other node refused this node's key in the handshake.
extern const Error ErrRefusedKey;
// Identity of every error whose text came from the other node.
extern const Error ErrRemote;

// An error carrying the other node's words: "peer: " + msg.
Error RemoteError(const std::string& msg);
// The other node's words of an error made by RemoteError, empty otherwise.
std::string RemoteMsg(const Error& e);

struct RemoteDevice {
  std::string BusID;
  std::string Key;
  std::string VID;
  std::string PID;
  std::string Manufacturer;
  std::string Product;
  std::string Serial;
  uint32_t Speed = 0;
  std::string Class;
  bool InUse = false;
  bool Present = false;
  std::string InUseBy;
  std::string Mode;

  bool operator==(const RemoteDevice&) const = default;
};

struct Hello {
  int V = 0;
  std::string Op;
  std::string Name;
  std::string Proof;
  std::string Device;
  std::string Mode;

  bool operator==(const Hello&) const = default;
};

struct Reply {
  bool OK = false;
  std::string Err;
  std::string Name;
  std::string Proof;
  std::vector<RemoteDevice> Devices;

  bool operator==(const Reply&) const = default;
};

json::Json toJson(const RemoteDevice& d);
json::Json toJson(const Hello& h);
json::Json toJson(const Reply& r);
Error fromJson(const json::Json& j, RemoteDevice& out);
Error fromJson(const json::Json& j, Hello& out);
Error fromJson(const json::Json& j, Reply& out);

// One JSON text and a line feed, in one write.
Error WriteLine(Conn& c, const json::Json& msg);
inline Error WriteLine(Conn& c, const Hello& h) {
  return WriteLine(c, toJson(h));
}
inline Error WriteLine(Conn& c, const Reply& r) {
  return WriteLine(c, toJson(r));
}

// Reads up to and including the line feed. Through a BufferedConn the
// line is read in chunks and the bytes after it stay in its buffer;
// otherwise one byte at a time, so that they stay in the stream. ErrEOF
// when the stream ends before the first byte, ErrUnexpectedEOF inside a
// line.
Error ReadRawLine(Conn& c, std::string& line);
// Decodes one line's text (without its line feed) into a message.
Error DecodeLine(std::string_view line, Hello& out);
Error DecodeLine(std::string_view line, Reply& out);
Error ReadLine(Conn& c, Hello& out);
Error ReadLine(Conn& c, Reply& out);

// True when err is, or wraps, the other node's bad_certificate alert.
bool refusedKey(const Error& err);

// The decision about a client key, given its fingerprint.
using Gate = std::function<Error(const std::string& fp)>;

// The accepting side's settings: TLS 1.3 only, our protocol, ECDSA with
// SHA-256, a client certificate required. Each connection gets its own gate
// through ServerConn.
Result<std::shared_ptr<TlsContext>> ServerTLS(const identity::Identity& id);
// A server connection whose handshake asks gate about the client's key; a
// refusal fails the handshake and sends bad_certificate. A key of another
// type than ECDSA P-256 is not asked about: it finishes the handshake, and
// the caller must refuse it (identity::CheckKey) before serving anything.
std::unique_ptr<TlsConn> ServerConn(ConnPtr raw, std::shared_ptr<TlsContext> server, Gate gate);

// Dialling settings: the node's certificate and the fingerprint the server
// must have (empty while pairing).
struct ClientSettings {
  std::shared_ptr<TlsContext> tls;
  std::string expectFP;
};
Result<ClientSettings> ClientTLS(const identity::Identity& id, const std::string& expectFP);

// The checks on a finished client handshake: a server certificate, an
// accepted key type, the expected fingerprint.
Error CheckServer(TlsConn& c, const std::string& expectFP);

inline constexpr Duration kDialTimeout = std::chrono::seconds(15);
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(20);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

// TCP connect and TLS handshake; source binds the local address (tests).
Result<std::unique_ptr<TlsConn>> Dial(const Context& ctx, const std::string& addr,
                                      const ClientSettings& s, const std::string& source = {});

struct PeerKey {
  std::string fp;
  X509* cert = nullptr;  // owned by the connection
};
// The other side of a finished handshake.
Result<PeerKey> PeerFP(TlsConn& c);

// Sends hello (version set here) and reads the reply, within 30 s and ctx;
// cancelling ctx closes conn. A reply with OK false gives a RemoteError;
// out holds the reply either way. conn stays open and is the caller's.
Error RequestContext(const Context& ctx, Conn& conn, Hello hello, Reply& out);

// Closes at once; for TLS the transport beneath, without a closing alert.
void hardClose(Conn& c);
// Ends our sending side and drains what the other side still sends for up
// to 1 s before closing, so that a last alert is read rather than reset.
void lingerClose(Conn& c);
// The remote IP address without port or brackets.
std::string remoteIP(const Conn& c);

}  // namespace vc::wire
