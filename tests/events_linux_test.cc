// The event stream of real nodes, read with curl over the control socket
// and with `velcord events`.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <atomic>

#include "base/json.h"
#include "base/spawn.h"
#include "cli_node.h"
#include "test_util.h"
#include "tui/api.h"

namespace vc {
namespace {

using testing::CliNode;
using testing::Proc;
using testing::waitUntil;

// curl following GET /events on a node's control socket.
class Follower {
 public:
  Follower(const CliNode& n, const std::string& query = "")
      : proc_(std::make_unique<Proc>(
            std::vector<std::string>{"curl", "-sSN", "--unix-socket", n.sock(),
                                     "http://velcord/events" + query},
            tmp_.file("curl.out"))) {}
  // The lines so far, decoded; a line that is not JSON fails the test.
  std::vector<json::Json> events() const {
    std::vector<json::Json> out;
    std::string text = proc_->log();
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto j = json::decode(text.substr(at, nl - at));
      EXPECT_TRUE(j.ok()) << text.substr(at, nl - at);
      if (j) out.push_back(*j);
    }
    return out;
  }
  // Waits for an event of kind whose fields include want.
  json::Json waitFor(const std::string& kind, const json::Json& want = json::Json::object()) const {
    json::Json found;
    bool ok = waitUntil([&] {
      for (const auto& e : events()) {
        if (e.value("kind", "") != kind) continue;
        bool all = true;
        for (const auto& [k, v] : want.items()) all = all && e.contains(k) && e[k] == v;
        if (all) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no " << kind << " " << want.dump() << " in:\n" << proc_->log();
    return found;
  }
  std::string text() const { return proc_->log(); }
  void stop() { proc_->stop(); }

 private:
  testing::TempDir tmp_;
  std::unique_ptr<Proc> proc_;
};

std::string pairCode(const CliNode& n) {
  std::smatch m;
  auto code = n.cli({"pair-code"});
  EXPECT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  return m[1];
}

TEST(Events, EveryKindThroughRealNodesAndResumingLosesNothing) {
  if (!testing::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=DEMO42,product=Serial Adapter"});
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_LOG=" + usbip.file("calls.log"));
  // The sharing node keeps its port across the restart below.
  CliNode a("alpha", sim.env(), testing::freeLoopbackAddr());
  CliNode b("bravo", attachEnv);
  Follower fa(a, "?after=0"), fb(b, "?after=0");
  ASSERT_EQ(a.cli({"share", "1-2"}).status, 0);
  fa.waitFor("share-added", {{"device", "0403:6001:DEMO42"}, {"busid", "1-2"}});
  std::string code = pairCode(a);
  fa.waitFor("pair-code-shown", {{"valid_for", "10m0s"}});
  ASSERT_EQ(b.cli({"pair", a.addr(), code}).status, 0);
  fa.waitFor("pair-code-used", {{"peer", "bravo"}});
  fa.waitFor("pairing-added", {{"peer", "bravo"}});
  fb.waitFor("pairing-added", {{"peer", "alpha"}});

  ASSERT_EQ(b.cli({"attach", "alpha", "1-2"}).status, 0);
  fb.waitFor("attachment-added", {{"peer", "alpha"}, {"device", "1-2"}});
  fb.waitFor("attachment", {{"peer", "alpha"}, {"device", "1-2"}, {"state", "attached"}});
  fa.waitFor("session-started", {{"peer", "bravo"}, {"busid", "1-2"}});

  // The sharing node goes away: the attachment is lost, with why.
  a.stop(SIGKILL);
  json::Json lost = fb.waitFor("attachment", {{"peer", "alpha"}, {"state", "lost"}});
  EXPECT_FALSE(lost.value("error", "").empty()) << lost.dump();
  a.start();
  Follower fa2(a, "?after=0");
  fb.waitFor("attachment", {{"state", "attached"}, {"busid", "1-2"}});
  fa2.waitFor("session-started", {{"peer", "bravo"}});

  ASSERT_EQ(b.cli({"detach", "alpha", "1-2"}).status, 0);
  fb.waitFor("attachment-removed", {{"peer", "alpha"}, {"device", "1-2"}});
  fa2.waitFor("session-ended", {{"peer", "bravo"}, {"busid", "1-2"}});
  ASSERT_EQ(a.cli({"unshare", "0403:6001:DEMO42"}).status, 0);
  fa2.waitFor("share-removed", {{"device", "0403:6001:DEMO42"}});

  // A second device plugged in, then both unplugged.
  auto st = testing::run({testing::SimulatedHost::bin() + "/usbip-sim", "usbipd-state", "--device",
                          "1-2,vid=0403,pid=6001,serial=DEMO42,product=Serial Adapter", "--device",
                          "1-3,vid=1234,pid=5678,product=Second Thing"});
  ASSERT_EQ(st.status, 0) << st.err;
  testing::writeText(sim.file("state.json"), st.out);
  fa2.waitFor("device-plugged", {{"busid", "1-3"}, {"name", "Second Thing"}});
  st = testing::run({testing::SimulatedHost::bin() + "/usbip-sim", "usbipd-state"});
  ASSERT_EQ(st.status, 0) << st.err;
  testing::writeText(sim.file("state.json"), st.out);
  fa2.waitFor("device-unplugged", {{"busid", "1-3"}});
  fa2.waitFor("device-unplugged", {{"busid", "1-2"}, {"key", "0403:6001:DEMO42"}});

  ASSERT_EQ(b.cli({"unpair", "alpha"}).status, 0);
  fb.waitFor("pairing-removed", {{"peer", "alpha"}});

  // Every event once, numbered without a gap, each with its time; the
  // pairing code itself is never in the stream.
  auto all = fb.events();
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].value("seq", 0ull), i + 1) << fb.text();
    EXPECT_TRUE(std::regex_match(all[i].value("time", ""),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+(Z|[+-]\\d\\d:\\d\\d)")))
        << all[i].dump();
  }
  EXPECT_EQ(fa.text().find(code), std::string::npos) << fa.text();
  EXPECT_EQ(fa.text().find(code.substr(0, 4)), std::string::npos) << fa.text();

  // Coming back after the Nth event gives exactly the rest, and then what
  // happens next.
  ASSERT_GE(all.size(), 4u);
  uint64_t n = all[1].value("seq", 0ull);
  Follower again(b, "?after=" + std::to_string(n));
  ASSERT_TRUE(waitUntil([&] { return again.events().size() >= all.size() - 2; })) << again.text();
  auto rest = again.events();
  for (size_t i = 0; i + 2 < all.size(); ++i) EXPECT_EQ(rest[i], all[i + 2]);
  fb.stop();
  std::string code2 = pairCode(b);
  json::Json shown = again.waitFor("pair-code-shown");
  EXPECT_EQ(shown.value("seq", 0ull), all.size() + 1);
  EXPECT_EQ(again.text().find(code2), std::string::npos);
}

TEST(Events, CommandLinesAndRefusals) {
  if (!testing::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  CliNode a("alpha");
  ASSERT_EQ(a.cli({"pair-code"}).status, 0);
  testing::TempDir tmp;
  Proc plain({testing::velcordBin(), "--dir", a.dir(), "events", "--after", "0"},
             tmp.file("plain.out"));
  Proc js({testing::velcordBin(), "--dir", a.dir(), "events", "--json"}, tmp.file("json.out"));
  // --json starts with what comes next: a second code.
  ASSERT_TRUE(waitUntil([&] { return plain.log().find("pair-code-shown") != std::string::npos; }))
      << plain.log();
  std::string before = js.log();
  EXPECT_EQ(before, "");
  ASSERT_TRUE(waitUntil([&] {
    a.cli({"pair-code"});
    return js.log().find("\"kind\":\"pair-code-shown\"") != std::string::npos;
  })) << js.log();
  EXPECT_TRUE(std::regex_search(
      plain.log(), std::regex("^\\d{4}-[0-9T:.\\-]+Z pair-code-shown valid_for=10m0s\n")))
      << plain.log();
  EXPECT_TRUE(std::regex_match(js.log().substr(0, js.log().find('\n')),
                               std::regex("\\{\"seq\":\\d+,\"time\":\"[^\"]+\",\"kind\":\"pair-"
                                          "code-shown\",\"valid_for\":\"10m0s\"\\}")))
      << js.log();
  // Interrupted: a clean end.
  EXPECT_EQ(plain.stop(SIGINT), 0) << plain.log();

  auto bad = testing::run({"curl", "-sS", "--unix-socket", a.sock(), "-w", "%{http_code}",
                           "http://velcord/events?after=-1"});
  EXPECT_EQ(bad.out, "{\"error\":\"invalid after: \\\"-1\\\"\"}\n400");
  auto post = testing::run({"curl", "-sS", "--unix-socket", a.sock(), "-w", "%{http_code}", "-X",
                            "POST", "http://velcord/events"});
  EXPECT_EQ(post.out, "Method Not Allowed\n405");
  auto usage = a.cli({"events", "extra"});
  EXPECT_EQ(usage.status, 2) << usage.err;

  // The node stopping ends the stream: the command says so.
  Proc left({testing::velcordBin(), "--dir", a.dir(), "events"}, tmp.file("left.out"));
  ASSERT_TRUE(waitUntil([&] {
    a.cli({"pair-code"});
    return left.log().find("pair-code-shown") != std::string::npos;
  })) << left.log();
  a.stop();
  EXPECT_EQ(left.stop(0), 1);
  EXPECT_NE(left.log().find("velcord: "), std::string::npos) << left.log();
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// The terminal interface's way to the stream: each change of the node
// comes as a call, and quitting ends the follow at once.
TEST(Events, TerminalInterfaceFollowsTheStream) {
  CliNode a("alpha");
  tui::ClientAPI api(client::Client(a.sock()), a.sock());
  Context stop = Context::background().child();
  std::atomic<int> changes{0};
  Error ended;
  Task follow([&] { ended = api.Follow(stop, [&] { ++changes; }); });
  ASSERT_TRUE(waitUntil([&] {
    a.cli({"pair-code"});
    return changes.load() > 0;
  }));
  stop.cancel();
  follow.join();
  EXPECT_FALSE(ended) << ended.text();
  // Without a socket there is no stream: the timer is all.
  tui::ClientAPI none(client::Client(a.sock()));
  EXPECT_TRUE(none.Follow(Context::background(), [] {}));
}

}  // namespace
}  // namespace vc
