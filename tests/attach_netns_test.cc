// A cut link, not a dead process: two nodes in two network namespaces of
// the test's own, joined by a veth pair whose link goes down and up again.
// The attaching node must notice within its link time-out and attach again
// once the link is back. Needs root.
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "cli_node.h"
#include "netns.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::CliNode;
using testing::NetnsPair;
using testing::waitUntil;

TEST(AttachNetns, CutLinkIsLostAndRegained) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "cut-link test skipped: " << ns.why();
  const std::vector<std::string> inA = {"ip", "netns", "exec", ns.a};
  const std::vector<std::string> inB = {"ip", "netns", "exec", ns.b};
  // The shortest link time-out the node accepts.
  const std::vector<std::string> timing = {"--link-timeout", "20"};

  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=CUT1,product=Serial Adapter"}, inA);
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  CliNode a("alpha", sim.env(), std::string(NetnsPair::kAddrA) + ":3241", inA, timing);
  CliNode b("bravo", attachEnv, std::string(NetnsPair::kAddrB) + ":3241", inB, timing);
  ASSERT_EQ(a.cli({"share", "0403:6001:CUT1"}).status, 0);
  std::smatch m;
  auto code = a.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  auto pr = b.cli({"pair", a.addr(), m[1]});
  ASSERT_EQ(pr.status, 0) << pr.err;
  ASSERT_EQ(b.cli({"attach", "alpha", "0403:6001:CUT1"}).status, 0);
  auto attachedCount = [&] {
    std::string l = b.log();
    size_t n = 0;
    for (size_t at = l.find("msg=attached"); at != std::string::npos;
         at = l.find("msg=attached", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return attachedCount() == 1; })) << b.log();

  // Nothing gets through now, in either direction, and nobody is told.
  ASSERT_EQ(testing::run({"ip", "-n", ns.a, "link", "set", "v0", "down"}).status, 0);
  TimePoint cut = Clock::now();
  ASSERT_TRUE(waitUntil(
      [&] { return b.log().find("attachment lost, reconnecting") != std::string::npos; }, 60s))
      << b.log();
  auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut);
  std::cout << "link loss noticed after " << took.count() << " s (link time-out 20 s)\n";
  std::string lost = b.cli({"status"}).out;
  EXPECT_TRUE(
      std::regex_search(lost, std::regex("alpha +0403:6001:CUT1 +(lost|connecting|waiting)")))
      << lost;

  ASSERT_EQ(testing::run({"ip", "-n", ns.a, "link", "set", "v0", "up"}).status, 0);
  // The backoff after the failed tries while the link was down is at most
  // 30 s, and each try gives up after its 15 s connect limit.
  EXPECT_TRUE(waitUntil([&] { return attachedCount() == 2; }, 90s)) << b.log();
  std::string status = b.cli({"status"}).out;
  EXPECT_TRUE(std::regex_search(status, std::regex("alpha +0403:6001:CUT1 +attached"))) << status;
}

}  // namespace
}  // namespace vc
