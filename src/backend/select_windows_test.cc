/*
 * Checks the concrete types behind the Windows default; a null backend fails as well, since its
 * cast gives null.
 */
#include <gtest/gtest.h>

#include "backend/select.h"
#include "backend/windows.h"

namespace vc::backend {
namespace {

TEST(SelectBackends, PlatformDefaultIsTheToolDrivenPair) {
  Backends b = platformBackends();
  EXPECT_NE(dynamic_cast<WinHost*>(b.host.get()), nullptr);
  EXPECT_NE(dynamic_cast<WinClient*>(b.client.get()), nullptr);
}

}  // namespace
}  // namespace vc::backend
