/*
 * Checks address grouping, block lengths, the table sweep, the exemption and both log limits
 * without real waiting. Each timed test hands a FakeClock to the object under test and moves it by
 * hand, often to the exact edge of an interval, since the code treats an interval as over at
 * equality in some places and only beyond it in others. Log output is read back as text from a
 * LogBuffer.
 */
#include "daemon/gate.h"

#include <gtest/gtest.h>

namespace vc::daemon {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TimePoint t = TimePoint{} + 1000h;
  std::function<TimePoint()> fn() {
    // The function points back at this object, so the clock must stay in place and outlive
    // whatever uses it.
    return [this] { return t; };
  }
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Refusals, AddressGroups) {
  struct {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"not-an-ip", "not-an-ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(addrKey(c.ip), c.key) << c.ip;
}

// Five refusals inside a minute; true when the fifth started a block.
bool fiveRefusals(Refusals& r, FakeClock& clk, const std::string& ip) {
  for (int i = 0; i < 4; ++i) {
    if (r.refused(ip)) return false;
    clk.t += 100ms;
  }
  // The clock stands 400 ms after the first refusal, at the moment the block starts, so callers
  // can time the block from clk.t.
  return r.refused(ip);
}

TEST(Refusals, BlocksGrowToFifteenMinutes) {
  FakeClock clk;
  Refusals r;
  r.setClock(clk.fn());
  const std::string ip = "192.0.2.1";
  // The fifth length would be 960 s without the limit; the sixth round shows that it stays at 900.
  for (auto len : {60s, 120s, 240s, 480s, 900s, 900s}) {
    ASSERT_TRUE(fiveRefusals(r, clk, ip));
    EXPECT_EQ(r.counts().blocked, 1u);
    clk.t += len - 1s;
    EXPECT_EQ(r.counts().blocked, 1u) << "still blocked just before " << len.count() << "s";
    clk.t += 1s;
    EXPECT_EQ(r.counts().blocked, 0u) << "over after " << len.count() << "s";
    EXPECT_FALSE(r.blocked(ip));
    // Needed for the 60 s round: a refusal exactly 60 s after the block began still belongs to the
    // old window, and the next, 100 ms later, would reset the count. Five refusals would then
    // count only 4 and start no block.
    clk.t += 1s;  // past the counting window that the block began
  }
  EXPECT_EQ(r.counts().refused, 30u);

  // Spaced more than a minute apart, refusals never block.
  const std::string slow = "192.0.2.2";
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(r.refused(slow));
    clk.t += 61s;
  }
  // IPv6 neighbours in one /64 count together; IPv4 neighbours never do.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.refused("2001:db8::" + std::to_string(i + 1)));
  EXPECT_TRUE(r.refused("2001:db8::ff"));
  EXPECT_FALSE(r.blocked("2001:db8::77")) << "the block's first pass";
  EXPECT_TRUE(r.blocked("2001:db8::78"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.refused("192.0.2." + std::to_string(10 + i)));
}

// Refusals from more addresses than the table holds make room without
// giving up the blocks it keeps.
TEST(Refusals, FloodFromManyAddressesKeepsBlocks) {
  FakeClock clk;
  Refusals r;
  r.setClock(clk.fn());
  ASSERT_TRUE(fiveRefusals(r, clk, "192.0.2.1"));
  // These take 20 s in all, so the 60 s block is still running and no record is old enough to
  // expire. The sweeps must therefore pick among fresh records and spare the blocking one.
  for (int i = 0; i < 20000; ++i) {
    r.refused("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
              std::to_string(i % 256));
    clk.t += 1ms;
  }
  EXPECT_EQ(r.counts().refused, 20005u);
  EXPECT_EQ(r.counts().blocked, 1u);
  EXPECT_FALSE(r.blocked("192.0.2.1"));  // the one pass per 10 s
  EXPECT_TRUE(r.blocked("192.0.2.1"));
  // The flood's last address kept its count: four more refusals block it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.refused("10.0.78.31"));
  EXPECT_TRUE(r.refused("10.0.78.31"));
}

TEST(Refusals, OneConnectionPerTenSecondsPassesABlock) {
  FakeClock clk;
  Refusals r;
  r.setClock(clk.fn());
  const std::string ip = "192.0.2.1";
  ASSERT_TRUE(fiveRefusals(r, clk, ip));
  EXPECT_FALSE(r.blocked(ip)) << "the first connection of a block passes";
  clk.t += 9s;
  EXPECT_TRUE(r.blocked(ip));
  EXPECT_TRUE(r.blocked(ip));
  // Now exactly 10 s after the admitted connection; the two drops in between did not move that
  // mark.
  clk.t += 1s;
  EXPECT_FALSE(r.blocked(ip)) << "10 s after the last pass";
  EXPECT_TRUE(r.blocked(ip));
  EXPECT_EQ(r.counts().dropped, 3u);
  EXPECT_FALSE(r.blocked("192.0.2.9"));
}

TEST(Refusals, AGoodGroupIsNeverBlockedForADay) {
  FakeClock clk;
  Refusals r;
  r.setClock(clk.fn());
  const std::string ip = "192.0.2.1";
  ASSERT_TRUE(fiveRefusals(r, clk, ip));
  r.ok(ip);
  EXPECT_EQ(r.counts().blocked, 0u) << "the block ends at once";
  EXPECT_FALSE(r.blocked(ip));
  EXPECT_FALSE(r.blocked(ip));
  // The clock stands still, so the count climbs to 20 in one window without a block or a strike.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(r.refused(ip));
  // At exactly 24 h the exemption is over. The leftover count of 20 is dropped because its window
  // has passed too; otherwise the first refusal would block and fiveRefusals would return false.
  clk.t += 24h;
  EXPECT_TRUE(fiveRefusals(r, clk, ip)) << "a day later refusals block again";
}

TEST(Refusals, SummaryAtMostOncePerMinute) {
  FakeClock clk;
  Refusals r;
  r.setClock(clk.fn());
  LogBuffer buf;
  const std::string line = "refused connections from unpaired keys (paired only listener)";

  r.flush(buf.logger(), true);
  EXPECT_EQ(buf.text(), "") << "nothing pending, not even a final line";

  r.refused("192.0.2.1");
  r.refused("192.0.2.2");
  r.refused("192.0.2.2");
  // The empty flush above returned before recording a time, so this one is the first summary and
  // need not wait.
  r.flush(buf.logger(), false);
  EXPECT_EQ(countOf(buf.text(), line), 1);
  EXPECT_NE(buf.text().find("level=WARN"), std::string::npos);
  EXPECT_NE(buf.text().find("refused=3 dropped_before_tls=0 addresses=2 example=192.0.2."),
            std::string::npos)
      << buf.text();

  r.refused("192.0.2.3");
  clk.t += 59s;
  r.flush(buf.logger(), false);
  EXPECT_EQ(countOf(buf.text(), line), 1);
  // 60 s after the last line is enough, and the refusal held back at 59 s is reported now.
  clk.t += 1s;
  r.flush(buf.logger(), false);
  EXPECT_EQ(countOf(buf.text(), line), 2);

  r.refused("192.0.2.3");
  r.flush(buf.logger(), true);
  EXPECT_EQ(countOf(buf.text(), line), 3) << "a final flush does not wait";
}

TEST(LimitedLog, OneWarningPerKindPerTenSeconds) {
  FakeClock clk;
  LimitedLog w;
  w.setClock(clk.fn());
  LogBuffer buf;
  w.warn(buf.logger(), "pairing", "pairing refused", {{"peer", "a"}});
  w.warn(buf.logger(), "pairing", "pairing refused", {{"peer", "b"}});
  // Each kind has its own 10 s, so the pairing warning just before does not hold this one back.
  w.warn(buf.logger(), "keytype", "connection with unsupported key type refused", {});
  clk.t += 10s;
  w.warn(buf.logger(), "pairing", "pairing refused", {{"peer", "c"}});
  std::string t = buf.text();
  EXPECT_NE(t.find("level=WARN msg=\"pairing refused\" peer=a\n"), std::string::npos) << t;
  EXPECT_NE(t.find("level=DEBUG msg=\"pairing refused\" peer=b\n"), std::string::npos) << t;
  EXPECT_NE(t.find("level=WARN msg=\"connection with unsupported key type refused\"\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("level=WARN msg=\"pairing refused\" peer=c similar_not_logged=1\n"),
            std::string::npos)
      << t;
}

}  // namespace
}  // namespace vc::daemon
