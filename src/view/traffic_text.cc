/*
 * Turns byte counts and RFC 3339 times into short display text. TrafficText joins the results of
 * the other two functions, and WhenText relies on parseTime to read the time and clockText to word
 * it.
 */
#include "view/traffic_text.h"

#include <array>
#include <cstdio>

#include "view/view.h"

namespace vc::view {

std::string BytesText(long long n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr std::array<const char*, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // 1258291 bytes are 1228.8 KiB after the first division, then 1.2 MiB. PiB ends the table, so
  // 2^62 bytes stay at 4096 PiB.
  while (v >= 1024 && u + 1 < kUnits.size()) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return buf;
}

std::string WhenText(const std::string& rfc3339) {
  auto t = parseTime(rfc3339);
  if (!t) return rfc3339;
  auto age = std::chrono::system_clock::now() - *t;
  // A time in the future has a negative age and also takes this branch.
  if (age < std::chrono::hours(20)) return clockText(*t);
  // Older than that, the time of day alone would read as today's.
  return rfc3339.substr(0, 10) + " " + clockText(*t);
}

std::string TrafficText(const api::Traffic& t) {
  if (t.LastTraffic.empty() && t.BytesIn == 0 && t.BytesOut == 0) return "none yet";
  std::string s = BytesText(t.BytesIn) + " in, " + BytesText(t.BytesOut) + " out";
  if (!t.LastTraffic.empty()) s += ", last " + WhenText(t.LastTraffic);
  return s;
}

}  // namespace vc::view
