// The control socket under a flood of connections that never finish their
// request: the node refuses the excess at once and keeps serving paired
// peers on the peer port.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/process.h"
#include "daemon/ctl.h"
#include "node_fixture.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

TEST(ControlFlood, PeerPortKeepsServingWhileTheControlSocketIsFlooded) {
  // The flooding client side lives in this process too and needs the
  // descriptors the node start would give it.
  ASSERT_FALSE(raiseFileLimit());
  Node a("alpha"), b("bravo");
  pairNodes(a, b);
  auto ln = listenUnix(a.dir() + "/ctl.sock");
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  Context ctx = Context::background().child();
  Task control([&] { daemon::ServeControl(a.d(), ctx, **ln); });
  struct Stop {
    Context& ctx;
    Task& t;
    ~Stop() {
      ctx.cancel();
      t.join();
    }
  } stop{ctx, control};

  // Headers and one byte of a body that never comes, 300 times.
  const int flood = 300;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < flood; ++i) {
    // A full backlog refuses a unix connect at once; the node catches up.
    Result<ConnPtr> c = Error::make("not tried");
    waitUntil([&] {
      c = dialUnix(Context::background(), a.dir() + "/ctl.sock", 5s);
      return c.ok();
    });
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    // Fails when the node has refused this one already.
    (*c)->writeAll("POST /settings HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    conns.push_back(std::move(*c));
  }
  wire::Reply r;
  EXPECT_FALSE(ask(a.addr(), b.id(), "list", &r));
  EXPECT_TRUE(r.OK);

  // All but the served maximum were answered 503 at once; the served ones
  // stay silent.
  std::vector<bool> seen(conns.size());
  int refused = 0;
  waitUntil(
      [&] {
        for (size_t i = 0; i < conns.size(); ++i) {
          char buf[64];
          if (seen[i]) continue;
          ssize_t n = ::recv(conns[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) continue;
          seen[i] = true;
          if (std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
        }
        return refused >= flood - 64;
      },
      5s);
  EXPECT_EQ(refused, flood - 64);
  EXPECT_FALSE(ask(a.addr(), b.id(), "list"));
}

}  // namespace
}  // namespace vc::testing
