/*
 * Takes the UTC offset from tm_gmtoff, positive east of UTC; zero when localtime_r fails.
 */
#include <ctime>

#include "base/text.h"

namespace vc {

std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace vc
