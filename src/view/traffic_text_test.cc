/*
 * Checks the wording of byte counts and traffic times. Expected clock texts come from clockText
 * and the current time, so no time zone is written into them.
 */
#include "view/traffic_text.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "view/view.h"

namespace vc::view {
namespace {

// The values lie on both sides of 1024, where KiB begins, and of 10 units, where the decimal is
// dropped; the last one outgrows the largest unit.
TEST(TrafficText, BytesInTheUnitThatReadsBest) {
  const struct {
    long long n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {10 * 1024, "10 KiB"},
      {1258291, "1.2 MiB"},
      {1023LL << 20, "1023 MiB"},
      {5LL << 30, "5.0 GiB"},
      {3LL << 50, "3.0 PiB"},
      {1LL << 62, "4096 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesText(c.n), c.text) << c.n;
}

TEST(TrafficText, FiguresWithTheTimeOfTheLastByte) {
  EXPECT_EQ(TrafficText({}), "none yet");
  auto now = std::chrono::system_clock::now();
  api::Traffic t{40 * 1024, 512, formatTimeJson(now)};
  EXPECT_EQ(TrafficText(t), "40 KiB in, 512 B out, last " + clockText(now));
  // A day old: the time of day alone would read as today's.
  auto old = now - std::chrono::hours(30);
  std::string rfc = formatTimeJson(old);
  // Thirty hours is past WhenText's 20-hour limit, so the date must appear.
  EXPECT_EQ(WhenText(rfc), rfc.substr(0, 10) + " " + clockText(old));
  EXPECT_EQ(WhenText("soon"), "soon");
}

}  // namespace
}  // namespace vc::view
