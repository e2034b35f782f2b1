// Byte streams over sockets. Every blocking call waits in the system's poll
// together with a wake-up (an eventfd on Linux, a socket on Windows), so
// close() and deadline changes from another thread take effect at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spawn.h"

namespace vc {

// The system's socket handle: a descriptor here, a Winsock SOCKET there.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

struct IoResult {
  size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; n > 0 bytes or an error (ErrEOF at the end).
  virtual IoResult read(void* buf, size_t n) = 0;
  // Writes all n bytes or fails; n is what was written before a failure.
  virtual IoResult write(const void* buf, size_t n) = 0;
  // Further calls fail with ErrClosed; blocked calls return at once.
  virtual Error close() = 0;
  // TimePoint{} removes the deadline; one in the past fails at once.
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual std::string localAddr() const { return {}; }
  virtual std::string remoteAddr() const { return {}; }
  // The raw socket for options, or kNoSocket.
  virtual NativeSocket fd() const { return kNoSocket; }

  // Waits until a read would find data or the end of the stream, at most
  // until limit (TimePoint{}: no limit; ErrTimeout when nothing came). A
  // reader holding a large buffer only while data flows uses it to notice
  // a quiet stream. The default does not wait.
  virtual Error waitReadable(TimePoint limit) {
    (void)limit;
    return {};
  }
  // As write, waiting at most `wait` in all for the other end to make
  // room: what was written, with ErrTimeout when that was not all of it.
  // For a reader that must not stop reading for long to write. A
  // connection that cannot bound its wait writes as write does.
  virtual IoResult writeWithin(const void* buf, size_t n, Duration wait) {
    (void)wait;
    return write(buf, n);
  }
  // Give back memory kept from earlier traffic on the reading or the
  // writing side; each is called by that side's one user between its calls.
  virtual void trimRead() {}
  virtual void trimWrite() {}
  // Bytes that crossed the socket without passing through read or write
  // (a kernel driver carries them), for a wrapper that counts traffic.
  virtual void carried(size_t in, size_t out) {
    (void)in;
    (void)out;
  }

