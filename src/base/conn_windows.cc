// The socket runtime on Windows: non-blocking Winsock sockets polled with
// WSAPoll together with a wake-up socket (a UDP socket connected to itself)
// that close() and deadline changes send a byte to. shutdown() alone does
// not end a WSAPoll everywhere, so every wait includes the wake-up.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they extend.
#include <afunix.h>
#include <mstcpip.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "base/conn.h"
#include "base/conn_sys.h"
#include "base/socket_windows.h"
#include "base/winstr_windows.h"

namespace vc {

namespace winsock {

SOCKET newSocket(int family, int type, int proto) {
  return WSASocketW(family, type, proto, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void setNonBlocking(SOCKET s) {
  u_long one = 1;
  ioctlsocket(s, FIONBIO, &one);
}

SOCKET makeWake(int* err) {
  *err = 0;
  if (Error e = startSockets()) {
    *err = WSASYSNOTREADY;
    return INVALID_SOCKET;
  }
  SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return s;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  setNonBlocking(s);
  return s;
}

void wake(SOCKET w) {
  char one = 1;
  (void)::send(w, &one, 1, 0);
}

void drain(SOCKET w) {
  char buf[64];
  while (::recv(w, buf, sizeof buf, 0) > 0) {
  }
}

Error wsaError(const std::string& op, int code) {
  return winError(op, static_cast<unsigned long>(code));
}

}  // namespace winsock

namespace {

using winsock::drain;
using winsock::makeWake;
using winsock::newSocket;
using winsock::setNonBlocking;
using winsock::wake;
using winsock::wsaError;

// Windows' own TCP_MAXRT (ws2ipdef.h has it only in newer SDKs): seconds
// that unacknowledged data may wait before the connection is dropped.
constexpr int kTcpMaxRT = 5;
// TCP_KEEPCNT, Windows 10 1703 and later; older systems send 10 probes.
constexpr int kTcpKeepCnt = 16;

int clampLen(size_t n) {
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

void noInherit(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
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

std::string sockName(const sockaddr_storage& ss, int len) {
  if (ss.ss_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    if (len <= static_cast<int>(offsetof(sockaddr_un, sun_path))) return "@";
    return std::string(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
  }
  int port = 0;
  std::string host = ipOf(ss, &port);
  if (host.empty()) return {};
  return joinHostPort(host, port);
}

Error setIntOpt(SOCKET s, int level, int opt, int val, const char* name) {
  if (setsockopt(s, level, opt, reinterpret_cast<const char*>(&val), sizeof val) != 0)
    return wsaError(name, WSAGetLastError());
  return {};
}

// Whole seconds or milliseconds, rounded up so that a short timing never
// turns into "off".
DWORD ceilMs(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(ms < 1 ? 1 : ms);
}

}  // namespace

Error tuneTcpSocket(NativeSocket fd) {
  const LinkTiming& t = linkTiming();
  if (Error e = setIntOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "set TCP_NODELAY")) return e;
  if (Error e = setIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, t.keepAlive ? 1 : 0, "set SO_KEEPALIVE"))
    return e;
  if (t.keepAlive) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = ceilMs(t.idle);
    ka.keepaliveinterval = ceilMs(t.interval);
    DWORD got = 0;
    if (WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) != 0)
      return wsaError("set SIO_KEEPALIVE_VALS", WSAGetLastError());
    // Older systems (and wine) have a fixed count of 10 probes.
    int count = t.count;
    if (setsockopt(fd, IPPROTO_TCP, kTcpKeepCnt, reinterpret_cast<const char*>(&count),
                   sizeof count) != 0) {
      int err = WSAGetLastError();
      if (err != WSAENOPROTOOPT) return wsaError("set TCP_KEEPCNT", err);
    }
  }
  auto secs = std::chrono::ceil<std::chrono::seconds>(t.linkTimeout).count();
  int maxrt = static_cast<int>(secs < 1 ? 1 : secs);
  if (setsockopt(fd, IPPROTO_TCP, kTcpMaxRT, reinterpret_cast<const char*>(&maxrt), sizeof maxrt) !=
      0) {
    int err = WSAGetLastError();
    if (err != WSAENOPROTOOPT) return wsaError("set TCP_MAXRT", err);
    warnLinkOnce(
        "TCP_MAXRT is not supported by this system; links notice a vanished peer by keep-alive "
        "alone");
  }
  return {};
}

Error startSockets() {
  static std::once_flag once;
  static Error failed;
  std::call_once(once, [] {
    WSADATA d;
    if (int rc = WSAStartup(MAKEWORD(2, 2), &d); rc != 0) failed = wsaError("WSAStartup", rc);
  });
  return failed;
}

// The system calls under SocketConn and Listener

namespace sock {

namespace {

SysIo fromWsa(int err) {
  if (err == WSAEINTR) return {0, Status::kInterrupted, err};
  if (err == WSAEWOULDBLOCK) return {0, Status::kWouldBlock, err};
  return {0, Status::kFailed, err};
}

}  // namespace

SysIo sysRead(NativeSocket s, void* buf, size_t n) {
  int r = ::recv(s, static_cast<char*>(buf), clampLen(n), 0);
  if (r >= 0) return {static_cast<size_t>(r), Status::kDone, 0};
  return fromWsa(WSAGetLastError());
}

SysIo sysWrite(NativeSocket s, const void* buf, size_t n) {
  int r = ::send(s, static_cast<const char*>(buf), clampLen(n), 0);
  if (r >= 0) return {static_cast<size_t>(r), Status::kDone, 0};
  return fromWsa(WSAGetLastError());
}

// A byte-at-a-time reader then makes half the calls, each dear under wine.
extern const bool kRecvFirstAfterFullRead = true;
extern const bool kStopListeningRefuses = false;

Ready waitReady(NativeSocket s, Dir dir, NativeSocket wakeSock, int timeoutMs, int* code) {
  WSAPOLLFD pfds[2] = {{s, static_cast<short>(dir == Dir::kWrite ? POLLWRNORM : POLLRDNORM), 0},
                       {wakeSock, POLLRDNORM, 0}};
  if (WSAPoll(pfds, 2, timeoutMs) == SOCKET_ERROR) {
    int err = WSAGetLastError();
    if (err == WSAEINTR) return Ready::kInterrupted;
    *code = err;
    return Ready::kFailed;
  }
  if (pfds[1].revents) return Ready::kWake;
  if (pfds[0].revents) return Ready::kSocket;
  return Ready::kNeither;
}

void waitWake(NativeSocket wakeSock, int ms) {
  WSAPOLLFD p{wakeSock, POLLRDNORM, 0};
  WSAPoll(&p, 1, ms);
}

NativeSocket makeWake(Error* err) {
  int code = 0;
  SOCKET w = winsock::makeWake(&code);
  if (w == INVALID_SOCKET) *err = wsaError("wake-up socket", code);
  return w;
}

void wakeUp(NativeSocket w) {
  wake(w);
}

void drainWake(NativeSocket w) {
  drain(w);
}

void setNonBlocking(NativeSocket s) {
  winsock::setNonBlocking(s);
}

void closeSocket(NativeSocket s) {
  closesocket(s);
}

void shutdownBoth(NativeSocket s) {
  ::shutdown(s, SD_BOTH);
}

Error shutdownSend(NativeSocket s) {
  if (::shutdown(s, SD_SEND) != 0) return wsaError("shutdown", WSAGetLastError());
  return {};
}

// The wake-up alone ends a blocked accept.
void stopListening(NativeSocket) {}

void removeSocketFile(const std::string& path) {
  DeleteFileW(widen(path).c_str());
}

std::string sockName(NativeSocket s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? getpeername(s, sa, &len) : getsockname(s, sa, &len)) != 0) return {};
  return vc::sockName(ss, len);
}

Error sockError(const std::string& op, int code) {
  return wsaError(op, code);
}

Accepted sysAccept(NativeSocket l, bool wantIp) {
  sockaddr_storage peer{};
  int peerLen = sizeof peer;
  SOCKET c = ::accept(l, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  Accepted a;
  if (c == INVALID_SOCKET) {
    int err = WSAGetLastError();
    a.code = err;
    if (err == WSAEINTR || err == WSAECONNRESET)
      a.status = Status::kInterrupted;
    else if (err == WSAEMFILE || err == WSAENOBUFS)
      a.status = Status::kOutOfSockets;
    else if (err == WSAEWOULDBLOCK)
      a.status = Status::kWouldBlock;
    else
      a.status = Status::kFailed;
    return a;
  }
  noInherit(c);
  a.s = c;
  a.tcp = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
  if (a.tcp && wantIp) a.ip = ipOf(peer, nullptr);
  return a;
}

}  // namespace sock

int Listener::port() const {
  if (released_.load()) return 0;
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool Listener::pending() const {
  if (released_.load()) return false;
  WSAPOLLFD p{fd_, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & POLLRDNORM);
}

bool inputWaiting(const Conn& c) {
  if (c.fd() == kNoSocket) return false;
  WSAPOLLFD p{c.fd(), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0;
}

std::string peerCredentials(const Conn&) {
  return {};
}

HangupWatch::HangupWatch(const Conn& c, Context ctx) : fd_(c.fd()), ctx_(std::move(ctx)) {
  int err = 0;
  stop_ = makeWake(&err);
  if (fd_ == kNoSocket || stop_ == INVALID_SOCKET) return;
  if (auto t = Task::start([this] { loop(); })) task_ = std::move(*t);
}

HangupWatch::~HangupWatch() {
  if (stop_ != INVALID_SOCKET) wake(stop_);
  task_.join();
  if (stop_ != INVALID_SOCKET) closesocket(stop_);
}

void HangupWatch::loop() {
  // WSAPoll has no read-side hang-up event: a readable socket is peeked at,
  // and the end of the stream or an error is the hang-up. Bytes of a next
  // request end the watch instead, since the peer is evidently there.
  WSAPOLLFD p[2] = {{fd_, POLLRDNORM, 0}, {stop_, POLLRDNORM, 0}};
  for (;;) {
    if (WSAPoll(p, 2, -1) == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    char c;
    int n = ::recv(fd_, &c, 1, MSG_PEEK);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) ctx_.cancel();
    return;
  }
}

// Addresses

namespace {

struct AddrInfo {
  ADDRINFOW* ai = nullptr;
  ~AddrInfo() {
    if (ai) FreeAddrInfoW(ai);
  }
};

Error resolve(const std::string& addr, bool passive, AddrInfo& out) {
  if (Error e = startSockets()) return e;
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  bool ok = true;
  std::wstring host = widen(hp->host, &ok);
  if (!ok) return Error::withCause("lookup " + addr + ": host name is not UTF-8", ErrHostNotFound);
  if (hp->port.empty()) hp->port = "0";
  std::wstring port = widen(hp->port);
  int rc = GetAddrInfoW(hp->host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.ai);
  if (rc != 0) {
    std::string text = "lookup " + addr + ": " + winErrorText(static_cast<unsigned long>(rc));
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSATRY_AGAIN || rc == WSANO_RECOVERY)
      return Error::withCause(text, ErrHostNotFound);
    return Error::make(text);
  }
  if (passive && hp->host.empty()) {
    // Prefer the IPv6 wildcard (dual stack) for ":port", as users expect.
    for (ADDRINFOW* p = out.ai; p; p = p->ai_next) {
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

// AF_UNIX exists from Windows 10 1803 on; elsewhere (and under wine) the
// socket call says the family is not supported.
Error unixSocketError(const std::string& op, int err) {
  if (err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT || err == WSAEINVAL)
    return Error::make(op +
                       ": unix sockets are not available on this system (Windows 10 version 1803 "
                       "or later has them)");
  return wsaError(op, err);
}

Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un un{};
  if (path.size() >= sizeof un.sun_path) return Error::make("socket path too long: " + path);
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  return un;
}

}  // namespace

Error sock::resolveForListen(const std::string& addr) {
  AddrInfo ai;
  return resolve(addr, true, ai);
}

Result<ListenerPtr> listenTcp(const std::string& addr) {
  AddrInfo ai;
  if (Error e = resolve(addr, true, ai)) return e;
  Error last;
  for (ADDRINFOW* p = ai.ai; p; p = p->ai_next) {
    SOCKET fd = newSocket(p->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    // No SO_REUSEADDR: on Windows it lets another socket take over a port
    // in use, and a closed listener's port is free again without it.
    if (p->ai_family == AF_INET6) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    if (Error e = tuneTcpSocket(fd)) {
      closesocket(fd);
      return e;
    }
    if (::bind(fd, p->ai_addr, static_cast<int>(p->ai_addrlen)) != 0) {
      last = wsaError("bind", WSAGetLastError());
      closesocket(fd);
      continue;
    }
    if (::listen(fd, 512) != 0) {
      last = wsaError("listen", WSAGetLastError());
      closesocket(fd);
      continue;
    }
    auto l = Listener::make(fd, "");
    if (!l) return l.error();
    return ListenerPtr(std::move(*l));
  }
  return last ? last : Error::make("no address to listen on");
}

Result<ListenerPtr> listenUnix(const std::string& path) {
  if (Error e = startSockets()) return e;
  auto un = unixAddr(path);
  if (!un) return un.error();
  SOCKET fd = newSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return unixSocketError("listen " + path, WSAGetLastError());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*un), sizeof *un) != 0) {
    Error e = wsaError("bind " + path, WSAGetLastError());
    closesocket(fd);
    return e;
  }
  if (::listen(fd, 128) != 0) {
    Error e = wsaError("listen " + path, WSAGetLastError());
    closesocket(fd);
    DeleteFileW(widen(path).c_str());
    return e;
  }
  auto l = Listener::make(fd, path);
  if (!l) return l.error();
  return ListenerPtr(std::move(*l));
}

namespace {

Error connectError(int err) {
  Error e = wsaError("connect", err);
  return err == WSAECONNREFUSED ? Error::withCause(e.text(), ErrConnRefused) : e;
}

// Connects a non-blocking socket, waking on the context. select() rather
// than WSAPoll: older WSAPoll never reports a refused connection.
Error connectSocket(const Context& ctx, SOCKET fd, const sockaddr* sa, int len, Duration timeout) {
  setNonBlocking(fd);
  const TimePoint until = Clock::now() + timeout;
  if (::connect(fd, sa, len) == 0) return {};
  int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return connectError(err);
  // Shared with the cancel callback, which may still run after we return.
  struct Wake {
    int err = 0;
    SOCKET s = makeWake(&err);
    ~Wake() {
      if (s != INVALID_SOCKET) closesocket(s);
    }
  };
  auto w = std::make_shared<Wake>();
  if (w->s == INVALID_SOCKET) return wsaError("wake-up socket", w->err);
  SOCKET ws = w->s;
  AfterCancel stop = ctx.afterCancel([w] { wake(w->s); });
  Error res;
  for (;;) {
    if (ctx.done()) {
      res = ctx.err();
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      res = ErrTimeout;
      break;
    }
    fd_set wr, ex, rd;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_ZERO(&rd);
    FD_SET(fd, &wr);
    FD_SET(fd, &ex);
    FD_SET(ws, &rd);
    long ms = static_cast<long>(std::min<int64_t>(left.count(), 60000));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = ::select(0, &rd, &wr, &ex, &tv);
    if (r == SOCKET_ERROR) {
      res = wsaError("select", WSAGetLastError());
      break;
    }
    if (FD_ISSET(ws, &rd)) drain(ws);
    if (FD_ISSET(fd, &wr) || FD_ISSET(fd, &ex)) {
      int soerr = 0;
      int sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
      if (soerr != 0) res = connectError(soerr);
      break;
    }
  }
  stop.stop();
  return res;
}

}  // namespace

Result<ConnPtr> dialTcp(const Context& ctx, const std::string& addr, Duration timeout,
                        const std::string& source) {
  AddrInfo ai;
  if (Error e = resolve(addr, false, ai)) return Error::wrap("dial tcp " + addr, e);
  Error last;
  for (ADDRINFOW* p = ai.ai; p; p = p->ai_next) {
    SOCKET fd = newSocket(p->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    if (Error e = tuneTcpSocket(fd)) {
      closesocket(fd);
      return Error::wrap("dial tcp " + addr, e);
    }
    if (!source.empty()) {
      AddrInfo src;
      Error e = resolve(joinHostPort(source, 0), true, src);
      if (!e && ::bind(fd, src.ai->ai_addr, static_cast<int>(src.ai->ai_addrlen)) != 0)
        e = wsaError("bind", WSAGetLastError());
      if (e) {
        closesocket(fd);
        return Error::wrap("dial tcp " + addr, e);
      }
    }
    Error e = connectSocket(ctx, fd, p->ai_addr, static_cast<int>(p->ai_addrlen), timeout);
    if (!e) {
      auto c = SocketConn::make(fd);
      if (!c) return Error::wrap("dial tcp " + addr, c.error());
      return ConnPtr(std::move(*c));
    }
    closesocket(fd);
    last = e;
    if (e.is(ErrCanceled) || e.is(ErrDeadlineExceeded) || e.is(ErrTimeout)) break;
  }
  return Error::wrap("dial tcp " + addr, last);
}

Result<ConnPtr> dialUnix(const Context& ctx, const std::string& path, Duration timeout) {
  if (Error e = startSockets()) return e;
  auto un = unixAddr(path);
  if (!un) return un.error();
  SOCKET fd = newSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return unixSocketError("dial unix " + path, WSAGetLastError());
  Error e = connectSocket(ctx, fd, reinterpret_cast<sockaddr*>(&*un), sizeof *un, timeout);
  if (e) {
    closesocket(fd);
    return Error::wrap("dial unix " + path, e);
  }
  auto c = SocketConn::make(fd);
  if (!c) return Error::wrap("dial unix " + path, c.error());
  return ConnPtr(std::move(*c));
}

}  // namespace vc
