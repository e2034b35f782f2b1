// The announcer and the browser on a machine with two networks and no
// default route (nor any multicast route): each network learns the
// addresses the node has on it, and a network that comes up later is
// joined. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/spawn.h"
#include "mdns/mdns.h"
#include "netns.h"
#include "test_util.h"

namespace vc::mdns {
namespace {

using testing::NetnsPair;
using testing::run;
using testing::waitUntil;

// Namespace "multi" with one link to each of "left", "right" and, once
// addLate() runs, "late"; no routes but the links' own.
struct ThreeNets {
  std::string multi, left, right, late, why;
  ThreeNets() {
    static std::atomic<int> seq{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seq++);
    multi = "vlab-m" + tag;
    left = "vlab-l" + tag;
    right = "vlab-r" + tag;
    late = "vlab-t" + tag;
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    for (const auto& ns : {multi, left, right, late}) {
      if (!step({"ip", "netns", "add", ns}) || !step({"ip", "-n", ns, "link", "set", "lo", "up"}))
        return;
    }
    link(left, "10.91.1", "eth1");
    link(right, "10.91.2", "eth2");
  }
  ~ThreeNets() {
    for (const auto& ns : {multi, left, right, late}) run({"ip", "netns", "del", ns});
  }
  // A link from multi (NET.1, interface ifname) to ns (NET.2).
  void link(const std::string& ns, const std::string& net, const std::string& ifname) {
    step({"ip", "-n", multi, "link", "add", ifname, "type", "veth", "peer", "name", "eth0", "netns",
          ns}) &&
        step({"ip", "-n", multi, "addr", "add", net + ".1/24", "dev", ifname}) &&
        step({"ip", "-n", ns, "addr", "add", net + ".2/24", "dev", "eth0"}) &&
        step({"ip", "-n", multi, "link", "set", ifname, "multicast", "on", "up"}) &&
        step({"ip", "-n", ns, "link", "set", "eth0", "multicast", "on", "up"});
  }
  bool step(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status != 0 && why.empty()) why = "cannot set up network namespaces: " + r.err;
    return r.status == 0;
  }
};

// The addresses under which a browse in ns finds the node named name.
std::vector<std::string> seenFrom(const std::string& ns, const std::string& name) {
  std::vector<std::string> addrs;
  NetnsPair::runIn(ns, [&] {
    auto nodes = Browse(Context::background(), std::chrono::milliseconds(1500));
    if (!nodes) return;
    for (const auto& n : *nodes)
      if (n.Name == name) addrs = n.Addrs;
  });
  return addrs;
}

TEST(MdnsIfaces, EveryNetworkLearnsItsOwnAddress) {
  ThreeNets ns;
  if (!ns.why.empty()) GTEST_SKIP() << ns.why;
  Context ctx = Context::background().child();
  Logger quiet = Logger::discard();
  Advert multi{"multi", 3241, "sha256:" + std::string(64, 'a'), "both", "0.2.1", "", ""};
  Advert left{"left", 3241, "sha256:" + std::string(64, 'b'), "both", "0.2.1", "", ""};
  Error serveErr = Error::make("still running");
  Task a = NetnsPair::spawnIn(ns.multi, [&] { serveErr = Serve(ctx, quiet, multi); });
  Task b = NetnsPair::spawnIn(ns.left, [&] { (void)Serve(ctx, quiet, left); });

  std::vector<std::string> got;
  EXPECT_TRUE(waitUntil([&] { return (got = seenFrom(ns.left, "multi")).size() == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"10.91.1.1"});
  EXPECT_TRUE(waitUntil([&] { return (got = seenFrom(ns.right, "multi")).size() == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"10.91.2.1"});
  // The browser asks on every network too.
  EXPECT_TRUE(waitUntil([&] { return (got = seenFrom(ns.multi, "left")).size() == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"10.91.1.2"});

  // A network that comes up while the node runs is joined and answered.
  ns.link(ns.late, "10.91.3", "eth3");
  ASSERT_TRUE(ns.why.empty()) << ns.why;
  EXPECT_TRUE(waitUntil([&] { return (got = seenFrom(ns.late, "multi")).size() == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"10.91.3.1"});

  ctx.cancel();
  a.join();
  b.join();
  EXPECT_FALSE(serveErr) << serveErr.text();
}

}  // namespace
}  // namespace vc::mdns
