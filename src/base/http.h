// HTTP/1.1 over the runtime's connections, with Boost.Beast doing the
// message parsing and writing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spawn.h"

namespace vc::http {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::string body;
  // Header fields in the order sent; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;     // "host:port" of the client
  std::string localAddr;      // "host:port" the client connected to
  bool bodyTooLarge = false;  // the body went past the server's limit
  // Who sent it: "uid=N pid=N" on a unix socket, else the remote address.
  std::string from;
  Context ctx = Context::background();  // cancelled when the client goes away or the server stops

  // The first field of that name (any letter case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
};

using Handler = std::function<Response(const Request&)>;

// The body of a streamed reply: it runs on the connection's task after the
// header, with send writing one chunk (false once the client is gone or
// has not read it within the write time-out) and ctx firing when the
// client hangs up or the server stops. The connection ends with it.
using StreamBody =
    std::function<void(const Context& ctx, const std::function<bool(std::string_view)>& send)>;
struct Stream {
  std::string contentType;
  StreamBody body;
};

struct ServerOptions {
  // From a request's first byte (a new connection's arrival for its first
  // request) to the end of its header.
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection waits for the first byte of its next
  // request.
  Duration idleTimeout = std::chrono::seconds(120);
  // The body must have arrived this long after its header.
  Duration readBodyTimeout = std::chrono::seconds(10);
  // A reply must be written within this, so that a client that stops
  // reading cannot hold a task for ever.
  Duration writeTimeout = std::chrono::seconds(30);
  size_t bodyLimit = 1 << 20;
  Duration shutdownGrace = std::chrono::seconds(2);
  // Connections served at once. Each costs a task and descriptors, so
  // beyond this the longest idle one (waiting for a request) is closed to
  // make room; with none idle the new one is answered 503 (without wrap)
  // or just closed.
  int maxConns = 64;
  // Judges a client by its "host:port" when it connects: one the handler
  // will refuse gets at most maxRefused of the connections, so that it
  // cannot take the places of the others, and no keep-alive.
  std::function<bool(const std::string& remoteAddr)> refused;
  int maxRefused = 4;
  // When above zero: connections of one client address that are still on
  // their first request (TLS handshake included) or in the middle of
  // sending a later one are at most this many, the oldest closed to make
  // room; and when the server is full with no idle connection to close,
  // the oldest such connection of anyone goes. Clients that trickle bytes
  // then cannot keep the others out.
  int maxPendingPerClient = 0;
  // Turns an accepted connection into the one requests are read from (a
  // TLS handshake), on the connection's own task; an error drops it.
  std::function<Result<ConnPtr>(ConnPtr raw, const Context& ctx)> wrap;
  // Asked first for every request: a reply it returns with a body is
  // written chunked (200, no keep-alive) and handler is not called. May be
  // null.
  std::function<Stream(const Request&)> stream;
  // Gets the server's own failures (bad requests, refused connections) at
  // debug level; may be null.
  Logger* log = nullptr;
};

// Serves handler on ln until ctx fires; then stops accepting, gives
// requests in progress the grace period and closes what is left. Returns
// no error after such an orderly stop. A request that cannot be parsed or
// whose framing is unsafe to guess (no Host in HTTP/1.1, a transfer coding
// other than chunked) is answered 400 (431 for a header over 64 KiB, 501
// for codings before chunked) and its connection closed; when no task can
// be started for a connection, that connection is answered 503 and closed,
// and serving goes on.
Error serve(const Context& ctx, Listener& ln, const Handler& handler, ServerOptions opts = {});

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // "405 Method Not Allowed"
  std::string body;
};

// Failures to reach or talk to the server (dial, read, write, or the
// connection ending early); a time-out is not one of these.
extern const Error ErrNetwork;

// One request on a fresh connection from dial; the whole exchange must end
// by deadline.
Result<ClientResponse> roundTrip(const std::function<Result<ConnPtr>()>& dial,
                                 const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& contentType,
                                 TimePoint deadline, size_t bodyLimit);

// GET target on a fresh connection from dial, handing each piece of a 200
// reply's body to onData as it arrives, until the reply ends or onData
// returns false; the header must come by headerBy, the body has no time
// limit (close the connection to end it early). Another status comes back
// with its body (up to errLimit) and no call of onData.
Result<ClientResponse> getStream(const std::function<Result<ConnPtr>()>& dial,
                                 const std::string& target, TimePoint headerBy, size_t errLimit,
                                 const std::function<bool(std::string_view)>& onData);

// Query component escaping: space as '+', reserved bytes as %XX.
std::string queryEscape(const std::string& s);
std::string queryUnescape(const std::string& s);

}  // namespace vc::http
