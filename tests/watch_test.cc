// The node's watch with a clock pair of the test's own: a resume from
// sleep makes a pausing attachment try again at once, and peers coming
// online and going silent become events.
#include "daemon/watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_backends.h"
#include "node_fixture.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::Node;
using testing::waitUntil;

struct FakeClocks {
  std::atomic<int64_t> bootMs{1000}, monoMs{1000};
  daemon::SleepClocks clocks() {
    return {[this] { return Duration(std::chrono::milliseconds(bootMs.load())); },
            [this] { return Duration(std::chrono::milliseconds(monoMs.load())); }};
  }
  void run(Duration d) { bootMs += ms(d), monoMs += ms(d); }
  void sleep(Duration d) { bootMs += ms(d); }
  static int64_t ms(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

TEST(ResumeCheck, OnlyTimeAsleepCounts) {
  FakeClocks c;
  daemon::ResumeCheck r(c.clocks());
  c.run(2s);
  EXPECT_EQ(r.check(), Duration::zero());
  // A late look (a loaded machine) moves both clocks alike.
  c.run(40s);
  EXPECT_EQ(r.check(), Duration::zero());
  c.sleep(4s);
  EXPECT_EQ(r.check(), Duration::zero());
  c.run(2s);
  c.sleep(1h);
  EXPECT_EQ(r.check(), Duration(1h));
  c.run(2s);
  EXPECT_EQ(r.check(), Duration::zero());
}

long long attempts(daemon::Daemon& d) {
  auto a = d.Attachments();
  return a.empty() ? 0 : a[0].Attempts;
}

TEST(Watch, AfterSleepAPausingAttachmentRetriesAndPeersBecomeEvents) {
  testing::HoldingHost host{2};
  testing::FakeClient client;
  auto alpha = std::make_unique<Node>("alpha", true, &host, daemon::kSessionSlots, nullptr,
                                      testing::shares12);
  // Every pause lasts until it is cut short.
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client, {}, [](daemon::Daemon& d) {
               d.SetAttachWait([](const Context& ctx, Duration) { return ctx.waitFor(1h); });
             }};
  FakeClocks clocks;
  daemon::Watch watch(bravo.d(), clocks.clocks());
  watch.once();
  testing::pairNodes(*alpha, bravo);
  ASSERT_TRUE(bravo.d().RemoteList(bravo.d().baseCtx(), "alpha").ok());
  uint64_t before = bravo.d().Bus.last();
  watch.once();
  auto b = bravo.d().Bus.after(before, Context::background(), Duration::zero());
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].kind, "peer-connected");
  EXPECT_EQ(b.events[0].fields, (daemon::Events::Fields{{"peer", "alpha"}}));

  // alpha goes away: bravo's attachment fails and pauses.
  alpha.reset();
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] {
    auto a = bravo.d().Attachments();
    return !a.empty() && a[0].State == "waiting" && !a[0].NextTry.empty();
  }));
  EXPECT_EQ(attempts(bravo.d()), 1);
  before = bravo.d().Bus.last();
  clocks.run(2s);
  watch.once();
  b = bravo.d().Bus.after(before, Context::background(), Duration::zero());
  ASSERT_EQ(b.events.size(), 1u) << b.events.size();
  EXPECT_EQ(b.events[0].kind, "peer-silent");
  EXPECT_EQ(attempts(bravo.d()), 1);

  // An hour asleep: it tries again at once.
  clocks.run(1s);
  clocks.sleep(1h);
  watch.once();
  EXPECT_TRUE(waitUntil([&] { return attempts(bravo.d()) >= 2; })) << attempts(bravo.d());
  EXPECT_NE(bravo.log().find("msg=\"woke from sleep, trying attachments again\" slept=1h0m0s"),
            std::string::npos)
      << bravo.log();
  b = bravo.d().Bus.after(before, Context::background(), Duration::zero());
  bool resumed = false;
  for (const auto& e : b.events) resumed = resumed || e.kind == "resumed";
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace vc
