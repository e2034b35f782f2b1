#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/text.h"

namespace vc {
namespace {

// The offset comes from the C runtime's time zone, east of UTC positive.
TEST(LocalOffset, FollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string kept = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01, no summer time
  for (auto [tz, want] :
       {std::pair{"EST5", -5 * 3600}, std::pair{"JST-9", 9 * 3600}, std::pair{"UTC0", 0}}) {
    _putenv_s("TZ", tz);
    _tzset();
    EXPECT_EQ(localOffset(t).count(), want) << tz;
  }
  _putenv_s("TZ", kept.c_str());
  _tzset();
}

}  // namespace
}  // namespace vc
