/*
 * Turns byte strings, durations and times into the text that users see, and wraps output targets
 * as sinks. decodeRune() is the base of the string half: runeCount() and appendEscaped() step
 * through their input by the width it reports, and appendEscaped() does the work of both quote()
 * and visible(), with isPrintable() deciding what passes through. formatDuration() fills its
 * buffer from the end backwards through fmtFrac() and fmtInt(), while the timestamp functions meet
 * in formatTime() and differ in the offset and the number of decimals.
 */
#include "base/text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>

namespace vc {

Sink fdSink(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      // A signal interrupted the call before any byte went out, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // Zero ends the loop as well, since going on without progress could spin.
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Sink fileSink(std::FILE* f) {
  return [f](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    // Hands each text on at once instead of leaving it in stdio's buffer.
    std::fflush(f);
  };
}

// ASCII white space, as isspace has it in the C locale.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// The pieces are views into s and stay valid only as long as its bytes do.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t b = s.find_first_not_of(kSpace); b != std::string_view::npos;) {
    // The last word may have no white space after it: find_first_of() then gives npos, which min()
    // turns into the end of s.
    size_t e = std::min(s.find_first_of(kSpace, b), s.size());
    out.push_back(s.substr(b, e - b));
    b = s.find_first_not_of(kSpace, e);
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "  a b\t" b is 2 and the last kept character is at 4, so the length is 4 - 2 + 1 = 3.
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Sink stringSink(std::string* out) {
  return [out](std::string_view s) { out->append(s); };
}

Rune decodeRune(std::string_view s) {
  const Rune bad{-1, 1};
  // The width is 1 even for empty input, so callers must test for empty before they step forward
  // by it.
  if (s.empty()) return bad;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The size test comes first, so a sequence cut off by the end of s fails instead of reading past
  // it.
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // 0xc0 and 0xc1 are left out because they could only start overlong forms. Example: c3 a9 gives
  // 3 << 6 | 0x29 = 0xe9.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return bad;
    return {((b0 & 0x1f) << 6) | (b(1) & 0x3f), 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // The bounds of the second byte rule out overlong forms and surrogates.
    uint8_t lo = b0 == 0xe0 ? 0xa0 : 0x80;
    uint8_t hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {((b0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f), 3};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // After f0 a second byte below 0x90 would be overlong; after f4 one above 0x8f would go beyond
    // U+10FFFF.
    uint8_t lo = b0 == 0xf0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {((b0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f), 4};
  }
  return bad;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    n++;
  }
  return n;
}

namespace {

struct Range {
  int32_t lo, hi;
};

// Must stay sorted by lo and free of overlaps, since isPrintable() bisects it and then looks at a
// single range.
constexpr Range kNotPrintable[] = {
#include "base/printable.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes from the top digit down, padded with zeros: 0xa0 with four digits gives 00a0.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) appendHex(out, c, 2);
  return out;
}

bool isPrintable(int32_t r) {
  if (r < 0 || r > 0x10ffff) return false;
  if (r >= 0x20 && r < 0x7f) return true;
  // Finds the first range that starts above r; only the one before it can contain r.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](int32_t v, const Range& x) { return v < x.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  return r > std::prev(it)->hi;
}

namespace {

// The escapes of quote(); inQuotes also escapes the quote and backslash.
void appendEscaped(std::string& out, std::string_view s, bool inQuotes) {
  while (!s.empty()) {
    Rune d = decodeRune(s);
    std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    int32_t r = d.rune;
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(raw[0]), 2);
      continue;
    }
    // Tested before isPrintable(), which would let both characters through unescaped.
    if (inQuotes && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x80) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

namespace {

// Writes the low prec digits of v as a fraction (trailing zeros dropped,
// nothing at all when they are all zero) in front of *pos; returns v
// without them.
uint64_t fmtFrac(char* buf, size_t* pos, uint64_t v, int prec) {
  // Digits come out lowest first, and print turns on at the first non-zero one. For v = 1500 and
  // prec = 3 two zeros are skipped, .5 is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*pos] = '.';
  return v;
}

void fmtInt(char* buf, size_t* pos, uint64_t v) {
  // The body runs at least once, so zero still gets its digit, as in 2m0s.
  do {
    buf[--*pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the most negative count, takes 25 characters.
  char buf[40];
  size_t pos = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000) {
    int prec = 0;
    buf[--pos] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--pos] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--pos] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--pos] = '\xc2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = fmtFrac(buf, &pos, u, prec);
    fmtInt(buf, &pos, u);
  } else {
    buf[--pos] = 's';
    // 12.5s arrives as 12500000000: this writes .5 and leaves 12 whole seconds.
    u = fmtFrac(buf, &pos, u, 9);
    fmtInt(buf, &pos, u % 60);
    u /= 60;
    // Once a larger unit is present the smaller ones are written even at zero. Hours are the
    // largest, so 100 hours give 100h0m0s.
    if (u > 0) {
      buf[--pos] = 'm';
      fmtInt(buf, &pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        fmtInt(buf, &pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

namespace {

// fracDigits < 0: as many as needed, none when zero; otherwise exactly
// that many, truncated.
std::string formatTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset,
                       int fracDigits) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t) + offset;
  // floor() rounds towards the past, so the time of day is non-negative before 1970 too: half a
  // second before the epoch is day -1 plus 86399.5 seconds.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  int64_t ns = (local - day).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (fracDigits >= 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    out += '.';
    // Cutting the nine-digit text is what truncates, so fracDigits may be at most 9.
    out.append(buf, static_cast<size_t>(fracDigits));
  } else if (frac != 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string_view f(buf, 9);
    out += '.';
    // 10 microseconds are 000010000 here and become 00001; the leading zeros carry the value and
    // must stay.
    out += f.substr(0, f.find_last_not_of('0') + 1);
  }
  int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    // Division and remainder work on the magnitude: -19800 gives 5 and 30, written -05:30.
    int64_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                  static_cast<int>(a / 60 % 60));
    out += buf;
  }
  return out;
}

}  // namespace

std::string formatTimeJson(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  return formatTime(t, offset, -1);
}

std::string formatTimeJson(std::chrono::system_clock::time_point t) {
  // The offset is looked up for t itself rather than for now, so summer time follows the date
  // being written.
  return formatTime(t, localOffset(t), -1);
}

std::string formatTimeLog(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  return formatTime(t, offset, 3);
}

std::string formatTimeLog(std::chrono::system_clock::time_point t) {
  return formatTime(t, localOffset(t), 3);
}

}  // namespace vc
