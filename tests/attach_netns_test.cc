// A cut link, not a dead process: two nodes in two network namespaces of
// the test's own, joined by a veth pair whose link goes down and up again.
// The attaching node must flag the link as stalled while its attachment
// still counts as attached, notice the loss within its link time-out and
// attach again once the link is back. Needs root.
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "cli_node.h"
#include "netns.h"
#include "status_json.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::CliNode;
using testing::NetnsPair;
using testing::statusJson;
using testing::waitUntil;

// alpha shares a simulated adapter in one namespace and bravo, in the
// other, has paired with it; both with the shortest link time-out the node
// accepts.
struct CutLinkNodes {
  explicit CutLinkNodes(const NetnsPair& ns, const std::string& serial)
      : inA{"ip", "netns", "exec", ns.a},
        inB{"ip", "netns", "exec", ns.b},
        device("0403:6001:" + serial),
        sim({"1-2,vid=0403,pid=6001,serial=" + serial + ",product=Serial Adapter"}, inA),
        a("alpha", sim.env(), std::string(NetnsPair::kAddrA) + ":3241", inA, timing),
        b("bravo", attachEnv(), std::string(NetnsPair::kAddrB) + ":3241", inB, timing) {
    EXPECT_EQ(a.cli({"share", device}).status, 0);
    std::smatch m;
    auto code = a.cli({"pair-code"});
    EXPECT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
    auto pr = b.cli({"pair", a.addr(), m[1]});
    EXPECT_EQ(pr.status, 0) << pr.err;
  }
  std::vector<std::string> attachEnv() const {
    std::vector<std::string> env = sim.env();
    env.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
    return env;
  }

  const std::vector<std::string> timing = {"--link-timeout", "20"};
  const std::vector<std::string> inA, inB;
  const std::string device;
  testing::SimulatedHost sim;
  testing::TempDir usbip;
  CliNode a, b;
};

TEST(AttachNetns, CutLinkIsLostAndRegained) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "cut-link test skipped: " << ns.why();
  CutLinkNodes n(ns, "CUT1");
  CliNode& b = n.b;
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

TEST(AttachNetns, CutLinkIsFlaggedStalledBeforeItIsLost) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "stalled-link test skipped: " << ns.why();
  CutLinkNodes n(ns, "STALL1");
  CliNode& b = n.b;
  ASSERT_EQ(b.cli({"attach", "alpha", "0403:6001:STALL1"}).status, 0);
  std::optional<api::StatusReply> s;
  ASSERT_TRUE(waitUntil([&] {
    s = statusJson(b);
    return s && s->Attachments.size() == 1 && s->Attachments[0].State == "attached";
  })) << b.log();
  EXPECT_FALSE(s->Attachments[0].Stalled);
  ASSERT_EQ(s->PeerStates.size(), 1u);
  EXPECT_TRUE(s->PeerStates[0].Online);

  // Keep-alives start after 10 s of quiet, two 5 s apart: the second
  // unanswered one flags the link, the link time-out ends it.
  ASSERT_EQ(testing::run({"ip", "-n", ns.a, "link", "set", "v0", "down"}).status, 0);
  bool sawStalled = false;
  std::string verbose;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto now = statusJson(b);
        if (!now || now->Attachments.size() != 1) return false;
        const auto& at = now->Attachments[0];
        if (at.Stalled && !sawStalled) {
          sawStalled = true;
          EXPECT_EQ(at.State, "attached");
          EXPECT_FALSE(now->PeerStates[0].Online);
          verbose = b.cli({"status", "--verbose"}).out;
        }
        return at.State != "attached";
      },
      60s))
      << b.log();
  EXPECT_TRUE(sawStalled) << b.log();
  // The verbose report taken just then, unless the loss came in between.
  if (std::regex_search(verbose, std::regex("STALL1 +attached"))) {
    EXPECT_TRUE(std::regex_search(
        verbose, std::regex("\n  alpha +0403:6001:STALL1 +attached[^\n]*\n(      [^\n]*\n)*"
                            "      stalled: nothing came from alpha, and it does not answer the "
                            "link's keep-alives\n")))
        << verbose;
  }
  auto after = statusJson(b);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Attachments[0].Stalled);
}

}  // namespace
}  // namespace vc
