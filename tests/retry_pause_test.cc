// The pauses between attempts: the table's steps with a random part, so
// that nodes that failed together do not all come back together.
#include <gtest/gtest.h>

#include <set>

#include "daemon/daemon.h"

namespace vc::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RetryPause, TheTableWithASpreadBelowASecond) {
  const std::pair<size_t, Duration> steps[] = {{0, 1s},  {1, 2s},  {2, 4s},  {3, 8s},
                                               {4, 15s}, {5, 30s}, {40, 30s}};
  for (const auto& [failures, base] : steps) {
    std::set<Duration::rep> seen;
    for (int i = 0; i < 50; ++i) {
      Duration d = retryPause(failures, "dial: connection refused");
      EXPECT_GE(d, base) << failures;
      EXPECT_LT(d, base + 1s) << failures;
      seen.insert(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    EXPECT_GT(seen.size(), 10u) << "no spread at step " << failures;
  }
  Duration notPaired = retryPause(0, "the other node does not accept this node's key (x)");
  EXPECT_GE(notPaired, 30s);
  EXPECT_LT(notPaired, 31s);
}

}  // namespace
}  // namespace vc::daemon
