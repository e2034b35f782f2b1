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

// The node's control API on ctl.sock in its state directory.
class ControlSocket {
 public:
  explicit ControlSocket(Node& n) : path_(n.dir() + "/ctl.sock") {
    auto ln = listenUnix(path_);
    EXPECT_TRUE(ln.ok()) << ln.error().text();
    ln_ = std::move(*ln);
    task_ = Task([this, &n] { daemon::ServeControl(n.d(), ctx_, *ln_); });
  }
  ~ControlSocket() {
    ctx_.cancel();
    task_.join();
  }
  // A connection that sent headers and one byte of a body that never
  // comes.
  ConnPtr hang() {
    // A full backlog refuses a unix connect at once; the node catches up.
    Result<ConnPtr> c = Error::make("not tried");
    waitUntil([&] {
      c = dialUnix(Context::background(), path_, 5s);
      return c.ok();
    });
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c) return nullptr;
    // Fails when the node has refused this one already.
    (*c)->writeAll("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{");
    return std::move(*c);
  }

 private:
  std::string path_;
  ListenerPtr ln_;
  Context ctx_ = Context::background().child();
  Task task_;
};

TEST(ControlFlood, PeerPortKeepsServingWhileTheControlSocketIsFlooded) {
  // The flooding client side lives in this process too and needs the
  // descriptors the node start would give it.
  ASSERT_FALSE(raiseFileLimit());
  Node a("alpha"), b("bravo");
  pairNodes(a, b);
  ControlSocket ctl(a);
  const int flood = 300;
  std::vector<ConnPtr> conns;
  for (int i = 0; i < flood; ++i) {
    conns.push_back(ctl.hang());
    ASSERT_TRUE(conns.back()) << i;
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

TEST(ControlFlood, CommandsAtTheConnectionCapSayTheDaemonIsBusy) {
  ASSERT_FALSE(raiseFileLimit());
  Node a("alpha");
  ControlSocket ctl(a);
  std::vector<ConnPtr> held;
  for (int i = 0; i < 64; ++i) held.push_back(ctl.hang());
  // The server refuses what it cannot place without reading it, so a
  // command's request body meets a closed socket; the reply still counts.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"status"}, {"unshare", "1-1"}}) {
    std::vector<std::string> argv = {velcordBin(), "--dir", a.dir()};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1) << cmd[0];
    EXPECT_EQ(r.err, "velcord: daemon returned 503 Service Unavailable\n") << cmd[0];
  }
}

}  // namespace
}  // namespace vc::testing
