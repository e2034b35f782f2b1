// What the socket runtime does on Winsock where systems differ: TCP_MAXRT
// and unix sockets, which wine refuses and Windows 10 has.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/log.h"
#include "sock_test_util.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpMaxRT = 5;

// Every TCP socket gets keep-alive and either the retransmission limit of
// the link timing or, where the system refuses that option as unknown, one
// warning for the whole process; the link works either way.
TEST(RuntimeWindows, RetransmissionLimitOrOneWarning) {
  LinkTiming t = deriveLinkTiming(45);
  setLinkTiming(t);
  LogBuffer log;
  setLinkLogger(&log.logger());
  struct Reset {
    ~Reset() {
      setLinkLogger(nullptr);
      setLinkTiming(LinkTiming{});
    }
  } reset;

  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto c = dialTcp(Context::background(), (*l)->addr(), 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_FALSE((*c)->writeAll("up"));
  char b[2];
  ASSERT_FALSE((*s)->readFull(b, 2));

  for (Conn* x : {c->get(), s->get()}) {
    EXPECT_EQ(testing::intOption(x->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_GT(testing::intOption(x->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
  }
  int maxrt = testing::intOption((*c)->fd(), IPPROTO_TCP, kTcpMaxRT);
  if (maxrt >= 0) {
    EXPECT_EQ(maxrt, 45);
    EXPECT_EQ(testing::countOf(log.text(), "level=WARN"), 0u) << log.text();
  } else {
    EXPECT_EQ(testing::countOf(log.text(), "TCP_MAXRT is not supported"), 1u) << log.text();
    EXPECT_EQ(testing::countOf(log.text(), "level=WARN"), 1u) << log.text();
  }
}

// A unix socket works where the system has them, and is a clear error
// where it does not.
TEST(RuntimeWindows, UnixSocketsOrAClearError) {
  testing::TempDir dir;
  const std::string path = dir.file("ctl.sock");
  auto l = listenUnix(path);
  if (!l.ok()) {
    EXPECT_NE(l.error().text().find("unix sockets are not available on this system"),
              std::string::npos)
        << l.error().text();
    auto d = dialUnix(Context::background(), path, 1s);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().text().find("unix sockets are not available"), std::string::npos)
        << d.error().text();
    return;
  }
  auto c = dialUnix(Context::background(), path, 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_FALSE((*c)->writeAll("hi"));
  char b[2];
  ASSERT_FALSE((*s)->readFull(b, 2));
  EXPECT_EQ(std::string(b, 2), "hi");
  EXPECT_EQ((*l)->addr(), path);
}

}  // namespace
}  // namespace vc
