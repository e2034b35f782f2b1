// The sockets of the announcer and the browser.
#include "mdns/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>

#include "base/spawn.h"

namespace vc::mdns {

namespace {

// Local addresses are taken again when older than this.
constexpr auto kAddressRefresh = std::chrono::seconds(60);
constexpr auto kNetsRecheck = std::chrono::seconds(1);
constexpr auto kSecondAnnounce = std::chrono::seconds(1);
// One-shot queries (RFC 6762 section 6.7) get at most this TTL back.
constexpr uint32_t kOneShotTTL = 10;

sockaddr_in groupAddr() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &a.sin_addr);
  return a;
}

// A UDP socket whose receive can be woken from another thread.
class Udp {
 public:
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  // The announcer's socket (port 5353, shared, joined to the group) or the
  // browser's (any port).
  static Result<std::unique_ptr<Udp>> open(bool responder) {
    auto u = std::make_unique<Udp>();
    u->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u->fd_ < 0) return sysError("socket", errno);
    u->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->wake_ < 0) return sysError("eventfd", errno);
    int one = 1;
    int ttl = 255;  // RFC 6762 section 11
    setsockopt(u->fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (!responder) return u;
    if (setsockopt(u->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return sysError("setsockopt SO_REUSEADDR", errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (::bind(u->fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return sysError(strprintf("listen udp :%d", kPort), errno);
    ip_mreq mr{};
    inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
    mr.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(u->fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
      return sysError(std::string("join ") + kGroup, errno);
    return u;
  }

  Error send(const std::string& data, const sockaddr_in& to) {
    if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return sysError("send", errno);
    return Error();
  }

  // One datagram into buf, waiting until deadline (none when zero):
  // ErrTimeout when it passes, ErrClosed once wake() was called.
  Result<size_t> recv(std::string& buf, sockaddr_in& from, TimePoint deadline) {
    for (;;) {
      if (woken_) return ErrClosed;
      int ms = -1;
      if (deadline != TimePoint{}) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ErrTimeout;
        ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno != EINTR) return sysError("poll", errno);
      if (p[1].revents) return ErrClosed;
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return sysError("read udp", errno);
    }
  }

  // Ends a waiting or later recv; safe from any thread.
  void wake() {
    woken_ = true;
    uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof one);
    (void)r;
  }

 private:
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> woken_{false};
};

std::string announcement(const std::vector<Record>& recs, bool goodbye) {
  Message m;
  m.flags = kFlagsResponse;
  m.answers = recs;
  if (goodbye)
    for (auto& r : m.answers) r.ttl = 0;
  return pack(m);
}

// The addresses the node can be reached at.
std::vector<std::string> announcedIPs(const Advert& ad) {
  if (!ad.IP.empty()) return {ad.IP};
  return localIPs();
}

}  // namespace

Error Serve(const Context& ctx, Logger& log, const Advert& ad) {
  auto opened = Udp::open(true);
  if (!opened) return opened.error();
  Udp& sock = **opened;
  AfterCancel stopper = ctx.afterCancel([&sock] { sock.wake(); });

  const std::string host = HostName(ad.Name);
  const sockaddr_in group = groupAddr();
  // The timer task reads the address list while the receive loop renews it.
  std::mutex mu;
  std::vector<std::string> ips = announcedIPs(ad);
  TimePoint taken = Clock::now();
  auto current = [&] {
    std::lock_guard<std::mutex> g(mu);
    return records(ad, host, ips);
  };

  (void)sock.send(announcement(current(), false), group);
  Task second([&] {
    if (ctx.waitFor(kSecondAnnounce)) return;
    std::vector<std::string> now = announcedIPs(ad);
    {
      std::lock_guard<std::mutex> g(mu);
      ips = now;
    }
    (void)sock.send(announcement(current(), false), group);
  });
  log.info(
      "mDNS: announcing",
      {{"host", host.substr(0, host.size() - 1)}, {"service", kServiceType}, {"port", ad.Port}});

  std::vector<LocalNet> nets = localNets();
  TimePoint netsTaken = Clock::now();
  std::string buf(kMaxMessage, '\0');
  Error recvErr;
  for (;;) {
    sockaddr_in from{};
    auto n = sock.recv(buf, from, TimePoint{});
    if (!n) {
      recvErr = n.error();
      break;
    }
    auto q = parse(std::string_view(buf.data(), *n));
    if (!q || (q->flags & kFlagQR) || q->questions.empty()) continue;
    if (Clock::now() - taken > kAddressRefresh) {
      std::vector<std::string> now = announcedIPs(ad);
      nets = localNets();
      std::lock_guard<std::mutex> g(mu);
      ips = std::move(now);
      taken = Clock::now();
    }
    // Only the local link is answered (RFC 6762 section 11): a query sent
    // from elsewhere, perhaps with a forged source, would otherwise turn
    // this node into a reflector of answers many times its size. A miss
    // looks at the interfaces again, at most once a second.
    if (!onLocalLink(nets, from.sin_addr)) {
      if (Clock::now() - netsTaken < kNetsRecheck) continue;
      nets = localNets();
      netsTaken = Clock::now();
      if (!onLocalLink(nets, from.sin_addr)) continue;
    }
    const std::vector<Record> all = current();
    std::vector<Record> set = answer(ad, all, *q);
    if (set.empty()) continue;
    Message reply;
    reply.flags = kFlagsResponse;
    reply.answers = std::move(set);
    if (ntohs(from.sin_port) == kPort) {
      (void)sock.send(pack(reply), group);
      continue;
    }
    reply.id = q->id;
    reply.questions = answeredQuestions(ad, all, *q);
    for (auto& r : reply.answers) {
      r.cls &= static_cast<uint16_t>(~kCacheFlush);
      if (r.ttl > kOneShotTTL) r.ttl = kOneShotTTL;
    }
    std::string packed = pack(reply);
    if (packed.size() <= kMaxMessage) (void)sock.send(packed, from);
  }
  second.join();
  stopper.stop();
  if (!ctx.done()) return recvErr;
  // Goodbye (RFC 6762 section 10.1), so browsers drop this node at once
  // instead of listing it for another two minutes.
  (void)sock.send(announcement(current(), true), group);
  return Error();
}

Result<std::vector<Node>> Browse(const Context& ctx, Duration timeout) {
  auto opened = Udp::open(false);
  if (!opened) return opened.error();
  Udp& sock = **opened;
  AfterCancel stopper = ctx.afterCancel([&sock] { sock.wake(); });
  struct Unhook {
    AfterCancel& a;
    ~Unhook() { a.stop(); }
  } unhook{stopper};

  Message q;
  q.id = static_cast<uint16_t>(std::random_device()() & 0xFFFF);
  q.questions.push_back({kServiceType, kTypePTR});
  const std::string query = pack(q);
  const sockaddr_in group = groupAddr();

  TimePoint deadline = Clock::now() + timeout;
  if (ctx.deadline() != TimePoint{} && ctx.deadline() < deadline) deadline = ctx.deadline();
  if (Error e = sock.send(query, group)) return e;
  // Resends 400 ms and then 800 ms later; three queries at most.
  Duration gap = std::chrono::milliseconds(400);
  TimePoint resend = Clock::now() + gap;
  int left = 2;

  Pool pool;
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    if (Clock::now() >= deadline || ctx.done()) break;
    bool resendFirst = left > 0 && resend < deadline;
    sockaddr_in from{};
    auto n = sock.recv(buf, from, resendFirst ? resend : deadline);
    if (!n) {
      if (n.error().is(ErrClosed)) break;
      if (!n.error().is(ErrTimeout)) return n.error();
      if (resendFirst) {
        (void)sock.send(query, group);
        --left;
        gap *= 2;
        resend = Clock::now() + gap;
      }
      continue;
    }
    auto m = parse(std::string_view(buf.data(), *n));
    if (!m || !(m->flags & kFlagQR)) continue;
    for (auto& r : m->answers) pool.add(std::move(r), from.sin_addr.s_addr);
  }
  return pool.nodes();
}

}  // namespace vc::mdns
