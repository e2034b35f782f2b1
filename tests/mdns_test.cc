// The announcer and the browser on a private multicast segment: in-process
// against hand-made queries, and as real programs, with Debian's
// python3-zeroconf as the independent check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "base/json.h"
#include "base/log.h"
#include "mdns/mdns.h"
#include "netns.h"
#include "proc.h"
#include "test_util.h"
#include "ui/app.h"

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
  // Sends from this address from now on.
  void bindTo(const std::string& addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr;
  }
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
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return {};
      auto m = parse(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (m && keep(*m, from)) return *m;
    }
  }

 private:
  int fd_ = -1;
};

bool isResponse(const Message& m, const sockaddr_in&) {
  return (m.flags & kFlagQR) != 0;
}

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
  Advert ad{"Lab.PC", 3241, "sha256:" + std::string(64, 'c'), "both", "0.2.1", "", ""};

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

    // A query padded with junk and repeated questions gets the same reply:
    // the answer must not grow with what a stranger puts in.
    Message padded;
    padded.id = 0x4343;
    for (int i = 0; i < 100; i++) {
      padded.questions.push_back({kServiceType, P});
      padded.questions.push_back({"junk-" + std::to_string(i) + ".local.", P});
    }
    oneShot.send(pack(padded));
    auto pu = oneShot.next(isResponse);
    ASSERT_TRUE(pu);
    EXPECT_EQ(pu->id, 0x4343);
    ASSERT_EQ(pu->questions.size(), 1u);
    EXPECT_EQ(pu->questions[0].name, kServiceType);
    EXPECT_EQ(types(*pu), (std::vector<uint16_t>{P, T, S, A}));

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

// A query from outside the local link goes unanswered, even one sent
// straight to the node's address; the same from the link is answered.
TEST(MdnsNet, AnswersOnlyTheLocalLink) {
  NetnsPair ns;
  NEED_NETNS(ns);
  const std::string far = "198.51.100.2";
  // far sits on b's side of the link; a can reach it, but not as a neighbour.
  for (const auto& step :
       {std::vector<std::string>{"ip", "-n", ns.b, "addr", "add", far + "/32", "dev", "v1"},
        std::vector<std::string>{"ip", "-n", ns.a, "route", "add", far + "/32", "dev", "v0"}}) {
    auto r = testing::run(step);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Context ctx = Context::background().child();
  Advert ad{"Lab.PC", 3241, "sha256:" + std::string(64, 'c'), "both", "0.2.1", "", ""};
  Logger quiet = Logger::discard();
  Task serve = NetnsPair::spawnIn(ns.a, [&] { (void)Serve(ctx, quiet, ad); });
  NetnsPair::runIn(ns.b, [&] {
    Sock fromFar(false), fromLink(false);
    fromFar.bindTo(far);
    fromLink.bindTo(NetnsPair::kAddrB);
    auto replyTo = [](uint16_t id) {
      return
          [id](const Message& m, const sockaddr_in&) { return (m.flags & kFlagQR) && m.id == id; };
    };
    // The node may still be starting: ask from the link until it answers.
    ASSERT_TRUE(testing::waitUntil([&] {
      fromLink.send(query(1, kServiceType, kTypePTR), NetnsPair::kAddrA);
      return fromLink.next(replyTo(1), std::chrono::milliseconds(200)).has_value();
    }));
    // Answered in order: once the second reply is in, the first would be.
    fromFar.send(query(2, kServiceType, kTypePTR), NetnsPair::kAddrA);
    fromLink.send(query(3, kServiceType, kTypePTR), NetnsPair::kAddrA);
    EXPECT_TRUE(fromLink.next(replyTo(3)));
    EXPECT_FALSE(fromFar.next(replyTo(2), std::chrono::milliseconds(300)));
  });
  ctx.cancel();
}

TEST(MdnsNet, BrowseFindsNodesAndResendsItsQuery) {
  NetnsPair ns;
  NEED_NETNS(ns);
  Context ctx = Context::background().child();
  Advert ad{"Lab.PC", 3241, "sha256:" + std::string(64, 'c'), "both", "0.2.1", "https", ""};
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
      Task browse = NetnsPair::spawnIn(
          ns.b, [&, timeout = timeout] { (void)Browse(Context::background(), timeout); });
      browse.join();
      int queries = 0;
      while (watch.next([](const Message& m, const sockaddr_in&) { return !(m.flags & kFlagQR); },
                        std::chrono::milliseconds(300)))
        ++queries;
      EXPECT_EQ(queries, want) << "browse of " << timeout.count() << " ms";
    }
  });
  ctx.cancel();
}