  // Reads exactly n bytes (ErrUnexpectedEOF when the stream ends inside).
  Error readFull(void* buf, size_t n);
  Error writeAll(const std::string& s) { return write(s.data(), s.size()).err; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Readies the system's socket library once for the process (the first
// failure is kept); whatever makes sockets outside this file calls it first.
Error startSockets();

// Process-wide TCP timing for links (keep-alive and how long unacknowledged
// data may wait); written once at start, before any socket exists.
struct LinkTiming {
  Duration linkTimeout = std::chrono::seconds(120);
  bool keepAlive = true;
  Duration idle = std::chrono::seconds(20);
  Duration interval = std::chrono::seconds(10);
  int count = 10;
};
const LinkTiming& linkTiming();
void setLinkTiming(const LinkTiming& t);
// The timing derived from a link timeout in seconds.
LinkTiming deriveLinkTiming(int seconds);
// TCP_NODELAY, keep-alive and the retransmission limit per the link timing.
Error tuneTcpSocket(NativeSocket fd);
// Where socket set-up reports what the system cannot do (nullptr: nowhere),
// once for each logger set. The logger must outlive every socket made
// meanwhile.
void setLinkLogger(Logger* log);
// Logs msg at warning level through the link logger, its first time only.
void warnLinkOnce(std::string_view msg);

// A connection on a socket descriptor that it owns.
class SocketConn : public Conn {
 public:
  // Takes fd (made non-blocking here); fails, closing fd, when the wake-up
  // descriptors cannot be made.
  static Result<std::unique_ptr<SocketConn>> make(NativeSocket fd);
  // As make, for callers that cannot take an error here: without its
  // wake-up descriptors the connection fails every read and write.
  explicit SocketConn(NativeSocket fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  IoResult read(void* buf, size_t n) override;
  IoResult write(const void* buf, size_t n) override;
  IoResult writeWithin(const void* buf, size_t n, Duration wait) override;
  Error waitReadable(TimePoint limit) override;
  Error close() override;
  void setReadDeadline(TimePoint t) override;
  void setWriteDeadline(TimePoint t) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  // kNoSocket once closed.
  NativeSocket fd() const override { return fd_.load(); }
  // Ends our sending direction only.
  Error closeWrite();

 private:
  // Both wake-ups, or neither and why.
  struct Wakes {
    NativeSocket read = kNoSocket;
    NativeSocket write = kNoSocket;
    Error err;
  };
  static Wakes makeWakes();
  SocketConn(NativeSocket fd, Wakes wakes);
  bool enter();
  void leave();
  // limitNs (0: none) ends the waits like a deadline.
  IoResult writeUntil(const void* buf, size_t n, int64_t limitNs);
  // Waits for the reading or the writing side under its deadline; limitNs
  // (0: none) ends the wait like a deadline.
  Error waitReady(bool write, int64_t limitNs = 0);
  // The local or remote address, read while the descriptor is sure to be
  // open.
  std::string sockAddr(bool peer) const;

  std::atomic<NativeSocket> fd_;
  const NativeSocket readWake_;
  const NativeSocket writeWake_;
  Error broken_;  // set once at creation
  mutable std::mutex mu_;
  int inflight_ = 0;
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  // waitReadable saw data: the next read need not poll first.
  std::atomic<bool> readable_{false};
};

class Listener {
 public:
  // Takes fd; fails, closing fd, when the wake-up descriptor cannot be made.
  static Result<std::unique_ptr<Listener>> make(NativeSocket fd, std::string unixPath);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Result<ConnPtr> accept();
  // As accept, closing at once every TCP connection whose peer address drop
  // refuses.
  Result<ConnPtr> accept(const std::function<bool(const std::string& ip)>& drop);
  // Ends a blocked accept at once; further accepts fail with ErrClosed.
  Error close();
  std::string addr() const;
  NativeSocket fd() const { return fd_; }
  // 0 for unix sockets.
  int port() const;
  // Whether a connection waits to be accepted, without waiting.
  bool pending() const;

 private:
  Listener(NativeSocket fd, NativeSocket wake, std::string unixPath);
  // Closes the socket where stopping it does not refuse connections; with
  // mu_ held, once closed and no accept is in flight.
  void releaseLocked();

  NativeSocket fd_;
  NativeSocket wake_;
  std::string unixPath_;
  std::string addr_;  // as bound, kept for after a release
  std::mutex mu_;
  int inflight_ = 0;
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> released_{false};
};

using ListenerPtr = std::unique_ptr<Listener>;

// A Conn handed on as its own object while others still hold it (to close
// it, or to go on tracking it).
class SharedConn : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  IoResult read(void* buf, size_t n) override { return c_->read(buf, n); }
  IoResult write(const void* buf, size_t n) override { return c_->write(buf, n); }
  IoResult writeWithin(const void* buf, size_t n, Duration wait) override {
    return c_->writeWithin(buf, n, wait);
  }
  Error waitReadable(TimePoint limit) override { return c_->waitReadable(limit); }
  void trimRead() override { c_->trimRead(); }
  void trimWrite() override { c_->trimWrite(); }
  void carried(size_t in, size_t out) override { c_->carried(in, out); }
  Error close() override { return c_->close(); }
  void setReadDeadline(TimePoint t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { c_->setWriteDeadline(t); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }
  NativeSocket fd() const override { return c_->fd(); }

 private:
  std::shared_ptr<Conn> c_;
};

// Whether bytes (or the end of the stream) wait on c's socket, without
// waiting; false for a connection without one.
bool inputWaiting(const Conn& c);
// "uid=N pid=M" of the process at the other end of a local (unix) socket;
// empty where the system does not tell.
std::string peerCredentials(const Conn& c);

// Cancels ctx when the peer of c's socket hangs up, until destroyed.
// Without a socket or a task to spare, nothing is watched.
class HangupWatch {
 public:
  HangupWatch(const Conn& c, Context ctx);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  void loop();

  NativeSocket fd_;
  Context ctx_;
  NativeSocket stop_;
  Task task_;
};

// "host:port", "[v6]:port" or ":port" (all addresses).
struct HostPort {
  std::string host;
  std::string port;
};
// Refuses a numeric port above 65535; a missing port is ErrMissingPort.
Result<HostPort> splitHostPort(const std::string& addr);
extern const Error ErrMissingPort;
extern const Error ErrPortRange;
// A host name that the resolver does not know (or cannot look up now).
extern const Error ErrHostNotFound;
std::string joinHostPort(const std::string& host, int port);

// What listenTcp would make of addr, without listening: a numeric port in
// range and a host that resolves.
Error checkListenAddress(const std::string& addr);
// Whether addr splits into a host and a port written as plain digits (no
// sign, no service name), as a listening address needs.
bool hasNumericPort(const std::string& addr);
Result<ListenerPtr> listenTcp(const std::string& addr);
Result<ListenerPtr> listenUnix(const std::string& path);
// Nothing listens at the address dialled.
extern const Error ErrConnRefused;
// Connects within the context and timeout; source binds the local address
// (empty: any).
Result<ConnPtr> dialTcp(const Context& ctx, const std::string& addr, Duration timeout,
                        const std::string& source = {});
Result<ConnPtr> dialUnix(const Context& ctx, const std::string& path, Duration timeout);
// A connected loopback TCP pair.
Result<std::pair<ConnPtr, ConnPtr>> tcpPair();
// tcpPair's step on its listener: dials it and accepts the dialled end,
// closing whatever else connected to it first.
Result<std::pair<ConnPtr, ConnPtr>> pairThrough(Listener& l);

}  // namespace vc
