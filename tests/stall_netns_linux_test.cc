// A link cut without either node being told: two nodes in network
// namespaces of the test's own, joined by a veth pair whose link goes down.
// Until the link time-out ends the attachment, it stays "attached" but is
// flagged as stalled, and the peer no longer counts as online. Needs root.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "cli_node.h"
#include "client/api.h"
#include "netns.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::CliNode;
using testing::NetnsPair;
using testing::waitUntil;

std::optional<api::StatusReply> statusOf(const CliNode& n) {
  auto r = n.cli({"status", "--json"});
  if (r.status != 0) return std::nullopt;
  auto j = json::decode(r.out);
  api::StatusReply s;
  if (!j || api::fromJson(*j, s)) return std::nullopt;
  return s;
}

TEST(StallNetns, CutLinkIsFlaggedStalledBeforeItIsLost) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "stalled-link test skipped: " << ns.why();
  const std::vector<std::string> inA = {"ip", "netns", "exec", ns.a};
  const std::vector<std::string> inB = {"ip", "netns", "exec", ns.b};
  // The shortest link time-out: keep-alives after 10 s idle, two 5 s apart.
  const std::vector<std::string> timing = {"--link-timeout", "20"};

  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=STALL1,product=Serial Adapter"}, inA);
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  CliNode a("alpha", sim.env(), std::string(NetnsPair::kAddrA) + ":3241", inA, timing);
  CliNode b("bravo", attachEnv, std::string(NetnsPair::kAddrB) + ":3241", inB, timing);
  ASSERT_EQ(a.cli({"share", "0403:6001:STALL1"}).status, 0);
  std::smatch m;
  auto code = a.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  ASSERT_EQ(b.cli({"pair", a.addr(), m[1]}).status, 0);
  ASSERT_EQ(b.cli({"attach", "alpha", "0403:6001:STALL1"}).status, 0);
  std::optional<api::StatusReply> s;
  ASSERT_TRUE(waitUntil([&] {
    s = statusOf(b);
    return s && s->Attachments.size() == 1 && s->Attachments[0].State == "attached";
  })) << b.log();
  EXPECT_FALSE(s->Attachments[0].Stalled);
  ASSERT_EQ(s->PeerStates.size(), 1u);
  EXPECT_TRUE(s->PeerStates[0].Online);

  ASSERT_EQ(testing::run({"ip", "-n", ns.a, "link", "set", "v0", "down"}).status, 0);
  // Still attached as far as the state goes, but flagged; and then lost
  // once the link time-out has run out.
  bool sawStalled = false;
  std::string verbose;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto now = statusOf(b);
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
  if (verbose.find("attached") != std::string::npos) {
    EXPECT_TRUE(std::regex_search(
        verbose, std::regex("\n  alpha +0403:6001:STALL1 +attached[^\n]*\n(      [^\n]*\n)*"
                            "      stalled: nothing came from alpha, and it does not answer the "
                            "link's keep-alives\n")))
        << verbose;
  }
  auto after = statusOf(b);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Attachments[0].Stalled);
}

}  // namespace
}  // namespace vc