long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A response as full as a datagram gets: about 420 PTR records, each naming
// a new instance with a 220-byte name, 21 bytes apiece on the wire.
std::string ptrFlood(int first) {
  std::string body;
  auto rr = [&body](const std::string& owner, const std::string& data) {
    body += owner;
    body += std::string("\x00\x0C\x00\x01\x00\x00\x00\x78", 8);  // PTR, IN, TTL 120
    body += static_cast<char>(data.size() >> 8);
    body += static_cast<char>(data.size());
    body += data;
  };
  std::string service;
  appendName(service, kServiceType);
  const size_t tailAt = 12 + service.size() + 10;  // the first record's data
  std::string tail;
  for (int i = 0; i < 3; i++) tail += std::string(1, 63) + std::string(63, 'a');
  rr(service, tail + "\xC0\x0C");
  int count = 1;
  for (int n = first; body.size() + 21 <= kMaxMessage - 12; n++, count++) {
    char label[8];
    std::snprintf(label, sizeof label, "%06d", n % 1000000);
    rr("\xC0\x0C", std::string(1, 6) + label + "\xC0" + static_cast<char>(tailAt));
  }
  std::string header(12, '\0');
  header[2] = static_cast<char>(0x84);
  header[6] = static_cast<char>(count >> 8);
  header[7] = static_cast<char>(count);
  return header + body;
}

// Anyone on the link may answer a browse, with as many records as fit: the
// browse still ends on time and keeps a bounded amount.
TEST(MdnsNet, BrowseUnderAFloodOfAnswers) {
  NetnsPair ns;
  NEED_NETNS(ns);
  std::atomic<bool> done{false};
  Task flood = NetnsPair::spawnIn(ns.b, [&] {
    Sock watch(true);
    sockaddr_in asker{};
    auto q = watch.next([&](const Message& m, const sockaddr_in& from) {
      asker = from;
      return !(m.flags & kFlagQR);
    });
    if (!q) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 2000 && !done; i++) {
      std::string d = ptrFlood(i * 420);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&asker), sizeof asker);
    }
    ::close(fd);
  });
  long before = peakKiB();
  Result<std::vector<Node>> found = Error::make("not run");
  auto start = Clock::now();
  NetnsPair::runIn(ns.a,
                   [&] { found = Browse(Context::background(), std::chrono::milliseconds(1500)); });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  done = true;
  flood.join();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_TRUE(found->empty());  // no SRV record came: nothing to dial
  long grew = peakKiB() - before;
  std::printf("flooded browse of 1.5 s took %lld ms, peak memory +%ld KiB\n",
              static_cast<long long>(took.count()), grew);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(grew, 16 * 1024) << "a browse under a flood grew by " << grew << " KiB";
#endif
}

}  // namespace
}  // namespace vc::mdns

