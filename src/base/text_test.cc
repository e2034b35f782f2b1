/*
 * Pins the exact output of the text functions with tables of inputs and expected strings, mostly
 * at the edges: empty input, broken UTF-8, the most negative duration and times before 1970. The
 * timestamp cases pass their offset explicitly, so the results don't depend on the time zone of
 * the machine.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Visible, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(visible(""), "");
  EXPECT_EQ(visible(R"(say "hi" \ bye)"), R"(say "hi" \ bye)");
  // c2 9b is U+009B, a single control character that terminals can take as the start of a sequence
  // just like ESC [, so it has to be escaped although it is valid UTF-8.
  EXPECT_EQ(visible("a\x1b[2J\x07\x7f\xc2\x9b"), R"(a\x1b[2J\a\x7f\u009b)");
  // The valid two-byte letter passes through, while the stray ff becomes four visible characters.
  EXPECT_EQ(visible("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \\xff");
}

TEST(Quote, Cases) {
  struct Case {
    std::string in, want;
  };
  // The case with a NUL byte gives its length, because building a string from a plain literal
  // would stop at the NUL and test an empty input.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // printable non-ASCII stays as it is, whatever its length
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a well-formed U+FFFD is a symbol
      // C1 control, no-break space, soft hyphen, zero-width space, line
      // separator, BOM, private use, noncharacter
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate,
      // beyond U+10FFFF
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  // The expected text is printed on failure, to tell which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(RuneCount, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  // The five are h, a two-byte letter, the space, a three-byte and a four-byte character.
  EXPECT_EQ(runeCount("h\xc3\xa9 \xe4\xb8\x96\xf0\x9f\x98\x80"), 5u);
  // e4 b8 starts a three-byte character that ff cannot finish, so each of the three bytes counts
  // on its own.
  EXPECT_EQ(runeCount("\xe4\xb8\xff"), 3u);
}

TEST(Words, SplitOnAsciiWhiteSpace) {
  using W = std::vector<std::string_view>;
  // a0 is a no-break space in Latin-1, and a locale-aware split could break there; here it stays
  // inside the word.
  const std::pair<std::string_view, W> cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"hs 0001 004", {"hs", "0001", "004"}},
      {"\t lead  and\r\ntrail \f", {"lead", "and", "trail"}},
      {"one", {"one"}},
      {"caf\xc3\xa9\xa0x", {"caf\xc3\xa9\xa0x"}},  // only ASCII white space splits
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(words(in), want) << quote(in);
}

TEST(TrimAndLower, AsciiOnly) {
  const std::pair<std::string_view, std::string> trims[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"  a b\t", "a b"}, {"x", "x"}, {"\xa0x\xa0", "\xa0x\xa0"}};
  for (const auto& [in, want] : trims) EXPECT_EQ(trimSpace(in), want) << quote(in);
  // c3 89 is a capital letter outside ASCII, and its bytes must come back unchanged.
  EXPECT_EQ(asciiLower("Fe80::1%ETH0 \xc3\x89"), "fe80::1%eth0 \xc3\x89");
}

TEST(HexLower, TwoDigitsPerByte) {
  EXPECT_EQ(hexLower(""), "");
  // The length is explicit because the first byte is NUL.
  EXPECT_EQ(hexLower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(FormatDuration, Cases) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // The last row has no positive counterpart in int64_t. Its magnitude is 9223372036854775808 ns,
  // that is 9223372036 whole seconds, which split into 2562047 h, 47 min and 16 s.
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {12500ms, "12.5s"},
      {45s, "45s"},
      {2min, "2m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {100h, "100h0m0s"},
      {2min + 1ns, "2m0.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(FormatTime, JsonAndLogForms) {
  const auto base = sys_days{2026y / 12 / 15} + 4h + 15min + 2s;
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string json, log;
  };
  // Each row checks both forms of one instant, so a change to the shared formatter shows up where
  // they differ: the JSON form drops a zero fraction, the log form keeps .000. In the row with
  // offset -05:30, 02:00 on 1 January becomes 20:30 on 31 December of the year before.
  const Case cases[] = {
      {base, 0s, "2026-12-15T04:15:02Z", "2026-12-15T04:15:02.000Z"},
      {base + 500ms, 0s, "2026-12-15T04:15:02.5Z", "2026-12-15T04:15:02.500Z"},
      {base + 500ms, 1h, "2026-12-15T05:15:02.5+01:00", "2026-12-15T05:15:02.500+01:00"},
      // the log form truncates; it never rounds up into the next second
      {base + 123456789ns, 0s, "2026-12-15T04:15:02.123456789Z", "2026-12-15T04:15:02.123Z"},
      {base + 999999999ns, 0s, "2026-12-15T04:15:02.999999999Z", "2026-12-15T04:15:02.999Z"},
      {base + 10us, 0s, "2026-12-15T04:15:02.00001Z", "2026-12-15T04:15:02.000Z"},
      // a negative offset crossing back over midnight and a year
      {sys_days{2026y / 1 / 1} + 2h, -(5h + 30min), "2025-12-31T20:30:00-05:30",
       "2025-12-31T20:30:00.000-05:30"},
      {sys_days{1970y / 1 / 1} - 500ms, 0s, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimeJson(c.t, c.offset), c.json);
    EXPECT_EQ(formatTimeLog(c.t, c.offset), c.log);
  }
}

}  // namespace
}  // namespace vc
