// The socket runtime on Linux: non-blocking sockets polled together with an
// eventfd that close() and deadline changes write to.
#include "base/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/conn_sys.h"

namespace vc {

namespace {

// Makes the Linux system calls behind stream sockets, listeners and dials, and turns errno values
// into statuses and errors. The functions in sock are the primitives: reads, writes and accepts
// report would-block apart from failure, and waitReady polls a socket together with an eventfd
// that another thread can signal. Listening and dialling resolve an address, make and tune a
// socket, then hand the descriptor to Listener::make or SocketConn::make, which own it from then
// on. Before that hand-over, a failing path closes the descriptor itself. The same eventfd pattern
// ends a pending connect on cancellation and stops the HangupWatch task.
void wake(int efd) {
  uint64_t one = 1;
  // Adds 1 to the eventfd's counter, which keeps it readable until someone reads it, so a wake
  // sent before the poll starts is not lost.
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

// One read takes the whole count and resets it to 0: after three wakes it yields 3, and the next
// poll blocks again.
void drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // Close-on-exec keeps a spawned program from inheriting the socket and holding the connection
  // open after we close it.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The IP address of an AF_INET or AF_INET6 address and its port; an empty
// host for other families.
std::string ipOf(const sockaddr_storage& ss, int* port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    if (port) *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    if (port) *port = ntohs(in6->sin6_port);
  }
  return host;
}

std::string sockName(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // An unnamed unix socket, typically the dialling end, has an address that stops before
    // sun_path, so there is no path to read.
    if (len <= offsetof(sockaddr_un, sun_path)) return "@";
    return std::string(un->sun_path);
  }
  int port = 0;
  std::string host = ipOf(ss, &port);
  if (host.empty()) return {};
  return joinHostPort(host, port);
}

Error setIntOpt(int fd, int level, int opt, int val, const char* name) {
  if (setsockopt(fd, level, opt, &val, sizeof val) != 0) return sysError(name, errno);
  return {};
}

}  // namespace

// Linux sockets need no set-up for the process, so this cannot fail.
Error startSockets() {
  return {};
}

// Applies the options in order and stops at the first that the kernel refuses; those already set
// stay, and the caller still owns fd.
Error tuneTcpSocket(int fd) {
  using namespace std::chrono;
  const LinkTiming& t = linkTiming();
  if (Error e = setIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "set TCP_NODELAY")) return e;
  if (Error e = setIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, t.keepAlive ? 1 : 0, "set SO_KEEPALIVE"))
    return e;
  if (t.keepAlive) {
    // The kernel counts in whole seconds; round up so a short timing never
    // turns into "off".
    auto secs = [](Duration d) {
      // Adding 999 ms before truncating rounds up: 1500 ms becomes 2499 ms and so 2 s, while 2000
      // ms stays 2 s. Zero gives 0 and is raised to 1.
      auto s = duration_cast<seconds>(d + milliseconds(999)).count();
      return static_cast<int>(s < 1 ? 1 : s);
    };
    if (Error e = setIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs(t.idle), "set TCP_KEEPIDLE"))
      return e;
    if (Error e = setIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs(t.interval), "set TCP_KEEPINTVL"))
      return e;
    if (Error e = setIntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, t.count, "set TCP_KEEPCNT")) return e;
  }
  // This option counts in milliseconds, unlike the keep-alive ones: the default link timeout of
  // 120 s is passed as 120000.
  int ms = static_cast<int>(duration_cast<milliseconds>(t.linkTimeout).count());
  return setIntOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, ms, "set TCP_USER_TIMEOUT");
}

// The system calls under SocketConn and Listener

