// What the pump does where the system lets no task start.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "pump/pump.h"
#include "pump/test_joint.h"
#include "test_util.h"

namespace vc::pump {
namespace {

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
