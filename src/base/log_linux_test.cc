/*
 * Sends one line through a real pipe and compares the exact bytes that the descriptor sink wrote.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"

namespace vc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Logger, FdSinkWritesLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger l(fdSink(fds[1]));
    l.setClock([] { return system_clock::time_point(sys_days{2026y / 12 / 15} + 4h + 123ms); });
    l.setOffset(0s);
    l.info("started", {{"name", "node"}});
  }
  // With the write end closed, read() returns 0 after the line; left open, the loop would block.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "time=2026-12-15T04:00:00.123Z level=INFO msg=started name=node\n");
}

}  // namespace
}  // namespace vc
