/*
 * Checks log output as exact text, so field order, spacing and quoting all count. Tests that
 * compare lines first call fixTime, since the time field would otherwise change with each run. The
 * threaded test writes to a plain string and parses the lines back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

namespace vc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 04:15:02.123456 UTC. Expected lines end in .123, so the microseconds must not show.
const auto kT = sys_days{2026y / 12 / 15} + 4h + 15min + 2s + 123ms + 456us;

// The offset moves only the printed time, not the instant: 0 prints 04:15:02.123Z, 1h prints
// 05:15:02.123+01:00.
void fixTime(Logger& l, seconds offset = 0s) {
  l.setClock([] { return system_clock::time_point(kT); });
  l.setOffset(offset);
}

TEST(Logger, WholeLine) {
  LogBuffer buf;
  fixTime(buf.logger(), 1h);
  buf.logger().info("listening", {{"addr", ":3241"}, {"version", "0.2.1"}});
  buf.logger().error("control API", {{"err", Error::make("accept: too many open files")}});
  EXPECT_EQ(buf.text(),
            "time=2026-12-15T05:15:02.123+01:00 level=INFO msg=listening addr=:3241 version=0.2.1\n"
            "time=2026-12-15T05:15:02.123+01:00 level=ERROR msg=\"control API\" "
            "err=\"accept: too many open files\"\n");
}

TEST(Logger, ValueQuoting) {
  struct Case {
    std::string in, want;
  };
  // The raw string for the empty input is just two double quotes. U+00A0 is valid UTF-8 but not
  // printable, so it is escaped as a code point; 0xff is not valid UTF-8, so it is escaped as a
  // byte.
  const Case cases[] = {
      {"", R"("")"},
      {"alice", "alice"},
      {"10.0.0.1:3241", "10.0.0.1:3241"},
      {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone needs no quotes
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"del\x7f", R"("del\x7f")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(logValue(c.in), c.want) << c.want;
}

// A deleted constructor counts as not constructible, so these fail to compile if a deletion is
// dropped and the value turns into a bool.
static_assert(!std::is_constructible_v<Attr, std::string_view, char>);
static_assert(!std::is_constructible_v<Attr, std::string_view, double>);
static_assert(!std::is_constructible_v<Attr, std::string_view, const int*>);
// The non-template const char* constructor wins over the deleted pointer template.
static_assert(std::is_constructible_v<Attr, std::string_view, const char*>);

TEST(Logger, AttrValues) {
  LogBuffer buf;
  fixTime(buf.logger());
  // The big value is the largest uint64_t and would come out wrong through a signed type. An Error
  // holding nothing has empty text, which prints as a quoted empty value.
  buf.logger().warn("x", {{"n", 42},
                          {"neg", int64_t{-7}},
                          {"big", uint64_t{18446744073709551615u}},
                          {"on", true},
                          {"off", false},
                          {"after", 2min},
                          {"wait", 1500ms},
                          {"err", Error()},
                          {"s", std::string("two words")}});
  EXPECT_EQ(buf.text(),
            "time=2026-12-15T04:15:02.123Z level=WARN msg=x n=42 neg=-7 big=18446744073709551615 "
            "on=true off=false after=2m0s wait=1.5s err=\"\" s=\"two words\"\n");
}

TEST(Logger, MinimumLevel) {
  LogBuffer buf(Level::Info);
  Logger& l = buf.logger();
  fixTime(l);
  l.debug("hidden");
  l.info("i");
  l.warn("w");
  l.error("e");
  EXPECT_FALSE(l.enabled(Level::Debug));
  l.setLevel(Level::Debug);
  l.debug("d");
  EXPECT_EQ(buf.text(),
            "time=2026-12-15T04:15:02.123Z level=INFO msg=i\n"
            "time=2026-12-15T04:15:02.123Z level=WARN msg=w\n"
            "time=2026-12-15T04:15:02.123Z level=ERROR msg=e\n"
            "time=2026-12-15T04:15:02.123Z level=DEBUG msg=d\n");

  // A Logger can be neither copied nor moved; the returned one is built directly in quiet.
  Logger quiet = Logger::discard();
  EXPECT_FALSE(quiet.enabled(Level::Error));
}

// The sink is an unsynchronised string: only the logger's lock keeps lines
// whole when tasks log at once.
TEST(Logger, ConcurrentLinesStayWhole) {
  std::string out;
  Logger l(stringSink(&out), Level::Debug);
  fixTime(l);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kLines; i++) l.info("tick", {{"task", t}, {"i", i}});
    });
  }
  // Joining must come before out is read, as reading it takes no lock.
  for (auto& th : threads) th.join();
  std::istringstream in(out);
  std::string line;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "time=2026-12-15T04:15:02.123Z level=INFO msg=tick task=%d i=%d", &t, &i),
              2)
        << line;
    // Guards the index into next below.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each task's lines keep their order
    count++;
  }
  // Catches lines lost whole, which the order check misses at a task's end.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vc
