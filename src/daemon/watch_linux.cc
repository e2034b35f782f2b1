/*
 * Supplies the two sleep clocks by reading each with clock_gettime and joining seconds and
 * nanoseconds into one Duration.
 */
#include <time.h>

#include "daemon/watch.h"

namespace vc::daemon {

namespace {
Duration read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

SleepClocks systemSleepClocks() {
  return {[] { return read(CLOCK_BOOTTIME); }, [] { return read(CLOCK_MONOTONIC); }};
}

}  // namespace vc::daemon
