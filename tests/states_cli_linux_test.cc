// What two real nodes say about their links, through the velcord program:
// traffic of an attachment and of the session serving it, when each node
// last heard from the other, the pause of a waiting attachment, and the
// notes of share and unshare. The sharing node drives the fake usbipd.exe
// in front of the USB/IP simulator, the attaching one the fake usbip.exe,
// whose holder moves data through the device.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli_node.h"
#include "status_json.h"
#include "test_util.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using testing::CliNode;
using testing::readText;
using testing::waitUntil;

api::StatusReply statusOf(const CliNode& n) {
  auto s = testing::statusJson(n);
  EXPECT_TRUE(s) << n.cli({"status", "--json"}).out;
  return s ? *s : api::StatusReply{};
}

std::string pairingCode(const CliNode& n) {
  std::smatch m;
  auto code = n.cli({"pair-code"});
  EXPECT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  return m[1];
}

const char kClock[] = "[0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST(StatesCli, TrafficLastHeardNextTryAndWhoLosesAnUnsharedDevice) {
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=LIVE7,product=Serial Adapter"});
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_WORKLOAD=roundtrip:512:50");
  CliNode a("alpha", sim.env());
  CliNode b("bravo", attachEnv);
  ASSERT_EQ(a.cli({"share", "0403:6001:LIVE7"}).status, 0);
  ASSERT_EQ(b.cli({"pair", a.addr(), pairingCode(a)}).status, 0);
  ASSERT_EQ(b.cli({"attach", "alpha", "0403:6001:LIVE7"}).status, 0);
  fs::path result = usbip.file("port-1.json");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }))
      << b.log();
  ASSERT_NE(readText(result).find("\"iterations\":50"), std::string::npos) << readText(result);

  // 50 round trips of 512 bytes went each way through both nodes.
  api::StatusReply bs = statusOf(b);
  ASSERT_EQ(bs.Attachments.size(), 1u);
  const api::AttachmentStatus& at = bs.Attachments[0];
  EXPECT_EQ(at.State, "attached");
  EXPECT_GE(at.Live.BytesIn, 50 * 512);
  EXPECT_GE(at.Live.BytesOut, 50 * 512);
  EXPECT_FALSE(at.Live.LastTraffic.empty());
  EXPECT_FALSE(at.Stalled);
  EXPECT_EQ(at.NextTry, "");
  api::StatusReply as = statusOf(a);
  ASSERT_EQ(as.Sessions.size(), 1u);
  // The sharing side's in is the attaching side's out.
  EXPECT_GE(as.Sessions[0].Live.BytesIn, 50 * 512);
  EXPECT_GE(as.Sessions[0].Live.BytesOut, 50 * 512);
  for (const auto* s : {&as, &bs}) {
    ASSERT_EQ(s->PeerStates.size(), 1u);
    EXPECT_TRUE(s->PeerStates[0].Online);
    EXPECT_FALSE(s->PeerStates[0].LastHeard.empty());
  }
  EXPECT_EQ(bs.PeerStates[0].Peer, "alpha");

  // The plain report keeps its lines; the verbose one adds its own under them.
  std::string plain = b.cli({"status"}).out;
  EXPECT_EQ(plain.find("traffic:"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("last heard:"), std::string::npos) << plain;
  std::string verbose = b.cli({"status", "--verbose"}).out;
  EXPECT_TRUE(std::regex_search(verbose, std::regex("\n  alpha +[^\n]*\n      last heard: " +
                                                    std::string(kClock) + " \\(online\\)\n")))
      << verbose;
  EXPECT_TRUE(std::regex_search(
      verbose, std::regex("\n  alpha +0403:6001:LIVE7 +attached[^\n]*\n(      [^\n]*\n)*"
                          "      traffic: [0-9.]+ KiB in, [0-9.]+ KiB out, last " +
                          std::string(kClock) + "\n      attached since " + kClock + "\n")))
      << verbose;
  std::string averbose = a.cli({"status", "--verbose"}).out;
  EXPECT_TRUE(std::regex_search(
      averbose, std::regex("\n  1-2 +bravo +since [^\n]*\n(      [^\n]*\n)*      traffic: [0-9.]+ "
                           "KiB in, [0-9.]+ KiB out, last " +
                           std::string(kClock) + "\n")))
      << averbose;
  // Outside a kernel with kernel TLS, both ends' traffic goes through the pump.
  EXPECT_NE(verbose.find("\n      path: pump\n"), std::string::npos) << verbose;
  EXPECT_NE(averbose.find("\n      path: pump\n"), std::string::npos) << averbose;

  // Unsharing names who loses the device; the output stays as it was.
  auto un = a.cli({"unshare", "0403:6001:LIVE7"});
  ASSERT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out, "Stopped sharing 0403:6001:LIVE7\n");
  EXPECT_EQ(un.err, "note: bravo was using 1-2 and lost it\n");
  auto again = a.cli({"unshare", "0403:6001:LIVE7"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "velcord: \"0403:6001:LIVE7\" is not shared\n");

  // bravo now waits for the device, and says when it looks again.
  std::string row;
  ASSERT_TRUE(waitUntil([&] {
    row = b.cli({"status", "--verbose"}).out;
    return std::regex_search(row, std::regex("alpha +0403:6001:LIVE7 +waiting[^\n]*\n(      "
                                             "[^\n]*\n)*      waiting since " +
                                             std::string(kClock) + ", next try " + kClock + "\n"));
  })) << row;
  api::StatusReply waiting = statusOf(b);
  ASSERT_EQ(waiting.Attachments.size(), 1u);
  // The figures stay with the attachment while it waits.
  EXPECT_GE(waiting.Attachments[0].Live.BytesIn, 50 * 512);

  // Shared again, then narrowed to a node that is not bravo: bravo is
  // told to lose it, as by unshare.
  ASSERT_EQ(a.cli({"share", "0403:6001:LIVE7"}).status, 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = statusOf(a);
        return s.Sessions.size() == 1;
      },
      std::chrono::seconds(30)))
      << b.log();
  auto narrow = a.cli({"share", "0403:6001:LIVE7", "--allow", "charlie"});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_EQ(narrow.out, "Shared 0403:6001:LIVE7 as 0403:6001:LIVE7\n");
  EXPECT_EQ(narrow.err,
            "note: charlie is not a paired node (kept in the allow list: a node of that name can "
            "use the device once it pairs)\nnote: bravo was using 1-2 and loses it: the allow "
            "list no longer names it\n");
  EXPECT_TRUE(waitUntil([&] { return statusOf(a).Sessions.empty(); }));
}

