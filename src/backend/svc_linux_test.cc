#include <gtest/gtest.h>

#include "backend/windows.h"

namespace vc::backend {
namespace {

// No service manager to ask: usbipd-win's service never stands in the way.
TEST(SystemServiceManager, EveryServiceRunsWithoutOne) {
  auto m = systemServiceManager();
  EXPECT_TRUE(m->running(kUsbipdService));
  EXPECT_TRUE(m->running("anything"));
}

}  // namespace
}  // namespace vc::backend
