#include "client/client.h"

#include <gtest/gtest.h>

#include <future>

#include "base/conn.h"
#include "test_util.h"

namespace vc::client {
namespace {

// A node that takes the request and never answers: only the stop token can
// end the call before the client's time-out.
TEST(Client, StopEndsRequestsUnderWay) {
  testing::TempDir d;
  auto ln = listenUnix(d.file("ctl.sock"));
  ASSERT_TRUE(ln) << ln.error().text();
  Context stop = Context::background().child();
  Client c(d.file("ctl.sock"), std::chrono::seconds(90), stop);

  auto call = std::async(std::launch::async, [&] { return c.Status(); });
  auto served = (*ln)->accept();  // the request is on its way
  ASSERT_TRUE(served) << served.error().text();
  stop.cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();

  // Later calls fail at once.
  auto again = c.Local();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrCanceled)) << again.error().text();
}

}  // namespace
}  // namespace vc::client
