// The sockets of the announcer and the browser.
#include "mdns/mdns.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "base/spawn.h"
#include "mdns/udp.h"

namespace vc::mdns {

namespace {

// Interfaces and their addresses are looked at again this often, so that
// a network that comes up later is joined and announced on.
constexpr auto kIfaceRescan = std::chrono::seconds(5);
constexpr auto kNetsRecheck = std::chrono::seconds(1);
constexpr auto kSecondAnnounce = std::chrono::seconds(1);
// One-shot queries (RFC 6762 section 6.7) get at most this TTL back.
constexpr uint32_t kOneShotTTL = 10;
// Answers with shared records wait a random 20 to 120 ms (RFC 6762 section
// 6), so that a browse of a few hundred nodes does not get every answer in
// the same instant.
constexpr int kSharedDelayMinMs = 20;
constexpr int kSharedDelayMaxMs = 120;
// Delayed answers held at once; a flood of queries gets no more.
constexpr size_t kMaxPending = 64;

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

bool hasShared(const std::vector<Record>& set) {
  return std::any_of(set.begin(), set.end(), [](const Record& r) { return r.rtype == kTypePTR; });
}

// The interfaces the announcer has joined the group on; the receive loop
// and the timer task both use it.
class Joined {
 public:
  Joined(Udp& sock, const Advert& ad) : sock_(sock), ad_(ad) {}

  // Joins new interfaces and leaves gone ones; gives the new ones. With no
  // interface at all the system's default one is tried (its error is
  // returned).
  Result<std::vector<Iface>> rescan() {
    std::vector<Iface> now = multicastIfaces();
    std::vector<Iface> fresh, kept;
    std::lock_guard lk(mu_);
    for (const Iface& old : ifs_) {
      if (std::none_of(now.begin(), now.end(), [&](const Iface& n) { return same(n, old); }))
        sock_.leave(old.addr);
    }
    for (Iface& n : now) {
      bool known =
          std::any_of(ifs_.begin(), ifs_.end(), [&](const Iface& o) { return same(n, o); });
      if (!known) {
        if (sock_.join(n.addr)) continue;  // not ready yet: the next scan tries again
        fresh.push_back(n);
      }
      kept.push_back(std::move(n));
    }
    ifs_ = std::move(kept);
    if (ifs_.empty() && !fallback_) {
      if (Error e = sock_.join(0)) return e;
      fallback_ = true;
    }
    return fresh;
  }

  std::vector<Iface> list() const {
    std::lock_guard lk(mu_);
    return ifs_;
  }
  bool fallback() const {
    std::lock_guard lk(mu_);
    return fallback_;
  }
  std::vector<std::string> ipsOf(const Iface& i) const {
    return ad_.IP.empty() ? i.ips : std::vector<std::string>{ad_.IP};
  }

 private:
  static bool same(const Iface& a, const Iface& b) { return a.name == b.name && a.addr == b.addr; }

