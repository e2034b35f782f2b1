// The portable half of the socket runtime: link timing, addresses, and the
// connections' and listeners' loops, deadlines and states over the system
// calls of conn_sys.h (conn_linux.cc or conn_windows.cc).
#include "base/conn.h"

#include <climits>

#include "base/conn_sys.h"

namespace vc {

namespace {

// Read and replaced without a lock, so it has to be set before other threads use it.
LinkTiming gLinkTiming;
std::atomic<Logger*> gLinkLog{nullptr};
std::atomic<bool> gLinkWarned{false};

}  // namespace

// The pointer is kept, not owned, so the logger must outlive its use here. Clearing the flag lets
// a new logger receive a warning even if an earlier one already had its own.
void setLinkLogger(Logger* log) {
  gLinkWarned.store(false);
  gLinkLog.store(log);
}

// exchange returns the old value, so of several threads arriving together just one logs. The
// logger is tested first, so a call made while none is set does not use up the warning.
void warnLinkOnce(std::string_view msg) {
  Logger* log = gLinkLog.load();
  if (log && !gLinkWarned.exchange(true)) log->warn(msg);
}

const LinkTiming& linkTiming() {
  return gLinkTiming;
}
void setLinkTiming(const LinkTiming& t) {
  gLinkTiming = t;
}

// Splits the timeout into an idle time and count probes. 60 seconds gives (60 - 20) / 10 = 4
// probes, and 20 + 4 * 10 = 60; 35 gives one probe, ending at 30.
LinkTiming deriveLinkTiming(int seconds) {
  using namespace std::chrono;
  LinkTiming t;
  t.linkTimeout = std::chrono::seconds(seconds);
  t.keepAlive = true;
  t.idle = std::chrono::seconds(20);
  t.interval = std::chrono::seconds(10);
  t.count = (seconds - 20) / 10;
  // Below 30 seconds no 10-second probe fits after the idle time. Half the timeout is then idle
  // and two quarters are probes: 25 seconds becomes 12.5 + 2 * 6.25, which is why the sums are in
  // milliseconds.
  if (t.count < 1) {
    t.idle = duration_cast<Duration>(std::chrono::milliseconds(seconds * 1000 / 2));
    t.interval = duration_cast<Duration>(std::chrono::milliseconds(seconds * 1000 / 4));
    t.count = 2;
  }
  return t;
}

// An end of stream before the first byte stays ErrEOF, so a caller can tell a clean end from data
// cut short. With n 0 nothing is read.
Error Conn::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    IoResult r = read(p + got, n - got);
    if (r.err) {
      if (r.err.same(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return r.err;
    }
    got += r.n;
  }
  return {};
}

// SocketConn

namespace {

// 0 stands for no deadline in the atomics, so a real time that comes to 0 is moved to 1.
int64_t toNs(TimePoint t) {
  if (t == TimePoint{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t nowNs() {
  return toNs(Clock::now());
}

}  // namespace

// Gives both wake-ups or neither: if the second fails, the first is closed again and err says why.
SocketConn::Wakes SocketConn::makeWakes() {
  Wakes w;
  w.read = sock::makeWake(&w.err);
  if (w.read == kNoSocket) return w;
  w.write = sock::makeWake(&w.err);
  if (w.write == kNoSocket) {
    sock::closeSocket(w.read);
    w.read = kNoSocket;
  }
  return w;
}

Result<std::unique_ptr<SocketConn>> SocketConn::make(NativeSocket fd) {
  // Without them a changed deadline or a close would wait for traffic.
  Wakes w = makeWakes();
  // make owns fd from the start, so it closes it on failure too.
  if (w.err) {
    sock::closeSocket(fd);
    return w.err;
  }
  return std::unique_ptr<SocketConn>(new SocketConn(fd, std::move(w)));
}

// A constructor cannot return the error, so it is kept in broken_, which reads and writes then
// report.
SocketConn::SocketConn(NativeSocket fd) : SocketConn(fd, makeWakes()) {}

SocketConn::SocketConn(NativeSocket fd, Wakes wakes)
    : fd_(fd), readWake_(wakes.read), writeWake_(wakes.write), broken_(std::move(wakes.err)) {
  // The loops below rely on kWouldBlock to get to waitReady; a blocking call would notice neither
  // a deadline nor a close.
  sock::setNonBlocking(fd);
}

// No call may still be running here. The wake-ups are closed here and not in close(), since
// blocked calls are still polling them then.
SocketConn::~SocketConn() {
  if (fd_ != kNoSocket) sock::closeSocket(fd_);
  if (readWake_ != kNoSocket) sock::closeSocket(readWake_);
  if (writeWake_ != kNoSocket) sock::closeSocket(writeWake_);
}

// Testing closed_ and counting the call under one lock means close() either sees the call or keeps
// it out. While the count is above 0 the descriptor number cannot pass to another socket. Each
// true needs one leave().
bool SocketConn::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++inflight_;
  return true;
}

// After a close during a blocked read, it is that read, as the last call out, that releases the
// socket.
void SocketConn::leave() {
  std::lock_guard lk(mu_);
  if (--inflight_ == 0 && closed_ && fd_ != kNoSocket) {
    sock::closeSocket(fd_);
    fd_ = kNoSocket;
  }
}

// Call it between enter() and leave(). The flag and the deadline are loaded anew on each pass, so
// a change made during the wait takes effect after the wake-up.
Error SocketConn::waitReady(bool write, int64_t limitNs) {
  const std::atomic<int64_t>& deadline = write ? writeDeadline_ : readDeadline_;
  const NativeSocket wake = write ? writeWake_ : readWake_;
  const sock::Dir dir = write ? sock::Dir::kWrite : sock::Dir::kRead;
  for (;;) {
    if (closedFlag_.load()) return ErrClosed;
    int64_t dl = deadline.load();
    // The earlier of the two limits applies; 0 means none.
    if (limitNs != 0 && (dl == 0 || limitNs < dl)) dl = limitNs;
    int timeout = -1;
    if (dl != 0) {
      int64_t left = dl - nowNs();
      if (left <= 0) return ErrTimeout;
      // Rounded up: 1500000 ns becomes 2 ms. Rounding down would turn the last fraction into a
      // timeout of 0 and spin. A wait cut to INT_MAX simply goes round again.
      timeout = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    int code = 0;
    switch (sock::waitReady(fd_, dir, wake, timeout, &code)) {
      case sock::Ready::kSocket:
        return {};
      case sock::Ready::kWake:
        // Left undrained, the wake-up would end every later poll at once.
        sock::drainWake(wake);
        break;
      case sock::Ready::kFailed:
        return sock::sockError("poll", code);
      // A timeout also lands here; the next pass finds no time left and returns ErrTimeout.
      case sock::Ready::kNeither:
      case sock::Ready::kInterrupted:
        break;
    }
  }
}

IoResult SocketConn::read(void* buf, size_t n) {
  if (broken_) return {0, broken_};
  if (!enter()) return {0, ErrClosed};
  IoResult res;
  // Wait before the first recv: a reader mostly finds the socket drained,
  // and then poll and recv are two calls where recv, EAGAIN, poll and recv
  // again are three.
  bool waitFirst = n > 0 && !readable_.exchange(false, std::memory_order_relaxed);
  for (;;) {
    int64_t dl = readDeadline_.load();
    // An expired deadline fails the read even when data is waiting.
    if (dl != 0 && dl <= nowNs()) {
      res.err = ErrTimeout;
      break;
    }
    if (waitFirst) {
      waitFirst = false;
      if (Error e = waitReady(false)) {
        res.err = e;
        break;
      }
    }
    sock::SysIo r = sock::sysRead(fd_, buf, n);
    if (r.status == sock::Status::kDone) {
      if (r.n > 0) {
        res.n = r.n;
        // A full buffer suggests more is queued, so the next read tries recv before polling. This
        // is only a hint: if it is wrong, recv reports kWouldBlock and the loop waits as usual.
        if (sock::kRecvFirstAfterFullRead && res.n == n)
          readable_.store(true, std::memory_order_relaxed);
      } else if (n > 0) {
        // The shutdown in our own close() also reads as an end of stream, so the flag decides
        // which it was.
        res.err = closedFlag_.load() ? ErrClosed : ErrEOF;
      }
      break;
    }
    if (r.status == sock::Status::kInterrupted) continue;
    if (r.status != sock::Status::kWouldBlock) {
      res.err = closedFlag_.load() ? ErrClosed : sock::sockError("read", r.code);
      break;
    }
    if (Error e = waitReady(false)) {
      res.err = e;
      break;
    }
  }
  // The loop leaves by break, not return, so that this always runs; a missed leave() would keep
  // close() from ever releasing the socket.
  leave();
  return res;
}

// Takes no data. Success is noted in readable_, so the next read skips its own poll. A zero limit
// leaves just the read deadline.
Error SocketConn::waitReadable(TimePoint limit) {
  if (broken_) return broken_;
  if (!enter()) return ErrClosed;
  Error e = waitReady(false, toNs(limit));
  // A close shuts the socket down, which polls as readable.
  if (!e && closedFlag_.load()) e = ErrClosed;
  if (!e) readable_.store(true, std::memory_order_relaxed);
  leave();
  return e;
}

IoResult SocketConn::write(const void* buf, size_t n) {
  return writeUntil(buf, n, 0);
}

// The limit is fixed once, so several waits within one write share it. It is consulted only when
// the socket would block.
IoResult SocketConn::writeWithin(const void* buf, size_t n, Duration wait) {
  return writeUntil(buf, n,
                    nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
}

// On an error res.n still tells how many bytes went out before it.
IoResult SocketConn::writeUntil(const void* buf, size_t n, int64_t limitNs) {
  if (broken_) return {0, broken_};
  if (!enter()) return {0, ErrClosed};
  IoResult res;
  const char* p = static_cast<const char*>(buf);
  while (res.n < n) {
    int64_t dl = writeDeadline_.load();
    if (dl != 0 && dl <= nowNs()) {
      res.err = ErrTimeout;
      break;
    }
    sock::SysIo r = sock::sysWrite(fd_, p + res.n, n - res.n);
    if (r.status == sock::Status::kDone) {
      res.n += r.n;
      continue;
    }
    if (r.status == sock::Status::kInterrupted) continue;
    if (r.status != sock::Status::kWouldBlock) {
      res.err = closedFlag_.load() ? ErrClosed : sock::sockError("write", r.code);
      break;
    }
    if (Error e = waitReady(true, limitNs)) {
      res.err = e;
      break;
    }
  }
  leave();
  return res;
}

// closed_ belongs to the lock; closedFlag_ repeats it for the loops, which read it without
// locking.
Error SocketConn::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    closedFlag_.store(true);
    if (inflight_ == 0) {
      sock::closeSocket(fd_);
      fd_ = kNoSocket;
    } else {
      // The socket stays valid for the blocked calls, which the wake-ups
      // below end; shutdown tells the other side now.
      sock::shutdownBoth(fd_);
    }
  }
  if (!broken_) {
    // Sent after the flag is set, so a woken call finds it and returns ErrClosed.
    sock::wakeUp(readWake_);
    sock::wakeUp(writeWake_);
  }
  return {};
}

Error SocketConn::closeWrite() {
  if (!enter()) return ErrClosed;
  Error e = sock::shutdownSend(fd_);
  leave();
  return e;
}

void SocketConn::setReadDeadline(TimePoint t) {
  // Stored before the wake-up; the other way round a waiter could wake, load the old deadline and
  // sleep on.
  readDeadline_.store(toNs(t));
  if (!broken_) sock::wakeUp(readWake_);
}

void SocketConn::setWriteDeadline(TimePoint t) {
  writeDeadline_.store(toNs(t));
  if (!broken_) sock::wakeUp(writeWake_);
}

std::string SocketConn::sockAddr(bool peer) const {
  // Under the lock close() cannot release the number to another socket.
  std::lock_guard lk(mu_);
  NativeSocket fd = fd_.load();
  if (fd == kNoSocket) return {};
  return sock::sockName(fd, peer);
}

std::string SocketConn::localAddr() const {
  return sockAddr(false);
}

std::string SocketConn::remoteAddr() const {
  return sockAddr(true);
}

// Listener

Result<std::unique_ptr<Listener>> Listener::make(NativeSocket fd, std::string unixPath) {
  // On failure both the descriptor and the socket file are removed, since no Listener exists to do
  // it later.
  Error err;
  NativeSocket wake = sock::makeWake(&err);
  if (wake == kNoSocket) {
    sock::closeSocket(fd);
    if (!unixPath.empty()) sock::removeSocketFile(unixPath);
    return err;
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(unixPath)));
}

// addr_ is worked out once, so addr() still answers after a close. It reads fd_ and unixPath_,
// which must therefore be declared before it.
Listener::Listener(NativeSocket fd, NativeSocket wake, std::string unixPath)
    : fd_(fd),
      wake_(wake),
      unixPath_(std::move(unixPath)),
      addr_(unixPath_.empty() ? sock::sockName(fd_, false) : unixPath_) {
  sock::setNonBlocking(fd_);
}

// If close() already ran, this second call just returns ErrClosed. The socket is closed here
// unless releaseLocked() has done so.
Listener::~Listener() {
  close();
  if (fd_ != kNoSocket && !released_.load()) sock::closeSocket(fd_);
  sock::closeSocket(wake_);
}

// The caller holds mu_. The socket goes once the listener is closed and no accept is running, and
// released_ keeps that to one time. With kStopListeningRefuses it stays open until the destructor.
void Listener::releaseLocked() {
  if (sock::kStopListeningRefuses || !closed_ || inflight_ > 0 || released_.load()) return;
  sock::closeSocket(fd_);
  released_.store(true);
}

Result<ConnPtr> Listener::accept() {
  return accept({});
}

Result<ConnPtr> Listener::accept(const std::function<bool(const std::string& ip)>& drop) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    ++inflight_;
  }
  // Runs on every return below, so the last accept to leave after a close can release the socket.
  struct Leave {
    Listener* self;
    ~Leave() {
      std::lock_guard lk(self->mu_);
      --self->inflight_;
      self->releaseLocked();
    }
  } leave{this};
  for (;;) {
    if (closedFlag_.load()) return ErrClosed;
    sock::Accepted a = sock::sysAccept(fd_, static_cast<bool>(drop));
    if (a.status == sock::Status::kDone) {
      // Dropped before any other system call on it: a flood from a blocked
      // address costs an accept and a close each.
      if (a.tcp && drop && drop(a.ip)) {
        sock::closeSocket(a.s);
        continue;
      }
      if (a.tcp) tuneTcpSocket(a.s);
      auto conn = SocketConn::make(a.s);
      if (conn) return ConnPtr(std::move(*conn));
      // Out of descriptors for its wake-ups: that one is closed, as below.
      a.status = sock::Status::kOutOfSockets;
    } else if (a.status == sock::Status::kInterrupted) {
      continue;
    }
    // Waiting on wake_ instead of sleeping lets close() end the pause early.
    if (a.status == sock::Status::kOutOfSockets) {
      // Out of descriptors: back off briefly instead of spinning.
      sock::waitWake(wake_, 100);
      continue;
    }
    if (a.status != sock::Status::kWouldBlock) {
      if (closedFlag_.load()) return ErrClosed;
      return sock::sockError("accept", a.code);
    }
    int code = 0;
    // wake_ is not drained here: only close() signals it, and left signalled it ends every waiting
    // accept, each of which then finds the flag.
    if (sock::waitReady(fd_, sock::Dir::kRead, wake_, -1, &code) == sock::Ready::kFailed)
      return sock::sockError("poll", code);
  }
}

