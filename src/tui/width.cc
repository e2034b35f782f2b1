// Terminal column widths of code points, independent of the process's
// locale (tests run in the C locale, the terminal in UTF-8).
#include <cstdint>
#include <iterator>

#include "base/text.h"
#include "tui/screen.h"

namespace vc::tui {

namespace {

struct Range {
  int32_t lo, hi;
};

// Combining marks and zero-width format characters.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

// East Asian wide and full-width characters, and emoji.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool in(const Range (&t)[N], int32_t r) {
  for (const auto& x : t)
    if (r >= x.lo && r <= x.hi) return true;
  return false;
}

}  // namespace

size_t displayWidth(std::string_view s) {
  size_t w = 0;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    s.remove_prefix(r.width);
    if (r.rune < 0) {
      ++w;
    } else if (in(kZero, r.rune)) {
    } else if (in(kWide, r.rune)) {
      w += 2;
    } else {
      ++w;
    }
  }
  return w;
}

}  // namespace vc::tui
