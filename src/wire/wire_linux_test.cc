// The link timing as Linux applies it to the sockets of a peer link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "sock_test_util.h"
#include "test_tls.h"
#include "test_util.h"
#include "wire/wire.h"
#include "wire_server.h"

namespace vc::wire {
namespace {

using vc::testing::intOption;

// Keep-alive 20 s + 10 x 10 s, and unacknowledged data dropped after the
// link timeout, on the dialled and the accepted socket.
TEST(Wire, DialledAndAcceptedSocketsCarryTheLinkTiming) {
  vc::testing::TempDir d;
  auto server = vc::testing::makeIdentity(d, "server");
  auto client = vc::testing::makeIdentity(d, "client");
  int acceptedTimeout = -1;
  vc::testing::OneServer srv(
      server, [](const std::string&) { return Error(); },
      [&](TlsConn& c, Error e) {
        EXPECT_FALSE(e) << e.text();
        acceptedTimeout = intOption(c.fd(), IPPROTO_TCP, TCP_USER_TIMEOUT);
        Hello h;
        if (ReadLine(c, h)) return;
        Reply r;
        r.OK = true;
        WriteLine(c, r);
      });
  auto s = ClientTLS(client, server.fp);
  ASSERT_TRUE(s.ok());
  auto c = Dial(Context::background(), srv.addr(), *s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  NativeSocket fd = (*c)->fd();
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
  Reply r;
  Hello h;
  h.Op = "list";
  ASSERT_FALSE(RequestContext(Context::background(), **c, h, r));
  EXPECT_EQ(acceptedTimeout, 120000);
}

}  // namespace
}  // namespace vc::wire