  Udp& sock_;
  const Advert& ad_;
  mutable std::mutex mu_;
  std::vector<Iface> ifs_;
  bool fallback_ = false;
};

struct Pending {
  TimePoint due;
  std::string data;
  UdpPeer to;
  uint32_t via;
};

}  // namespace

Error Serve(const Context& ctx, Logger& log, const Advert& ad) {
  auto opened = Udp::open(true);
  if (!opened) return opened.error();
  Udp& sock = **opened;
  AfterCancel stopper = ctx.afterCancel([&sock] { sock.wake(); });

  const std::string host = HostName(ad.Name);
  const UdpPeer group = kGroupPeer;
  Joined joined(sock, ad);
  auto first = joined.rescan();
  if (!first) return first.error();

  // Each interface is told the addresses it has itself.
  auto announceOn = [&](const std::vector<Iface>& ifs, bool goodbye) {
    for (const Iface& i : ifs)
      (void)sock.sendVia(announcement(records(ad, host, joined.ipsOf(i)), goodbye), group, i.addr);
  };
  auto announceAll = [&](bool goodbye) {
    announceOn(joined.list(), goodbye);
    if (joined.fallback())
      (void)sock.send(announcement(records(ad, host, announcedIPs(ad)), goodbye), group);
  };

  announceAll(false);
  Task second([&] {
    if (ctx.waitFor(kSecondAnnounce)) return;
    (void)joined.rescan();
    announceAll(false);
  });
  log.info(
      "mDNS: announcing",
      {{"host", host.substr(0, host.size() - 1)}, {"service", kServiceType}, {"port", ad.Port}});

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(kSharedDelayMinMs, kSharedDelayMaxMs);
  std::vector<Pending> pending;
  TimePoint nextScan = Clock::now() + kIfaceRescan;
  std::vector<LocalNet> nets = localNets();
  TimePoint netsTaken = Clock::now();
  std::string buf(kMaxMessage, '\0');
  Error recvErr;
  for (;;) {
    TimePoint wake = nextScan;
    for (const auto& p : pending) wake = std::min(wake, p.due);
    UdpPeer from;
    auto n = sock.recv(buf, from, wake);
    if (!n) {
      if (!n.error().is(ErrTimeout)) {
        recvErr = n.error();
        break;
      }
      const TimePoint now = Clock::now();
      std::erase_if(pending, [&](const Pending& p) {
        if (p.due > now) return false;
        (void)sock.sendVia(p.data, p.to, p.via);
        return true;
      });
      if (now >= nextScan) {
        if (auto fresh = joined.rescan()) announceOn(*fresh, false);
        nextScan = now + kIfaceRescan;
      }
      continue;
    }
    auto q = parse(std::string_view(buf.data(), *n));
    if (!q || (q->flags & kFlagQR) || q->questions.empty()) continue;
    // The answer goes out on the interface whose network the query came
    // from, with that interface's addresses.
    std::vector<std::string> ips;
    uint32_t via = 0;
    bool found = false;
    for (const Iface& i : joined.list()) {
      if (!onLocalLink(i.nets, from.ip)) continue;
      ips = joined.ipsOf(i);
      via = i.addr;
      found = true;
      break;
    }
    // Only the local link is answered (RFC 6762 section 11): a query sent
    // from elsewhere, perhaps with a forged source, would otherwise turn
    // this node into a reflector of answers many times its size. A miss
    // looks at the interfaces again, at most once a second.
    if (!found) {
      if (!onLocalLink(nets, from.ip) && Clock::now() - netsTaken >= kNetsRecheck) {
        nets = localNets();
        netsTaken = Clock::now();
      }
      if (!onLocalLink(nets, from.ip)) continue;
      ips = announcedIPs(ad);
    }
    const std::vector<Record> all = records(ad, host, ips);
    std::vector<Record> set = answer(ad, all, *q);
    if (set.empty()) continue;
    const bool shared = hasShared(set);
    Message reply;
    reply.flags = kFlagsResponse;
    reply.answers = std::move(set);
    UdpPeer to = group;
    if (from.port != kPort) {
      reply.id = q->id;
      reply.questions = answeredQuestions(ad, all, *q);
      for (auto& r : reply.answers) {
        r.cls &= static_cast<uint16_t>(~kCacheFlush);
        if (r.ttl > kOneShotTTL) r.ttl = kOneShotTTL;
      }
      to = from;
    }
    std::string packed = pack(reply);
    if (packed.size() > kMaxMessage) continue;
    if (!shared) {
      (void)sock.sendVia(packed, to, via);
    } else if (pending.size() < kMaxPending) {
      pending.push_back(
          {Clock::now() + std::chrono::milliseconds(delayMs(rng)), std::move(packed), to, via});
    }
  }
  second.join();
  stopper.stop();
  if (!ctx.done()) return recvErr;
  // Goodbye (RFC 6762 section 10.1), so browsers drop this node at once
  // instead of listing it for another two minutes.
  announceAll(true);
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
  const std::vector<Iface> ifs = multicastIfaces();
  // On every interface; the system's default one when none can multicast.
  auto sendQuery = [&]() -> Error {
    Error last;
    bool sent = false;
    for (const Iface& i : ifs) {
      if (Error e = sock.sendVia(query, group, i.addr))
        last = e;
      else
        sent = true;
    }
    if (sent) return Error();
    return sock.send(query, group);
  };

  TimePoint deadline = Clock::now() + timeout;
  if (ctx.deadline() != TimePoint{} && ctx.deadline() < deadline) deadline = ctx.deadline();
  if (Error e = sendQuery()) return e;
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
        (void)sendQuery();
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
