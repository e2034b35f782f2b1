#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/text.h"

namespace vc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Restores the process's time zone when the test ends.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTime, LocalZone) {
  const auto t = sys_days{2026y / 12 / 15} + 4h + 15min + 2s + 500ms;
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(formatTimeJson(t), "2026-12-15T04:15:02.5Z");
    EXPECT_EQ(formatTimeLog(t), "2026-12-15T04:15:02.500Z");
  }
  {
    ZoneGuard zone("XYZ-2");  // POSIX sign: two hours east of UTC
    EXPECT_EQ(localOffset(t), 2h);
    EXPECT_EQ(formatTimeLog(t), "2026-12-15T06:15:02.500+02:00");
  }
}

}  // namespace
}  // namespace vc
