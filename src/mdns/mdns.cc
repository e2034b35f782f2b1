// The sockets of the announcer and the browser.
#include "mdns/mdns.h"

#include <atomic>
#include <mutex>
#include <random>

#include "base/spawn.h"
#include "mdns/udp.h"

namespace vc::mdns {

namespace {

// Local addresses are taken again when older than this.
constexpr auto kAddressRefresh = std::chrono::seconds(60);
constexpr auto kNetsRecheck = std::chrono::seconds(1);
constexpr auto kSecondAnnounce = std::chrono::seconds(1);
// One-shot queries (RFC 6762 section 6.7) get at most this TTL back.
constexpr uint32_t kOneShotTTL = 10;

// 224.0.0.251:5353.
constexpr UdpPeer kGroupPeer{0xE00000FBu, kPort};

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
  const UdpPeer group = kGroupPeer;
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
    UdpPeer from;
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
    if (!onLocalLink(nets, from.ip)) {
      if (Clock::now() - netsTaken < kNetsRecheck) continue;
      nets = localNets();
      netsTaken = Clock::now();
      if (!onLocalLink(nets, from.ip)) continue;
    }
    const std::vector<Record> all = current();
    std::vector<Record> set = answer(ad, all, *q);
    if (set.empty()) continue;
    Message reply;
    reply.flags = kFlagsResponse;
    reply.answers = std::move(set);
    if (from.port == kPort) {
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
  const UdpPeer group = kGroupPeer;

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
    UdpPeer from;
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
    for (auto& r : m->answers) pool.add(std::move(r), from.ip);
  }
  return pool.nodes();
}

}  // namespace vc::mdns
