// A lab of 48 nodes in network namespaces (one hub, 24 nodes on its network,
// 24 behind a masquerading router with reverse links), run by the lab
// script, which checks pairing nodes of one name, offers refused beyond the
// hub's limit, discovery of every node and the NAT'd nodes coming back
// after a hub restart. Needs root, ip and nft.
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace vc {
namespace {

TEST(FleetNetns, FortyEightNodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "lab test skipped: network namespaces need root";
  for (const char* prog : {"ip", "nft", "python3"})
    if (!testing::haveProgram(prog)) GTEST_SKIP() << "lab test skipped: " << prog << " missing";
  auto r =
      testing::run({"python3", std::string(VELCORD_SOURCE_DIR) + "/bench/fleet.py", "--build",
                    VELCORD_BUILD_DIR, "--lan", "24", "--nat", "24", "--runs", "3", "--check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"discover_complete_runs\": 3"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vc
