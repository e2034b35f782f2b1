// What the pump does where the system lets no task start.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "pump/pump.h"
#include "test_util.h"

namespace vc::pump {
namespace {

// Two loopback pairs: the pump joins a/b.
struct Joint {
  ConnPtr outerA, a, b, outerB;
  Joint() {
    auto p1 = tcpPair();
    auto p2 = tcpPair();
    EXPECT_TRUE(p1.ok() && p2.ok());
    outerA = std::move(p1->first);
    a = std::move(p1->second);
    b = std::move(p2->first);
    outerB = std::move(p2->second);
  }
};

// A pump whose second task cannot start fails that one joint, closing it,
// instead of ending the whole process.
TEST(Pump, TaskThatCannotStartFailsTheJointOnly) {
#ifdef VC_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not start threads after such a fork";
#endif
  Joint j;
  EXPECT_EQ(testing::withoutNewThreads([&] {
              Error e = pump::Run(*j.a, *j.b);
              char c;
              bool closed =
                  j.a->read(&c, 1).err.same(ErrClosed) && j.b->read(&c, 1).err.same(ErrClosed);
              return e.text() == "cannot start a task: resource temporarily unavailable" && closed;
            }),
            "");
}

}  // namespace
}  // namespace vc::pump