namespace sock {

namespace {

// Keeps the passing conditions apart from real failures; the raw code goes along for the error
// text.
SysIo fromErrno(int err) {
  if (err == EINTR) return {0, Status::kInterrupted, err};
  if (err == EAGAIN || err == EWOULDBLOCK) return {0, Status::kWouldBlock, err};
  return {0, Status::kFailed, err};
}

}  // namespace

SysIo sysRead(int s, void* buf, size_t n) {
  ssize_t r = ::recv(s, buf, n, 0);
  // A result of 0 is also kDone: for a non-empty buffer it means that the peer ended its stream.
  if (r >= 0) return {static_cast<size_t>(r), Status::kDone, 0};
  return fromErrno(errno);
}

SysIo sysWrite(int s, const void* buf, size_t n) {
  // Without MSG_NOSIGNAL, writing to a connection that the peer has closed would raise SIGPIPE,
  // which by default ends the process; this way it is an EPIPE error.
  ssize_t r = ::send(s, buf, n, MSG_NOSIGNAL);
  if (r >= 0) return {static_cast<size_t>(r), Status::kDone, 0};
  return fromErrno(errno);
}

// A const at namespace scope is private to its source file unless declared extern, which lets the
// shared socket code link to these two.
extern const bool kRecvFirstAfterFullRead = false;
extern const bool kStopListeningRefuses = true;

// Waits for one direction of s or for the wake-up; a negative timeoutMs waits without limit. *code
// is written only with kFailed, and kNeither means that the time ran out.
Ready waitReady(int s, Dir dir, int wakeFd, int timeoutMs, int* code) {
  pollfd pfds[2] = {{s, static_cast<short>(dir == Dir::kWrite ? POLLOUT : POLLIN), 0},
                    {wakeFd, POLLIN, 0}};
  if (::poll(pfds, 2, timeoutMs) < 0) {
    if (errno == EINTR) return Ready::kInterrupted;
    *code = errno;
    return Ready::kFailed;
  }
  // The wake-up is looked at first, so a socket that is ready all the time cannot hide a close or
  // a changed deadline.
  if (pfds[1].revents) return Ready::kWake;
  if (pfds[0].revents) return Ready::kSocket;
  return Ready::kNeither;
}

// Sleeps up to ms milliseconds but ends early on a wake-up. It does not drain the wake-up or tell
// which of the two happened.
void waitWake(int wakeFd, int ms) {
  pollfd p{wakeFd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

int makeWake(Error* err) {
  // Non-blocking, so draining a wake-up that nobody has signalled returns at once instead of
  // hanging.
  int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w < 0) *err = sysError("eventfd", errno);
  return w;
}

void wakeUp(int w) {
  wake(w);
}

void drainWake(int w) {
  drain(w);
}

void setNonBlocking(int s) {
  // The qualifier is needed: a plain setNonBlocking here would name this function and call itself
  // without end.
  vc::setNonBlocking(s);
}

void closeSocket(int s) {
  ::close(s);
}

// Shuts both directions but keeps the descriptor allocated, so its number cannot be reused while
// another thread is still in a call on it. closeSocket is what frees it.
void shutdownBoth(int s) {
  ::shutdown(s, SHUT_RDWR);
}

Error shutdownSend(int s) {
  if (::shutdown(s, SHUT_WR) != 0) return sysError("shutdown", errno);
  return {};
}

// On Linux, shutting down a listening socket takes it out of the listening state: a blocked poll
// wakes and new connections are refused, with the descriptor still open.
void stopListening(int s) {
  ::shutdown(s, SHUT_RDWR);
}

void removeSocketFile(const std::string& path) {
  ::unlink(path.c_str());
}

std::string sockName(int s, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  // Fails, for instance, when the peer is asked for on a socket that is not connected; the name is
  // then empty.
  if ((peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0) return {};
  return vc::sockName(ss, len);
}

Error sockError(const std::string& op, int code) {
  return sysError(op, code);
}

Accepted sysAccept(int l, bool wantIp) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  // accept4 sets both flags as the descriptor is made, so a program spawned at that moment by
  // another thread cannot inherit it.
  int c = ::accept4(l, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  Accepted a;
  if (c < 0) {
    int err = errno;
    a.code = err;
    // ECONNABORTED means that one queued connection died before it was accepted. The listener
    // itself is fine, so this counts as an interruption and not as a failure.
    if (err == EINTR || err == ECONNABORTED)
      a.status = Status::kInterrupted;
    else if (err == EMFILE || err == ENFILE)
      a.status = Status::kOutOfSockets;
    else if (err == EAGAIN || err == EWOULDBLOCK)
      a.status = Status::kWouldBlock;
    else
      a.status = Status::kFailed;
    return a;
  }
  a.s = c;
  a.tcp = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
  // The text form is made only on request; a unix peer has no IP, so its ip stays empty.
  if (a.tcp && wantIp) a.ip = ipOf(peer, nullptr);
  return a;
}

}  // namespace sock

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel rather than the address given, so a listener bound to port 0 reports the port
  // it was assigned.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool Listener::pending() const {
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes poll report the present state and return.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool inputWaiting(const Conn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  // Any event counts, not just POLLIN: poll also reports a hang-up or an error unasked, and a read
  // would then return at once too.
  return c.fd() >= 0 && ::poll(&p, 1, 0) > 0;
}

std::string peerCredentials(const Conn& c) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The pid check drops sockets for which the kernel has no peer process, such as TCP ones.
  if (c.fd() >= 0 && ::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
      len == sizeof cred && cred.pid > 0)
    return "uid=" + std::to_string(cred.uid) + " pid=" + std::to_string(cred.pid);
  return {};
}

HangupWatch::HangupWatch(const Conn& c, Context ctx)
    : fd_(c.fd()), ctx_(std::move(ctx)), stop_(eventfd(0, EFD_CLOEXEC)) {
  // Without a task, task_ stays as constructed and the destructor has only stop_ to close. fd_ is
  // borrowed, so the watch should end before the connection closes it.
  if (fd_ < 0 || stop_ < 0) return;
  if (auto t = Task::start([this] { loop(); })) task_ = std::move(*t);
}

// The order matters: the wake ends loop(), the join waits for it, and only then is stop_ closed.
// Closing it earlier could leave the task polling a number already reused.
HangupWatch::~HangupWatch() {
  if (stop_ >= 0) wake(stop_);
  task_.join();
  if (stop_ >= 0) ::close(stop_);
}

void HangupWatch::loop() {
  // POLLRDHUP also fires when the peer ends just its sending direction. POLLIN is left out, so
  // unread data does not wake the task.
  pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the socket, so a watch being destroyed does not cancel the context when both
    // are ready.
    if (p[1].revents) return;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      ctx_.cancel();
      return;
    }
  }
}

