// The announcer and the browser on a private multicast segment: in-process
// against hand-made queries, and as real programs, with Debian's
// python3-zeroconf as the independent check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "mdns/mdns.h"
#include "netns.h"
#include "proc.h"
#include "test_util.h"

namespace vc::mdns {
namespace {

using testing::NetnsPair;

#define NEED_NETNS(ns) \
  if (!(ns).why().empty()) GTEST_SKIP() << "no private multicast segment: " << (ns).why()

// A test's own UDP socket: on an ephemeral port (one-shot queries), or on
// 5353 joined to the group (a peer responder's view).
class Sock {
 public:
  explicit Sock(bool onPort5353) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!onPort5353) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq mr{};
    inet_pton(AF_INET, kGroup, &mr.imr_multiaddr);
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
  }
  ~Sock() { ::close(fd_); }
  void send(const std::string& b, const std::string& to = kGroup, uint16_t port = kPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram that parses and passes keep, within limit.
  std::optional<Message> next(const std::function<bool(const Message&, const sockaddr_in&)>& keep,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    std::string buf(kMaxMessage, '\0');
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return {};
      auto m = parse(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (m && keep(*m, from)) return *m;
    }
  }

 private:
  int fd_ = -1;
};

bool isResponse(const Message& m, const sockaddr_in&) { return (m.flags & kFlagQR) != 0; }

std::string query(uint16_t id, const std::string& name, uint16_t type) {
  Message q;
  q.id = id;
  q.questions.push_back({name, type});
  return pack(q);
}

std::vector<uint16_t> types(const Message& m) {
  std::vector<uint16_t> out;
  for (const auto& r : m.answers) out.push_back(r.rtype);
  return out;
}

std::string ipA() {
  in_addr a{};
  inet_pton(AF_INET, NetnsPair::kAddrA, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

TEST(MdnsNet, AnnouncerAnswersAndSaysGoodbye) {
  NetnsPair ns;
  NEED_NETNS(ns);
  const uint16_t P = kTypePTR, T = kTypeTXT, S = kTypeSRV, A = kTypeA;
  LogBuffer log;
  Context ctx = Context::background().child();
  Advert ad{"Lab.PC", 3241, "sha256:" + std::string(64, 'c'), "both", "0.2.1", ""};

  NetnsPair::runIn(ns.b, [&] {
    Sock peer(true);  // another responder's socket on this segment
    Sock oneShot(false);
    Error serveErr = Error::make("still running");
    Task serve = NetnsPair::spawnIn(ns.a, [&] { serveErr = Serve(ctx, log.logger(), ad); });

    // Two announcements: every record, multicast, ID 0.
    for (int i = 0; i < 2; i++) {
      auto m = peer.next(isResponse);
      ASSERT_TRUE(m) << "announcement " << i;
      EXPECT_EQ(m->id, 0);
      EXPECT_EQ(m->flags, kFlagsResponse);
      EXPECT_EQ(types(*m), (std::vector<uint16_t>{P, T, S, A}));
      EXPECT_EQ(m->answers[3].ip, ipA());
      EXPECT_EQ(m->answers[3].ttl, 120u);
    }

    // A query from port 5353 is answered to the group.
    peer.send(query(7, "LAB-PC._velcord._tcp.local.", T));
    auto m = peer.next(isResponse);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0);
    EXPECT_TRUE(m->questions.empty());
    EXPECT_EQ(types(*m), (std::vector<uint16_t>{T, S, A}));
    EXPECT_EQ(m->answers[0].cls, 0x8001);

    // A one-shot query gets a unicast reply with its ID and question, and
    // short TTLs without the cache-flush bit.
    oneShot.send(query(0x4242, kServiceType, P));
    auto u = oneShot.next(isResponse);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, 0x4242);
    ASSERT_EQ(u->questions.size(), 1u);
    EXPECT_EQ(u->questions[0].name, kServiceType);
    EXPECT_EQ(types(*u), (std::vector<uint16_t>{P, T, S, A}));
    for (const auto& r : u->answers) {
      EXPECT_EQ(r.ttl, 10u);
      EXPECT_EQ(r.cls, kClassIN);
    }

    // Nothing to say: no reply; the next question is answered normally.
    oneShot.send(query(1, "velcord-lab-pc.local.", T));
    oneShot.send(query(2, "velcord-lab-pc.local.", A));
    auto h = oneShot.next(isResponse);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->id, 2);
    EXPECT_EQ(types(*h), (std::vector<uint16_t>{A}));

    // Stopping says goodbye with TTL 0.
    ctx.cancel();
    serve.join();
    EXPECT_FALSE(serveErr) << serveErr.text();
    auto bye = peer.next([](const Message& x, const sockaddr_in&) {
      return (x.flags & kFlagQR) && !x.answers.empty() && x.answers[0].ttl == 0;
    });
    ASSERT_TRUE(bye);
    EXPECT_EQ(types(*bye), (std::vector<uint16_t>{P, T, S, A}));
  });
  EXPECT_NE(log.text().find("msg=\"mDNS: announcing\" host=velcord-lab-pc.local "
                            "service=_velcord._tcp.local. port=3241"),
            std::string::npos)
      << log.text();
}

TEST(MdnsNet, BrowseFindsNodesAndResendsItsQuery) {
  NetnsPair ns;
  NEED_NETNS(ns);
  Context ctx = Context::background().child();
  Advert ad{"Lab.PC", 3241, "sha256:" + std::string(64, 'c'), "both", "0.2.1", "https"};
  Logger quiet = Logger::discard();
  Task serve = NetnsPair::spawnIn(ns.a, [&] { (void)Serve(ctx, quiet, ad); });

  // From the other machine, and the node's own machine finding itself.
  for (const std::string& where : {ns.b, ns.a}) {
    NetnsPair::runIn(where, [&] {
      std::vector<Node> nodes;
      ASSERT_TRUE(testing::waitUntil([&] {
        auto r = Browse(Context::background(), std::chrono::milliseconds(1500));
        EXPECT_TRUE(r.ok()) << r.error().text();
        if (r.ok()) nodes = *r;
        return !nodes.empty();
      }));
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0].Name, "Lab.PC");
      EXPECT_EQ(nodes[0].Instance, "lab-pc");
      EXPECT_EQ(nodes[0].Host, "velcord-lab-pc.local.");
      EXPECT_EQ(nodes[0].Addrs, std::vector<std::string>{NetnsPair::kAddrA});
      EXPECT_EQ(nodes[0].Addr(), std::string(NetnsPair::kAddrA) + ":3241");
      EXPECT_EQ(nodes[0].FP, ad.FP);
      EXPECT_EQ(nodes[0].Web, "https");
      EXPECT_EQ(nodes[0].Version, "0.2.1");
    });
  }

  // Three queries at most, the later ones only within the time given.
  NetnsPair::runIn(ns.a, [&] {
    Sock watch(true);
    for (auto [timeout, want] : {std::pair{std::chrono::milliseconds(300), 1},
                                 std::pair{std::chrono::milliseconds(2500), 3}}) {
      Task browse = NetnsPair::spawnIn(ns.b, [&, timeout = timeout] {
        (void)Browse(Context::background(), timeout);
      });
      browse.join();
      int queries = 0;
      while (watch.next(
          [](const Message& m, const sockaddr_in&) { return !(m.flags & kFlagQR); },
          std::chrono::milliseconds(300)))
        ++queries;
      EXPECT_EQ(queries, want) << "browse of " << timeout.count() << " ms";
    }
  });
  ctx.cancel();
}

}  // namespace
}  // namespace vc::mdns
