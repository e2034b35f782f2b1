#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildCancelledWithParentAndReasonKept) {
  Context parent = Context::background().child();
  Context kid = parent.child();
  EXPECT_FALSE(kid.done());
  parent.cancel();
  EXPECT_TRUE(kid.waitFor(5s));
  EXPECT_TRUE(kid.err().is(ErrCanceled));
  // Cancelling a child leaves the parent alone.
  Context p2 = Context::background().child();
  Context k2 = p2.child();
  k2.cancel();
  EXPECT_FALSE(p2.done());
}

TEST(Context, DeadlineFiresAndCallbacksRun) {
  Context c = Context::background().withTimeout(20ms);
  std::atomic<int> calls{0};
  c.afterCancel([&] { calls++; });
  EXPECT_TRUE(c.waitFor(10s));
  EXPECT_TRUE(c.err().is(ErrDeadlineExceeded));
  // Waiters wake as the token fires; callbacks run right after, on the
  // firing thread.
  EXPECT_TRUE(vc::testing::waitUntil([&] { return calls.load() == 1; }));
  // Past deadline: done at once; registering afterwards runs at once.
  Context past = Context::background().withDeadline(Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  past.afterCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, StopReportsWhetherItPreventedTheCall) {
  Context c = Context::background().child();
  std::atomic<int> calls{0};
  AfterCancel a = c.afterCancel([&] { calls++; });
  AfterCancel b = c.afterCancel([&] { calls++; });
  EXPECT_TRUE(a.stop());
  EXPECT_FALSE(a.stop());
  c.cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(b.stop());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  TimePoint soon = Clock::now() + 1s;
  Context p = Context::background().withDeadline(soon);
  Context k = p.withTimeout(1h);
  EXPECT_EQ(k.deadline(), soon);
}

}  // namespace
}  // namespace vc
