// What a node tells about its attachments' timing between real nodes on
// loopback: when a waiting attachment tries next, a retry through the
// control API that ends the pause at once, and what it says of a peer it
// cannot reach.
#include <gtest/gtest.h>

#include "base/http.h"
#include "base/text.h"
#include "daemon/ctl.h"
#include "fake_backends.h"
#include "node_fixture.h"
#include "view/view.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::FakeClient;
using testing::Node;
using testing::WaitLog;
using testing::waitUntil;

std::optional<api::AttachmentStatus> row(daemon::Daemon& d, const std::string& device) {
  for (auto& a : d.Attachments())
    if (a.Device == device) return a;
  return std::nullopt;
}

// POST path with body through the node's control API router.
http::Response post(daemon::Daemon& d, const std::string& path, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.path = r.target = path;
  r.body = body;
  return daemon::ControlHandler(d)(r);
}

// bravo attaches two devices of "ghost", which nothing answers for; every
// pause lasts until something ends it.
struct GhostNode {
  FakeClient client;
  WaitLog waits;
  Node bravo{
      "bravo",
      true,
      nullptr,
      daemon::kSessionSlots,
      &client,
      [](config::Config& c) {
        c.peers.push_back({"ghost", "sha256:" + std::string(64, 'a'), "127.0.0.1:1", true, false});
        c.attach.push_back({"ghost", "3-1", ""});
        c.attach.push_back({"ghost", "3-2", ""});
      },
      [this](daemon::Daemon& d) {
        waits.hold = 0;
        d.SetAttachWait(waits.fn());
      }};
  size_t waitCount() {
    std::lock_guard lk(waits.mu);
    return waits.waits.size();
  }
};

TEST(States, WaitingRowSaysWhenItTriesNextAndRetryEndsThePause) {
  GhostNode g;
  daemon::Daemon& d = g.bravo.d();
  ASSERT_TRUE(waitUntil([&] { return g.waitCount() == 2; })) << g.bravo.log();
  auto before = std::chrono::system_clock::now();
  auto r = *row(d, "3-1");
  EXPECT_EQ(r.State, "waiting");
  EXPECT_EQ(r.Attempts, 1);
  // The first pause after a failure is 1 s and a random part below one.
  auto next = view::parseTime(r.NextTry);
  ASSERT_TRUE(next) << r.NextTry;
  EXPECT_GT(*next, before - 2s);
  EXPECT_LE(*next, before + 2s);

  // Peer names ignore case, as everywhere.
  http::Response ok = post(d, "/retry", R"({"peer":"GHOST","device":"3-1"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  ASSERT_TRUE(waitUntil([&] { return row(d, "3-1")->Attempts == 2 && g.waitCount() == 3; }))
      << g.bravo.log();
  // The next pause follows the table, and the other attachment slept on.
  {
    std::lock_guard lk(g.waits.mu);
    EXPECT_GE(g.waits.waits.back(), 2s);
    EXPECT_LT(g.waits.waits.back(), 3s);
  }
  EXPECT_EQ(row(d, "3-2")->Attempts, 1);
  EXPECT_FALSE(row(d, "3-1")->NextTry.empty());
}

TEST(States, RetryOfAnUnknownAttachmentNamesWhatIsAttached) {
  GhostNode g;
  daemon::Daemon& d = g.bravo.d();
  ASSERT_TRUE(waitUntil([&] { return g.waitCount() == 2; }));
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"peer":"ghost","device":"9-9"})", 400,
       R"x({"error":"not attaching 9-9 from ghost (its attachments here: 3-1, 3-2)"})x"},
      {R"({"peer":"nobody","device":"3-1"})", 400,
       R"x({"error":"not attaching 3-1 from nobody (nothing is attached from it)"})x"},
      {R"({"peer":"ghost","device":"3-1","x":1})", 400, R"({"error":"json: unknown field \"x\""})"},
      {"", 400, R"({"error":"EOF"})"},
  };
  for (const auto& c : cases) {
    http::Response r = post(d, "/retry", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.body;
  }
  http::Request get;
  get.method = "GET";
  get.path = get.target = "/retry";
  EXPECT_EQ(daemon::ControlHandler(d)(get).status, 405);
  // Nothing was woken.
  EXPECT_EQ(row(d, "3-1")->Attempts, 1);
}

TEST(States, PeerThatCannotBeReachedIsNotOnline) {
  GhostNode g;
  ASSERT_TRUE(waitUntil([&] { return g.waitCount() == 2; }));
  auto peers = g.bravo.d().PeerStates();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Peer, "ghost");
  EXPECT_EQ(peers[0].LastHeard, "");
  EXPECT_FALSE(peers[0].Online);
}

}  // namespace
}  // namespace vc
