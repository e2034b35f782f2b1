/*
 * Works out row order, column widths and figures as plain functions of their arguments, with no
 * state kept between calls. naturalLess walks two names side by side and takes a run of digits as
 * one number. fitColumns first decides which columns stay, then shares out the room left in a
 * fixed order of priority. trafficText builds its line from byteText and adds the time of the last
 * traffic when that can be parsed.
 */
#include "tui/layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

#include "view/view.h"

namespace vc::tui {

// For "node2" and "node10" the letters match pair by pair, then the runs "2" and "10" differ in
// length, 1 < 2, so node2 is less.
bool naturalLess(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros do not change the number.
      size_t iz = i, jz = j;
      while (iz + 1 < ie && a[iz] == '0') ++iz;
      while (jz + 1 < je && b[jz] == '0') ++jz;
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted to an integer, so a run of digits too long for one
      // cannot overflow.
      std::string_view x = a.substr(iz, ie - iz), y = b.substr(jz, je - jz);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    int x = std::tolower(static_cast<unsigned char>(a[i])),
        y = std::tolower(static_cast<unsigned char>(b[j]));
    if (x != y) return x < y;
    ++i;
    ++j;
  }
  // One name is a prefix of the other here, as "1-2" is of "1-2.1": 0 characters left against 2
  // puts the shorter first.
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  // Equal to the eye: a fixed order all the same.
  return a < b;
}

// With width 22, a name column of want 20, min 8, comfort 12 and an early droppable column of 10
// need 12 + 10 + 1 = 23. The early column goes, and the name grows from 8 to 12 to 20.
std::vector<int> fitColumns(const std::vector<Col>& cols, int width) {
  size_t n = cols.size();
  std::vector<bool> shown(n, true);
  auto minOf = [&](size_t i) { return cols[i].min < 0 ? cols[i].want : cols[i].min; };
  auto comfortOf = [&](size_t i) {
    int c = cols[i].comfort < 0 ? cols[i].want : cols[i].comfort;
    return std::max(minOf(i), std::min(c, cols[i].want));
  };
  // Room the shown columns need, each at the width size(i) gives.
  auto need = [&](auto size) {
    int total = 0, count = 0;
    for (size_t i = 0; i < n; ++i)
      if (shown[i]) {
        total += size(i);
        ++count;
      }
    return total + std::max(0, count - 1);
  };
  // The next column to go: the lowest drop number still shown.
  auto dropNext = [&](bool earlyOnly) {
    int best = -1;
    for (size_t i = 0; i < n; ++i)
      if (shown[i] && cols[i].drop > 0 && (!earlyOnly || cols[i].early) &&
          (best < 0 || cols[i].drop < cols[static_cast<size_t>(best)].drop))
        best = static_cast<int>(i);
    if (best < 0) return false;
    shown[static_cast<size_t>(best)] = false;
    return true;
  };
  auto atComfort = [&](size_t i) { return cols[i].name ? comfortOf(i) : minOf(i); };
  while (need(atComfort) > width && dropNext(true)) {
  }
  while (need(minOf) > width && dropNext(false)) {
  }
  std::vector<int> w(n, 0);
  // Negative when the columns that may not be dropped exceed the width even at their min. grow
  // then adds nothing, and the result is wider than width.
  int left = width - need(minOf);
  for (size_t i = 0; i < n; ++i)
    if (shown[i]) w[i] = minOf(i);
  // The room left goes to the name up to its comfort, then to the others,
  // then to the name again.
  auto grow = [&](size_t i, int to) {
    int more = std::min(std::max(left, 0), std::max(0, to - w[i]));
    w[i] += more;
    left -= more;
  };
  for (size_t i = 0; i < n; ++i)
    if (shown[i] && cols[i].name) grow(i, comfortOf(i));
  for (size_t i = 0; i < n; ++i)
    if (shown[i] && !cols[i].name) grow(i, cols[i].want);
  for (size_t i = 0; i < n; ++i)
    if (shown[i] && cols[i].name) grow(i, cols[i].want);
  return w;
}

// 1536 gives "1.5 KiB" and 10240 gives "10 KiB"; a negative count reads as "0 B", and values
// beyond the last unit stay in TiB.
std::string byteText(long long n) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(std::max(0LL, n));
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0 || v >= 10)
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string trafficText(const api::Traffic& t) {
  if (t.BytesIn == 0 && t.BytesOut == 0 && t.LastTraffic.empty()) return "";
  std::string s = byteText(t.BytesIn) + " in, " + byteText(t.BytesOut) + " out";
  if (auto at = view::parseTime(t.LastTraffic)) s += ", last " + view::clockText(*at);
  return s;
}

}  // namespace vc::tui