namespace vc::mdns {
namespace {

const std::string kPython = "/usr/bin/python3";

std::string zeroconfScript() {
  return std::string(VELCORD_SOURCE_DIR) + "/tests/zeroconf_check.py";
}

// Skips unless namespaces can be made and Debian's python3-zeroconf is there.
#define NEED_ZEROCONF(ns)                                           \
  NEED_NETNS(ns);                                                   \
  if (testing::run({kPython, "-c", "import zeroconf"}).status != 0) \
  GTEST_SKIP() << "Debian's python3-zeroconf is not installed for " << kPython

// A real node announcing from namespace ns.
struct NodeProc {
  NodeProc(const std::string& ns, const std::string& name, const std::string& listen)
      : proc(NetnsPair::in(ns, {testing::velcordBin(), "--dir", dir.path(), "daemon", "--name",
                                name, "--listen", listen}),
             dir.file("log")) {
    EXPECT_TRUE(testing::waitUntil([&] {
      return proc.log().find("mDNS: announcing") != std::string::npos;
    })) << proc.log();
  }
  testing::TempDir dir;
  testing::Proc proc;
};

json::Json discoverJson(const std::string& ns, int seconds) {
  auto r = testing::run(NetnsPair::in(
      ns, {testing::velcordBin(), "discover", "--seconds", std::to_string(seconds), "--json"}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = json::decodeFirst(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  return j.ok() ? *j : json::Json();
}

TEST(MdnsNet, ZeroconfResolvesOurNode) {
  NetnsPair ns;
  NEED_ZEROCONF(ns);
  NodeProc node(ns.a, "desk", ":4100");
  json::Json found;
  ASSERT_TRUE(testing::waitUntil([&] {
    auto r = testing::run(
        NetnsPair::in(ns.b, {kPython, zeroconfScript(), "browse", NetnsPair::kAddrB, "2"}));
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = json::decodeFirst(r.out);
    if (!j.ok() || j->empty()) return false;
    found = *j;
    return true;
  }));
  ASSERT_EQ(found.size(), 1u) << found.dump();
  const auto& s = found[0];
  EXPECT_EQ(s["name"], "desk._velcord._tcp.local.");
  EXPECT_EQ(s["server"], "velcord-desk.local.");
  EXPECT_EQ(s["port"], 4100);
  EXPECT_EQ(s["addresses"], json::Json::array({NetnsPair::kAddrA}));
  EXPECT_EQ(s["properties"]["name"], "desk");
  EXPECT_EQ(s["properties"]["role"], "both");
  EXPECT_EQ(s["properties"]["ver"], "0.2.1");
  EXPECT_EQ(s["properties"]["fp"].get<std::string>().rfind("sha256:", 0), 0u);
  EXPECT_EQ(s["properties"]["fp"].get<std::string>().size(), 71u);
  EXPECT_FALSE(s["properties"].contains("web"));
}

TEST(MdnsNet, DiscoverFindsAZeroconfService) {
  NetnsPair ns;
  NEED_ZEROCONF(ns);
  testing::TempDir tmp;
  testing::Proc zc({"ip", "netns", "exec", ns.b, kPython, zeroconfScript(), "register",
                    NetnsPair::kAddrB, tmp.file("ready"), "Board One", "3241", "name=esp32-board",
                    "fp=sha256:0123456789abcdef0123", "role=share", "ver=1.4", "web=http"},
                   tmp.file("log"));
  ASSERT_TRUE(testing::waitUntil([&] { return access(tmp.file("ready").c_str(), F_OK) == 0; }))
      << zc.log();

  json::Json j = discoverJson(ns.a, 2);
  ASSERT_TRUE(j.is_array()) << j.dump();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].dump(), json::Json({{"name", "esp32-board"},
                                     {"host", "zc-host.local."},
                                     {"port", 3241},
                                     {"addrs", {NetnsPair::kAddrB}},
                                     {"fp", "sha256:0123456789abcdef0123"},
                                     {"role", "share"},
                                     {"version", "1.4"},
                                     {"web", "http"},
                                     {"instance", "board one"}})
                             .dump());

  auto r = testing::run(NetnsPair::in(ns.a, {testing::velcordBin(), "discover", "--seconds", "2"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            strprintf("%-20s %-22s %-6s %-20s %s\n", "NAME", "ADDRESS", "ROLE", "KEY", "WEB PAGE") +
                strprintf("%-20s %-22s %-6s %-20s %s\n", "esp32-board", "10.77.0.2:3241", "share",
                          "0123-4567-89ab-cdef", "http://10.77.0.2/") +
                "\nPair with one: velcord pair ADDRESS CODE (the code comes from that "
                "node).\n");
}

TEST(MdnsNet, TwoNodesFindEachOther) {
  NetnsPair ns;
  NEED_NETNS(ns);
  NodeProc a(ns.a, "alpha", ":4101");
  NodeProc b(ns.b, "beta", ":4102");
  for (const std::string& where : {ns.a, ns.b}) {
    json::Json j;
    ASSERT_TRUE(testing::waitUntil([&] {
      j = discoverJson(where, 1);
      return j.is_array() && j.size() == 2;
    })) << j.dump();
    EXPECT_EQ(j[0]["name"], "alpha");
    EXPECT_EQ(j[0]["addrs"], json::Json::array({NetnsPair::kAddrA}));
    EXPECT_EQ(j[0]["port"], 4101);
    EXPECT_EQ(j[1]["name"], "beta");
    EXPECT_EQ(j[1]["addrs"], json::Json::array({NetnsPair::kAddrB}));
    EXPECT_EQ(j[1]["port"], 4102);
  }
  // A stopped node no longer answers; --no-mdns keeps a node quiet.
  EXPECT_EQ(b.proc.stop(), 0);
  testing::TempDir quietDir;
  testing::Proc quiet(
      NetnsPair::in(ns.b, {testing::velcordBin(), "--dir", quietDir.path(), "daemon", "--name",
                           "gamma", "--listen", ":4103", "--no-mdns"}),
      quietDir.file("log"));
  ASSERT_TRUE(
      testing::waitUntil([&] { return access(quietDir.file("ctl.sock").c_str(), F_OK) == 0; }));
  json::Json j = discoverJson(ns.a, 2);
  ASSERT_EQ(j.size(), 1u) << j.dump();
  EXPECT_EQ(j[0]["name"], "alpha");
}

// Default names come from host names, and two machines may well share one:
// each stays a node of its own, with its own address, port and key.
TEST(MdnsNet, TwoNodesOfTheSameNameStayApart) {
  NetnsPair ns;
  NEED_NETNS(ns);
  NodeProc a(ns.a, "desk", ":4110");
  NodeProc b(ns.b, "desk", ":4111");
  // The key's first 16 hex digits, from the node's own status.
  auto fp = [](NodeProc& n) {
    auto st = testing::run({testing::velcordBin(), "--dir", n.dir.path(), "status"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(st.out, m, std::regex("Key: +([0-9a-f-]{19})\n"))) << st.out;
    std::string hex = m.empty() ? "" : m[1].str();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "sha256:" + hex;
  };
  std::map<int, std::pair<json::Json, std::string>> want = {
      {4110, {json::Json::array({NetnsPair::kAddrA}), fp(a)}},
      {4111, {json::Json::array({NetnsPair::kAddrB}), fp(b)}}};
  json::Json j;
  ASSERT_TRUE(testing::waitUntil([&] {
    j = discoverJson(ns.a, 1);
    return j.is_array() && j.size() == 2;
  })) << j.dump();
  for (const auto& n : j) {
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(n["name"], "desk");
    auto w = want.find(n["port"].get<int>());
    ASSERT_NE(w, want.end());
    EXPECT_EQ(n["addrs"], w->second.first);
    EXPECT_EQ(n["fp"].get<std::string>().rfind(w->second.second, 0), 0u);
    want.erase(w);
  }
}

// A node that listens on one address can be reached there only: that is
// the address it announces, and a node on loopback announces nothing.
TEST(MdnsNet, NodeOnOneAddressAnnouncesOnlyThat) {
  NetnsPair ns;
  NEED_NETNS(ns);
  auto r = testing::run({"ip", "-n", ns.a, "addr", "add", "10.77.0.9/24", "dev", "v0"});
  ASSERT_EQ(r.status, 0) << r.err;
  NodeProc one(ns.a, "one", std::string(NetnsPair::kAddrA) + ":4105");
  testing::TempDir loDir;
  std::vector<std::unique_ptr<testing::Proc>> lo;
  for (const std::string listen : {"127.0.0.1:4106", "localhost:4107"}) {
    const std::string dir = loDir.file(listen.substr(listen.size() - 4));
    lo.push_back(std::make_unique<testing::Proc>(
        NetnsPair::in(ns.a, {testing::velcordBin(), "--dir", dir, "daemon", "--name",
                             "lo" + listen.substr(listen.size() - 1), "--listen", listen}),
        dir + ".log"));
    ASSERT_TRUE(testing::waitUntil([&] {
      return lo.back()->log().find("msg=listening") != std::string::npos;
    })) << lo.back()->log();
  }
  json::Json j;
  // Both would have announced by now: wait for the first to show.
  ASSERT_TRUE(testing::waitUntil([&] {
    j = discoverJson(ns.b, 1);
    return j.is_array();
  }));
  j = discoverJson(ns.b, 2);
  ASSERT_EQ(j.size(), 1u) << j.dump();
  EXPECT_EQ(j[0]["name"], "one");
  EXPECT_EQ(j[0]["addrs"], json::Json::array({NetnsPair::kAddrA}));
  for (const auto& p : lo) {
    EXPECT_NE(p->log().find("mDNS: not announcing"), std::string::npos) << p->log();
    EXPECT_EQ(p->log().find("mDNS: announcing"), std::string::npos) << p->log();
  }
}

TEST(MdnsNet, DiscoverWithNobodyThere) {
  NetnsPair ns;
  NEED_NETNS(ns);
  auto r = testing::run(NetnsPair::in(ns.a, {testing::velcordBin(), "discover", "--seconds", "1"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No velcord nodes answered. Nodes announce themselves with mDNS (UDP 5353) on the "
            "local network only.\n");
  r = testing::run(
      NetnsPair::in(ns.a, {testing::velcordBin(), "discover", "--seconds", "1", "--json"}));
  EXPECT_EQ(r.out, "null\n");
  r = testing::run({testing::velcordBin(), "discover", "--seconds", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("velcord: invalid value \"x\" for flag -seconds"), std::string::npos)
      << r.err;
}

// A responder that announces another node's name and key with its own
// address: both entries are marked, by the page's facade and by discover
// (whose table keeps its layout), and the texts they carry come escaped.
TEST(MdnsNet, AnImpostorIsMarked) {
  NetnsPair ns;
  NEED_NETNS(ns);
  Context ctx = Context::background().child();
  const std::string fp = "sha256:" + std::string(64, 'd');
  Advert real{"desk\x1b[2J", 4110, fp, "both", "0.2.1", "", ""};
  Advert fake = real;
  fake.Role = "share\x07";
  Advert other{"lab", 4112, "sha256:" + std::string(64, 'e'), "use", "0.2.1", "", ""};
  Logger quiet = Logger::discard();
  Task a = NetnsPair::spawnIn(ns.a, [&] { (void)Serve(ctx, quiet, real); });
  Task b = NetnsPair::spawnIn(ns.b, [&] { (void)Serve(ctx, quiet, fake); });
  Task c = NetnsPair::spawnIn(ns.b, [&] { (void)Serve(ctx, quiet, other); });

  ui::App app(client::Client("/nonexistent/ctl.sock"), "no node");
  json::Json found;
  NetnsPair::runIn(ns.a, [&] {
    EXPECT_TRUE(testing::waitUntil([&] {
      auto r = app.Discover();
      if (r.ok()) found = *r;
      return r.ok() && found.size() == 3;
    })) << found.dump();
  });
  std::map<std::string, json::Json> byAddr;
  for (const auto& f : found) byAddr[f["addr"].get<std::string>()] = f;
  const std::string atA = std::string(NetnsPair::kAddrA) + ":4110";
  const std::string atB = std::string(NetnsPair::kAddrB) + ":4110";
  ASSERT_EQ(byAddr.count(atA), 1u) << found.dump();
  ASSERT_EQ(byAddr.count(atB), 1u) << found.dump();
  EXPECT_EQ(byAddr[atA]["name"], "desk\\x1b[2J");
  EXPECT_EQ(byAddr[atB]["role"], "share\\a");
  EXPECT_EQ(byAddr[atA]["duplicate"], true);
  EXPECT_EQ(byAddr[atB]["duplicate"], true);
  EXPECT_EQ(byAddr[std::string(NetnsPair::kAddrB) + ":4112"]["duplicate"], false);

  // The table as ever: a heading, three rows, the hint.
  testing::RunResult r;
  EXPECT_TRUE(testing::waitUntil([&] {
    r = testing::run(NetnsPair::in(ns.a, {testing::velcordBin(), "discover", "--seconds", "2"}));
    return testing::countOf(r.out, "\n") == 6;
  })) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(strprintf("%-20s %-22s", "NAME", "ADDRESS"), 0), 0u) << r.out;
  EXPECT_EQ(testing::countOf(r.out, "desk\\x1b[2J          10.77.0."), 2u) << r.out;
  EXPECT_EQ(r.err.rfind("Note: these entries share a name or key with another entry: ", 0), 0u)
      << r.err;
  for (const std::string& at : {atA, atB})
    EXPECT_NE(r.err.find("desk\\x1b[2J at " + at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lab"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pairing checks its key, so a false entry cannot pair).\n"),
            std::string::npos)
      << r.err;
  ctx.cancel();
}

// Resident memory of a process, in KiB.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Datagrams built to cost a reader the most: loops, names that point at
// the longest run of labels again and again, counts far beyond the packet,
// oversized labels and cut records.
std::vector<std::string> hostilePackets() {
  std::vector<std::string> out;
  auto header = [](uint16_t qd, uint16_t an) {
    std::string h(12, '\0');
    h[4] = static_cast<char>(qd >> 8), h[5] = static_cast<char>(qd);
    h[6] = static_cast<char>(an >> 8), h[7] = static_cast<char>(an);
    return h;
  };
  std::string labels;
  while (labels.size() < 4000) labels += std::string(1, 63) + std::string(63, 'x');
  labels.push_back('\0');
  // Questions that each point at the labels: every one a long name.
  std::string p = header(0xFFFF, 0) + labels;
  while (p.size() < kMaxMessage - 6) p += std::string("\xC0\x0C\x00\x0C\x00\x01", 6);
  out.push_back(p);
  // The same as records.
  p = header(0, 0xFFFF) + labels;
  while (p.size() < kMaxMessage - 12)
    p += std::string("\xC0\x0C\x00\x0C\x00\x01\x00\x00\x00\x01\x00\x00", 12);
  out.push_back(p);
  out.push_back(header(1, 0) + "\xC0\x0C");                     // a loop
  out.push_back(header(0xFFFF, 0xFFFF));                        // counts only
  out.push_back(header(1, 0) + "\x40" + std::string(64, 'a'));  // label too long
  out.push_back(header(1, 0) + "\x3F" + "cut");                 // label past the end
  return out;
}

TEST(MdnsNet, FloodOfHostilePackets) {
  NetnsPair ns;
  NEED_NETNS(ns);
  NodeProc node(ns.a, "flooded", ":4104");
  const auto packets = hostilePackets();
  const int kRounds = 10, kPerRound = 1000;
  int sent = 0, answered = 0;
  long before = 0;
  NetnsPair::runIn(ns.b, [&] {
    Sock flood(false), asker(false);
    for (int round = 0; round < kRounds; round++) {
      for (int i = 0; i < kPerRound; i++, sent++)
        flood.send(packets[sent % packets.size()], NetnsPair::kAddrA);
      // The node still answers between bursts. A query that arrives while
      // the socket's buffer is full is lost, as any datagram would be, so
      // it is asked again as a resolver would.
      uint16_t id = static_cast<uint16_t>(100 + round);
      for (int attempt = 0; attempt < 40; attempt++) {
        asker.send(query(id, kServiceType, kTypePTR), NetnsPair::kAddrA);
        auto r = asker.next(
            [&](const Message& m, const sockaddr_in&) { return m.id == id && (m.flags & kFlagQR); },
            std::chrono::milliseconds(250));
        if (r && !r->answers.empty()) {
          ++answered;
          break;
        }
      }
      // Taken after the first burst, once the reader's buffers exist.
      if (round == 0) before = rssKiB(node.proc.pid());
    }
  });
  long after = rssKiB(node.proc.pid());
  EXPECT_EQ(sent, kRounds * kPerRound);
  EXPECT_EQ(answered, kRounds);
  ASSERT_GT(before, 0);
  std::printf(
      "flood: %d hostile datagrams, resident memory %ld KiB after the first 1000, %ld KiB at the "
      "end\n",
      sent, before, after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory aside for a while, so only a plain build
  // shows whether the node itself holds on to anything.
  EXPECT_LT(after - before, 1024) << "resident memory grew from " << before << " to " << after
                                  << " KiB";
#endif
  EXPECT_TRUE(node.proc.running());
}

}  // namespace
}  // namespace vc::mdns