Error Listener::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    closedFlag_.store(true);
    sock::stopListening(fd_);
    releaseLocked();
  }
  sock::wakeUp(wake_);
  if (!unixPath_.empty()) sock::removeSocketFile(unixPath_);
  return {};
}

std::string Listener::addr() const {
  return addr_;
}

// Addresses

const Error ErrMissingPort = Error::make("missing port in address");
const Error ErrHostNotFound = Error::make("host not found");
const Error ErrPortRange = Error::make("port out of range 0 to 65535");
const Error ErrConnRefused = Error::make("connection refused");

namespace {

// getaddrinfo takes a number above 65535 modulo 65536, so 99999 would
// quietly become 34463.
Result<HostPort> checkPort(const std::string& addr, HostPort hp) {
  const std::string& p = hp.port;
  // The length test comes first, so stoi sees at most 99999 and cannot overflow. Six digits are
  // refused even with leading zeros; empty ports and service names pass through.
  if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos &&
      (p.size() > 5 || std::stoi(p) > 65535))
    return Error::withCause("address " + addr + ": port " + p + " out of range 0 to 65535",
                            ErrPortRange);
  return hp;
}

}  // namespace

// "[::1]:80" gives host "::1" and port "80", ":80" gives an empty host, and "::1:80" is refused
// because an IPv6 host needs its brackets.
Result<HostPort> splitHostPort(const std::string& addr) {
  auto missing = [&] { return Error::wrap("address " + addr, ErrMissingPort); };
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return Error::make("address " + addr + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
    return checkPort(addr, HostPort{addr.substr(1, close - 1), addr.substr(close + 2)});
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return missing();
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos)
    return Error::make("address " + addr + ": too many colons in address");
  return checkPort(addr, HostPort{host, addr.substr(colon + 1)});
}

