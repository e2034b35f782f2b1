#include "ui/peer_cred.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/conn.h"
#include "test_util.h"

namespace vc::ui {
namespace {

using namespace std::chrono_literals;

TEST(PeerCred, GroupMembers) {
  struct {
    const char* line;
    const char* user;
    bool member;
  } cases[] = {
      {"velcord:x:998:alice,bob\n", "bob", true},
      {"velcord:x:998:alice,bob", "alice", true},
      {"velcord:x:998:bobby", "bob", false},
      {"velcord:x:998:alice", "alic", false},
      {"velcord:x:998:", "velcord", false},
      {"velcord:x:998:", "", false},
      {"velcord:x:998", "998", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(groupLineHasMember(c.line, c.user), c.member) << c.line << " " << c.user;
}

// This process's own loopback connection is known, and its user is this
// node's; one that has closed is not taken for root's (a socket waiting
// in TIME_WAIT reports uid 0).
TEST(PeerCred, OwnerOfALoopbackConnection) {
  for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
    auto ln = listenTcp(where);
    ASSERT_TRUE(ln) << ln.error().text();
    auto client = dialTcp(Context::background(), (*ln)->addr(), 5s);
    ASSERT_TRUE(client) << client.error().text();
    auto server = (*ln)->accept();
    ASSERT_TRUE(server) << server.error().text();
    const std::string local = (*server)->localAddr(), remote = (*server)->remoteAddr();
    auto ok = LocalClientMayControl(local, remote);
    ASSERT_TRUE(ok) << where << ": " << ok.error().text();
    EXPECT_TRUE(*ok);
    // The client closes first, so its end waits in TIME_WAIT.
    (*client)->close();
    char b;
    (*server)->setReadDeadline(Clock::now() + 5s);
    EXPECT_TRUE((*server)->read(&b, 1).err);
    (*server)->close();
    EXPECT_TRUE(testing::waitUntil([&] {
      auto gone = LocalClientMayControl(local, remote);
      return !gone.ok();
    })) << where;
  }
}

TEST(PeerCred, ClientOffThisMachine) {
  auto outside = LocalClientMayControl("192.0.2.1:8443", "192.0.2.2:5000");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "the client is not on this machine");
}

}  // namespace
}  // namespace vc::ui