namespace {

// Frees the resolver's list on every way out of a function; addresses taken from it are valid only
// while this object lives.
struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

// Fills out with stream addresses for addr. passive asks for addresses to bind: an empty host then
// means the wildcard, otherwise the loopback.
Error resolve(const std::string& addr, bool passive, AddrInfo& out) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // Port 0 lets the kernel choose a free port when the address is bound.
  if (hp->port.empty()) hp->port = "0";
  int rc = getaddrinfo(host, hp->port.c_str(), &hints, &out.ai);
  if (rc != 0) {
    std::string text = "lookup " + addr + ": " + gai_strerror(rc);
    // These codes share one cause that callers can test for, while the text keeps the resolver's
    // own reason.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL)
      return Error::withCause(text, ErrHostNotFound);
    return Error::make(text);
  }
  if (passive && !host) {
    // Prefer the IPv6 wildcard (dual stack) for ":port", as users expect.
    for (addrinfo* p = out.ai; p; p = p->ai_next) {
      // Swaps the contents and leaves the links alone, so out.ai stays the head of the list to be
      // freed. The wildcard that was first moves to p's place and is still tried later.
      if (p->ai_family == AF_INET6) {
        std::swap(p->ai_addr, out.ai->ai_addr);
        std::swap(p->ai_addrlen, out.ai->ai_addrlen);
        std::swap(p->ai_family, out.ai->ai_family);
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Runs the same resolution as listenTcp and drops the result, so nothing is bound.
Error sock::resolveForListen(const std::string& addr) {
  AddrInfo ai;
  return resolve(addr, true, ai);
}

// Returns a listener on the first address that works. A failed socket, bind or listen moves on to
// the next one, and the last such error is reported when none is left.
Result<ListenerPtr> listenTcp(const std::string& addr) {
  AddrInfo ai;
  if (Error e = resolve(addr, true, ai)) return e;
  Error last;
  for (addrinfo* p = ai.ai; p; p = p->ai_next) {
    int fd = ::socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = sysError("socket", errno);
      continue;
    }
    int one = 1;
    // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT;
    // it has to be set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (p->ai_family == AF_INET6) {
      int zero = 0;
      // With V6ONLY off, the IPv6 wildcard takes IPv4 connections as well. This too must come
      // before bind.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (Error e = tuneTcpSocket(fd)) {
      ::close(fd);
      return e;
    }
    if (::bind(fd, p->ai_addr, p->ai_addrlen) != 0) {
      last = sysError("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, 512) != 0) {
      last = sysError("listen", errno);
      ::close(fd);
      continue;
    }
    // make closes fd when it fails, so closing it here as well could hit a number already reused.
    auto l = Listener::make(fd, "");
    if (!l) return l.error();
    return ListenerPtr(std::move(*l));
  }
  return last ? last : Error::make("no address to listen on");
}

Result<ListenerPtr> listenUnix(const std::string& path) {
  sockaddr_un un{};
  // Using >= leaves room for the terminating zero, which the zeroed struct supplies: with a
  // sun_path of 108 bytes, the longest path is 107.
  if (path.size() >= sizeof un.sun_path) return Error::make("socket path too long: " + path);
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    Error e = sysError("bind " + path, errno);
    ::close(fd);
    return e;
  }
  // The bind above created the socket file, so a failure from here on removes it. After a failed
  // bind it stays, as it may belong to another server.
  if (::listen(fd, 128) != 0) {
    Error e = sysError("listen " + path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  auto l = Listener::make(fd, path);
  if (!l) return l.error();
  return ListenerPtr(std::move(*l));
}

namespace {

Error connectError(int err) {
  Error e = sysError("connect", err);
  // Keeps the system's text but adds a cause, so that callers can tell a refusal from other
  // failures.
  return err == ECONNREFUSED ? Error::withCause(e.text(), ErrConnRefused) : e;
}

// Caps the doubling pause between tries: 5, 10, 20, 40, 80, then 100 ms each time.
constexpr auto kBusyRetryMax = std::chrono::milliseconds(100);

// Connects a non-blocking socket, waking on the context.
Error connectFd(const Context& ctx, int fd, const sockaddr* sa, socklen_t len, Duration timeout) {
  setNonBlocking(fd);
  // One end time covers both the busy retries and the wait for the connection.
  const TimePoint until = Clock::now() + timeout;
  // A unix socket whose queue of new connections is full answers EAGAIN at
  // once instead of EINPROGRESS: its server is busy, not gone.
  for (Duration pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, Duration(kBusyRetryMax))) {
    if (::connect(fd, sa, len) == 0) return {};
    if (errno != EAGAIN || sa->sa_family != AF_UNIX) break;
    // Gives up now if the next pause would reach the end time, instead of sleeping through it.
    if (Clock::now() + pause >= until) return ErrTimeout;
    if (ctx.waitFor(pause)) return ctx.err();
  }
  // Nothing has run since the failed connect, so errno is still its result. EINPROGRESS means that
  // the connection is under way and can be polled for.
  if (errno != EINPROGRESS) return connectError(errno);
  // Shared with the cancel callback, which may still run after we return.
  struct Wake {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Wake() { ::close(fd); }
  };
  auto w = std::make_shared<Wake>();
  int efd = w->fd;
  if (efd < 0) return sysError("eventfd", errno);
  // The callback holds its own reference to the eventfd, so a late cancellation writes to an open
  // descriptor and not to a reused number.
  AfterCancel stop = ctx.afterCancel([w] { wake(w->fd); });
  TimePoint deadline = until;
  Error res;
  for (;;) {
    // The wake-up only makes the loop turn; this check decides. It also catches a context that
    // ended before the first poll.
    if (ctx.done()) {
      res = ctx.err();
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      res = ErrTimeout;
      break;
    }
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
    // The duration was cut to whole milliseconds, so 1 is added: with 2.7 ms left, poll gets 3 and
    // does not return just short of the deadline.
    int r = ::poll(pfds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (pfds[0].revents) {
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded (0) or
      // why it failed.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) res = connectError(soerr);
      break;
    }
  }
  stop.stop();
  return res;
}

}  // namespace

// Tries the resolved addresses in order. Each gets the full timeout anew, so several failing ones
// can take longer than timeout in all.
Result<ConnPtr> dialTcp(const Context& ctx, const std::string& addr, Duration timeout,
                        const std::string& source) {
  AddrInfo ai;
  if (Error e = resolve(addr, false, ai)) return Error::wrap("dial tcp " + addr, e);
  Error last;
  for (addrinfo* p = ai.ai; p; p = p->ai_next) {
    int fd = ::socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = sysError("socket", errno);
      continue;
    }
    if (Error e = tuneTcpSocket(fd)) {
      ::close(fd);
      return Error::wrap("dial tcp " + addr, e);
    }
    if (!source.empty()) {
      AddrInfo src;
      // Port 0 fixes only the local address and leaves the port to the kernel. A source that
      // cannot be resolved or bound ends the dial.
      Error e = resolve(joinHostPort(source, 0), true, src);
      if (!e && ::bind(fd, src.ai->ai_addr, src.ai->ai_addrlen) != 0) e = sysError("bind", errno);
      if (e) {
        ::close(fd);
        return Error::wrap("dial tcp " + addr, e);
      }
    }
    Error e = connectFd(ctx, fd, p->ai_addr, p->ai_addrlen, timeout);
    if (!e) {
      // From here the connection owns fd, and make closes it on failure.
      auto c = SocketConn::make(fd);
      if (!c) return Error::wrap("dial tcp " + addr, c.error());
      return ConnPtr(std::move(*c));
    }
    ::close(fd);
    last = e;
    // A cancelled context or a timeout ends the dial, while a refusal, for example, goes on to the
    // next address.
    if (e.is(ErrCanceled) || e.is(ErrDeadlineExceeded) || e.is(ErrTimeout)) break;
  }
  return Error::wrap("dial tcp " + addr, last);
}

Result<ConnPtr> dialUnix(const Context& ctx, const std::string& path, Duration timeout) {
  sockaddr_un un{};
  if (path.size() >= sizeof un.sun_path) return Error::make("socket path too long: " + path);
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  // A server whose queue is full is retried inside connectFd until the timeout. A socket file that
  // nobody listens on any more gives ErrConnRefused as the cause.
  Error e = connectFd(ctx, fd, reinterpret_cast<sockaddr*>(&un), sizeof un, timeout);
  if (e) {
    ::close(fd);
    return Error::wrap("dial unix " + path, e);
  }
  auto c = SocketConn::make(fd);
  if (!c) return Error::wrap("dial unix " + path, c.error());
  return ConnPtr(std::move(*c));
}

}  // namespace vc
