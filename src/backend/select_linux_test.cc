/*
 * Checks the concrete types behind the Linux default; dynamic_cast of a null pointer gives null,
 * so a missing backend fails too.
 */
#include <gtest/gtest.h>

#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "backend/select.h"

namespace vc::backend {
namespace {

TEST(SelectBackends, PlatformDefaultIsTheKernelPair) {
  Backends b = platformBackends();
  EXPECT_NE(dynamic_cast<LinuxHost*>(b.host.get()), nullptr);
  EXPECT_NE(dynamic_cast<LinuxClient*>(b.client.get()), nullptr);
}

}  // namespace
}  // namespace vc::backend
