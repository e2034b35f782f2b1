// Reverse links across a real NAT-like boundary: the sharing node sits in a
// network namespace that lets connections out but none in, and is still
// used from outside through the connections it keeps waiting there. Needs
// root.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "cli_node.h"
#include "netns.h"
#include "test_util.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CliNode;
using testing::countOf;
using testing::NetnsPair;
using testing::readText;
using testing::waitUntil;

TEST(ReverseNetns, SharingFromBehindNat) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "NAT test skipped: " << ns.why();
  if (!testing::haveProgram("nft")) GTEST_SKIP() << "NAT test skipped: nft is not installed";
  const std::vector<std::string> inA = {"ip", "netns", "exec", ns.a};
  const std::vector<std::string> inB = {"ip", "netns", "exec", ns.b};
  // alpha's namespace lets no connection in from outside, as behind NAT.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "nat"},
           {"nft", "add", "chain", "inet", "nat", "in",
            "{ type filter hook input priority 0; policy accept; }"},
           {"nft", "add", "rule", "inet", "nat", "in", "iifname", "lo", "accept"},
           {"nft", "add", "rule", "inet", "nat", "in", "ct", "state", "new", "drop"}}) {
    std::vector<std::string> argv = inA;
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = testing::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=NAT1,product=Serial Adapter"}, inA);
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_WORKLOAD=roundtrip:512:20");
  CliNode alpha("alpha", sim.env(), std::string(NetnsPair::kAddrA) + ":3241", inA);
  CliNode bravo("bravo", attachEnv, std::string(NetnsPair::kAddrB) + ":3241", inB);
  ASSERT_EQ(alpha.cli({"share", "0403:6001:NAT1"}).status, 0);

  // Nothing reaches alpha from outside.
  auto probe = testing::run({"ip", "netns", "exec", ns.b, "timeout", "3", "bash", "-c",
                             std::string("exec 3<>/dev/tcp/") + NetnsPair::kAddrA + "/3241"});
  ASSERT_NE(probe.status, 0) << "alpha must not be reachable from outside";

  std::smatch m;
  auto code = bravo.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n")));
  auto pr = alpha.cli({"pair", bravo.addr(), m[1], "--reverse"});
  ASSERT_EQ(pr.status, 0) << pr.err;
  ASSERT_TRUE(waitUntil([&] {
    return bravo.cli({"status"}).out.find("reverse in (it connects here): connected") !=
           std::string::npos;
  }));

  ASSERT_EQ(bravo.cli({"attach", "alpha", "0403:6001:NAT1"}).status, 0);
  fs::path result = usbip.file("port-1.json");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }))
      << bravo.log();
  EXPECT_NE(readText(result).find("\"iterations\":20"), std::string::npos) << readText(result);
  fs::remove(result);

  // The sharing node restarts: its offers come back and so does the device.
  alpha.stop(SIGKILL);
  alpha.start();
  ASSERT_TRUE(waitUntil([&] { return countOf(bravo.log(), "msg=attached") == 2; }, 60s))
      << bravo.log();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }));
  fs::remove(result);

  // The holding node restarts: alpha offers again after its backoff, and
  // bravo's stored attachment comes back through them.
  ASSERT_EQ(bravo.stop(), 0);
  bravo.start();
  ASSERT_TRUE(waitUntil([&] { return countOf(bravo.log(), "msg=attached") == 1; }, 60s))
      << bravo.log() << alpha.log();
  EXPECT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }));
}

}  // namespace
}  // namespace vc
