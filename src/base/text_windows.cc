#include <ctime>

#include "base/text.h"

namespace vc {

std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_s(&tm, &tt) != 0) return std::chrono::seconds(0);
  // The local calendar time read back as if it were UTC, less the instant.
  std::time_t asUtc = _mkgmtime(&tm);
  if (asUtc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(asUtc - tt);
}

}  // namespace vc