// Takes the host without brackets and adds them when it holds a colon, so splitHostPort can undo
// it.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool hasNumericPort(const std::string& addr) {
  auto hp = splitHostPort(addr);
  return hp && !hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos;
}

Error checkListenAddress(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  if (!hasNumericPort(addr))
    return Error::make("address " + addr + ": the port must be a number from 0 to 65535");
  return sock::resolveForListen(addr);
}

// Port 0 lets the system choose a free one. The listener goes away on return; the two connections
// stay.
Result<std::pair<ConnPtr, ConnPtr>> tcpPair() {
  auto l = listenTcp("127.0.0.1:0");
  if (!l) return l.error();
  return pairThrough(**l);
}

Result<std::pair<ConnPtr, ConnPtr>> pairThrough(Listener& l) {
  // Anyone on this machine may connect to the temporary listener; only the
  // end we dialled may become the pair's other half.
  constexpr int kStrangers = 16;
  // The system completes the connection while it waits in the listen queue, so one thread can dial
  // first and accept afterwards.
  auto c = dialTcp(Context::background(), l.addr(), std::chrono::seconds(10));
  if (!c) return c.error();
  const std::string want = (*c)->localAddr();
  // Up to 17 accepts: 16 strangers and our own end. A stranger's connection is closed when s goes
  // out of scope.
  for (int i = 0; i <= kStrangers; ++i) {
    auto s = l.accept();
    if (!s) return s.error();
    if (!want.empty() && (*s)->remoteAddr() == want)
      return std::make_pair(std::move(*c), std::move(*s));
  }
  return Error::make("loopback pair: too many other connections to the temporary listener");
}

}  // namespace vc