TEST(StatesCli, ShareNotesAllowListsThatWidenOrNameUnpairedNodes) {
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=NOTE1,product=Serial Adapter"});
  CliNode a("alpha", sim.env());
  CliNode b("bravo");
  ASSERT_EQ(b.cli({"pair", a.addr(), pairingCode(a)}).status, 0);
  const std::string shared = "Shared 0403:6001:NOTE1 as 0403:6001:NOTE1\n";
  const std::string everyone =
      "Usable by every node that paired with this one using a code from 'velcord pair-code'.\n";
  const char kUnpaired[] =
      " is not a paired node (kept in the allow list: a node of that name can use the device "
      "once it pairs)\n";
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } steps[] = {
      // A new share: only the name nobody paired under gets a note.
      {{"--allow", "bravo, dsk"}, shared, std::string("note: dsk") + kUnpaired},
      // Paired names compare without case, like the allow list itself.
      {{"--allow", "BRAVO"}, shared, ""},
      {{}, shared + everyone, "note: now usable by every paired node; it was BRAVO\n"},
      // From everyone to a list narrows: nothing to say.
      {{"--allow=bravo"}, shared, ""},
      {{"--allow", "bravo,lab-bench-07"},
       shared,
       "note: now usable by bravo, lab-bench-07; it was bravo\nnote: lab-bench-07" +
           std::string(kUnpaired)},
      {{},
       shared + everyone,
       "note: now usable by every paired node; it was bravo, lab-bench-07\n"},
      {{}, shared + everyone, ""},
  };
  for (const auto& s : steps) {
    std::vector<std::string> argv = {"share", "0403:6001:NOTE1"};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    auto r = a.cli(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.args);
    EXPECT_EQ(r.err, s.err) << ::testing::PrintToString(s.args);
  }
  // Nothing in use: unsharing says only what it always said.
  auto un = a.cli({"unshare", "0403:6001:NOTE1"});
  EXPECT_EQ(un.out, "Stopped sharing 0403:6001:NOTE1\n");
  EXPECT_EQ(un.err, "");
}

}  // namespace
}  // namespace vc
