/*
 * Runs LoopbackListen over a table of listen addresses, some that stay on this machine and some
 * that reach beyond it.
 */
#include "daemon/serial.h"

#include <gtest/gtest.h>

namespace vc::daemon {
namespace {

TEST(SerialListen, LoopbackAddresses) {
  struct {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:7000", true},
      {"127.9.8.7:7000", true},
      {"localhost:7000", true},
      {"LocalHost:7000", true},
      {"[::1]:7000", true},
      {"[::ffff:127.0.0.1]:7000", true},
      {"0.0.0.0:7005", false},
      {":7005", false},
      {"[::]:7005", false},
      {"10.0.0.1:7000", false},
      {"[::ffff:10.0.0.1]:7000", false},
      {"board.lan:7000", false},
      {"128.0.0.1:7000", false},
  };
  // The streamed address names the failing row, and EXPECT_EQ lets the rows after it still run.
  for (const auto& c : cases) EXPECT_EQ(LoopbackListen(c.addr), c.loopback) << c.addr;
}

}  // namespace
}  // namespace vc::daemon
