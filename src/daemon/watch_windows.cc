#include <windows.h>

#include "daemon/watch.h"

namespace vc::daemon {

namespace {
// Interrupt time counts in units of 100 ns.
Duration fromTicks(ULONGLONG t) {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t * 100));
}
}  // namespace

SleepClocks systemSleepClocks() {
  // The tick count goes on while asleep; the unbiased interrupt time
  // leaves the time asleep out.
  return {
      [] {
        return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(GetTickCount64()));
      },
      [] {
        ULONGLONG t = 0;
        QueryUnbiasedInterruptTime(&t);
        return fromTicks(t);
      }};
}

}  // namespace vc::daemon
