// The portable half of the socket runtime: link timing, addresses and what
// is built from the system's calls in conn_linux.cc or conn_windows.cc.
#include "base/conn.h"

namespace vc {

namespace {

LinkTiming gLinkTiming;
std::atomic<Logger*> gLinkLog{nullptr};
std::atomic<bool> gLinkWarned{false};

}  // namespace

void setLinkLogger(Logger* log) {
  gLinkWarned.store(false);
  gLinkLog.store(log);
}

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

LinkTiming deriveLinkTiming(int seconds) {
  using namespace std::chrono;
  LinkTiming t;
  t.linkTimeout = std::chrono::seconds(seconds);
  t.keepAlive = true;
  t.idle = std::chrono::seconds(20);
  t.interval = std::chrono::seconds(10);
  t.count = (seconds - 20) / 10;
  if (t.count < 1) {
    t.idle = duration_cast<Duration>(std::chrono::milliseconds(seconds * 1000 / 2));
    t.interval = duration_cast<Duration>(std::chrono::milliseconds(seconds * 1000 / 4));
    t.count = 2;
  }
  return t;
}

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
  if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos &&
      (p.size() > 5 || std::stoi(p) > 65535))
    return Error::withCause("address " + addr + ": port " + p + " out of range 0 to 65535",
                            ErrPortRange);
  return hp;
}

}  // namespace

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

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool hasNumericPort(const std::string& addr) {
  auto hp = splitHostPort(addr);
  return hp && !hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos;
}

Result<std::pair<ConnPtr, ConnPtr>> tcpPair() {
  auto l = listenTcp("127.0.0.1:0");
  if (!l) return l.error();
  return pairThrough(**l);
}

Result<std::pair<ConnPtr, ConnPtr>> pairThrough(Listener& l) {
  // Anyone on this machine may connect to the temporary listener; only the
  // end we dialled may become the pair's other half.
  constexpr int kStrangers = 16;
  auto c = dialTcp(Context::background(), l.addr(), std::chrono::seconds(10));
  if (!c) return c.error();
  const std::string want = (*c)->localAddr();
  for (int i = 0; i <= kStrangers; ++i) {
    auto s = l.accept();
    if (!s) return s.error();
    if (!want.empty() && (*s)->remoteAddr() == want)
      return std::make_pair(std::move(*c), std::move(*s));
  }
  return Error::make("loopback pair: too many other connections to the temporary listener");
}

}  // namespace vc
