// Attaching through two real nodes, driven only through the velcord
// program: the sharing node drives the fake usbipd.exe in front of the USB/IP
// simulator, the attaching node the fake usbip.exe, whose holder moves data
// through the attached device as a driver would.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/conn.h"
#include "cli_node.h"
#include "test_util.h"

namespace vc {
namespace {

namespace fs = std::filesystem;
using testing::CliNode;
using testing::freeLoopbackAddr;
using testing::readText;
using testing::waitUntil;

// The Attachments line of `velcord status` for device, or "".
std::string attachmentLine(const CliNode& n, const std::string& device) {
  // The device text goes into the pattern as it stands, which works for ids like 1-2 or
  // 0403:6001:DEMO42 because they hold no regex operators. The row is matched after its two-space
  // indent, so the returned text starts at the peer name and callers can anchor on it. The peer is
  // fixed to alpha.
  auto st = n.cli({"status"});
  std::smatch m;
  if (!std::regex_search(st.out, m, std::regex("\n  (alpha +" + device + " +[^\n]*)"))) return "";
  // The match points into st.out, so the text has to be copied into the returned string before st
  // goes away.
  return m[1];
}

// The steps depend on each other: share, pair, attach, kill and restart alpha, detach. Each wait
// confirms the state that the next step starts from.
TEST(AttachCli, AttachMoveDataSurvivePeerRestartDetach) {
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=DEMO42,product=Serial Adapter"});
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_LOG=" + usbip.file("calls.log"));
  // The last number comes back as "iterations":50 in the holder's result file, which is how the
  // test knows that the whole workload ran.
  attachEnv.push_back("FAKE_USBIP_WORKLOAD=roundtrip:512:50");

  // The sharing node keeps its port across the restart below.
  CliNode a("alpha", sim.env(), freeLoopbackAddr());
  CliNode b("bravo", attachEnv);
  ASSERT_EQ(a.cli({"share", "0403:6001:DEMO42"}).status, 0);
  std::smatch m;
  auto code = a.cli({"pair-code"});
  // m[1] refers to characters inside code.out, so code must stay alive until the pair command has
  // used it.
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  ASSERT_EQ(b.cli({"pair", a.addr(), m[1]}).status, 0);

  auto at = b.cli({"attach", "alpha", "0403:6001:DEMO42"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_EQ(at.out,
            "Attaching 0403:6001:DEMO42 from alpha (kept attached; see 'velcord status')\n");
  std::string line;
  // The last row seen is kept in line so that a timeout can print it. This search accepts the word
  // anywhere in the row; the full match below then requires it in the state column, with a
  // non-blank column after it.
  ASSERT_TRUE(waitUntil([&] {
    line = attachmentLine(b, "0403:6001:DEMO42");
    return line.find("attached") != std::string::npos;
  })) << line
      << b.log();
  EXPECT_TRUE(std::regex_match(line, std::regex("alpha +0403:6001:DEMO42 +attached +\\S+.*")))
      << line;
  // The holder ran its round trips through both nodes and the simulator.
  fs::path result = usbip.file("port-1.json");
  // The file can exist before its content is written, so the wait also asks for some text in it.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }));
  EXPECT_NE(readText(result).find("\"iterations\":50"), std::string::npos) << readText(result);
  // The device was attached by its key, yet the sharing node lists it under its bus id 1-2.
  EXPECT_NE(a.cli({"status"}).out.find("In use by peers (1):\n  1-2"), std::string::npos);
  // Without this, the same wait after the restart would be met at once by the first holder's
  // result.
  fs::remove(result);

  // The sharing node dies and comes back: lost, then attached again by
  // itself.
  a.stop(SIGKILL);
  ASSERT_TRUE(waitUntil([&] {
    return b.log().find(
               "msg=\"attachment lost, reconnecting\" peer=alpha "
               "device=0403:6001:DEMO42") != std::string::npos;
  })) << b.log();
  a.start();
  ASSERT_TRUE(waitUntil(
      [&] {
        // The search starts at the loss message, so the msg=attached line of the first attach,
        // which stands before it, cannot count as the recovery.
        return b.log().find("msg=attached", b.log().find("attachment lost")) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << b.log();
  EXPECT_NE(attachmentLine(b, "0403:6001:DEMO42").find("attached"), std::string::npos);
  // The new holder takes the first free port number again.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }))
      << readText(usbip.file("calls.log"));
  EXPECT_NE(readText(result).find("\"iterations\":50"), std::string::npos) << readText(result);

  auto dt = b.cli({"detach", "alpha", "0403:6001:DEMO42"});
  ASSERT_EQ(dt.status, 0) << dt.err;
  EXPECT_EQ(dt.out, "Detached 0403:6001:DEMO42 from alpha\n");
  EXPECT_NE(b.cli({"status"}).out.find("Attachments (0):"), std::string::npos);
  EXPECT_NE(readText(usbip.file("calls.log")).find("detach"), std::string::npos);
  // The detach command returns on bravo's side; alpha may still show the device in use for a
  // moment, so its status is polled.
  EXPECT_TRUE(waitUntil(
      [&] { return a.cli({"status"}).out.find("In use by peers (0):") != std::string::npos; }));
  auto again2 = b.cli({"detach", "alpha", "0403:6001:DEMO42"});
  EXPECT_EQ(again2.status, 1);
  EXPECT_EQ(again2.err, "velcord: not attaching 0403:6001:DEMO42 from alpha\n");
}

TEST(AttachCli, AttachmentsComeBackAfterARestartAndStopDetaches) {
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,product=Serial Adapter"});
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_LOG=" + usbip.file("calls.log"));
  // Only bravo is restarted in this test, so alpha is given no fixed address.
  CliNode a("alpha", sim.env());
  CliNode b("bravo", attachEnv);
  ASSERT_EQ(a.cli({"share", "1-2"}).status, 0);
  std::smatch m;
  auto code = a.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n")));
  ASSERT_EQ(b.cli({"pair", a.addr(), m[1]}).status, 0);
  // The name is typed in capitals, while the row is looked up as alpha: status shows the
  // configured spelling.
  ASSERT_EQ(b.cli({"attach", "ALPHA", "1-2"}).status, 0);
  auto attached = [&] {
    return std::regex_search(attachmentLine(b, "1-2"), std::regex("^alpha +1-2 +attached "));
  };
  ASSERT_TRUE(waitUntil(attached)) << attachmentLine(b, "1-2") << b.log();

  // Stopping the attaching node detaches; starting it attaches again.
  ASSERT_EQ(b.stop(), 0);
  EXPECT_NE(readText(usbip.file("calls.log")).find("detach"), std::string::npos);
  // Stopping detaches the device but must keep the entry in the configuration, because that entry
  // is what the next start attaches from.
  EXPECT_NE(readText(b.dir() + "/config.json").find("\"device\": \"1-2\""), std::string::npos)
      << readText(b.dir() + "/config.json");
  b.start();
  EXPECT_TRUE(waitUntil(attached)) << b.log();
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// Here the node that shares is the one that dials: alpha pairs with bravo's code and holds the
// link open, and bravo reaches alpha's devices back through it.
TEST(ReverseCli, PairReverseStatusRemoteAndOff) {
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,product=Serial Adapter"});
  CliNode a("alpha", sim.env());
  CliNode b("bravo", sim.env());
  ASSERT_EQ(a.cli({"share", "1-2"}).status, 0);
  std::smatch m;
  auto code = b.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n")));
  auto pr = a.cli({"pair", b.addr(), m[1], "--reverse"});
  ASSERT_EQ(pr.status, 0) << pr.err;
  EXPECT_EQ(pr.out,
            "Paired with bravo. See what it shares: velcord remote bravo\n"
            "Reverse connect is on: this node keeps a connection open to bravo, and bravo can use\n"
            "this node's shared devices through it. See 'velcord status'.\n");
  // Each side's peer line says how the link stands.
  EXPECT_TRUE(waitUntil([&] {
    return b.cli({"status"}).out.find("(connects to us)") != std::string::npos &&
           b.cli({"status"}).out.find("reverse in (it connects here): connected") !=
               std::string::npos;
  })) << b.cli({"status"}).out;
  EXPECT_TRUE(waitUntil([&] {
    return a.cli({"status"}).out.find("reverse out (connects to it): connected") !=
           std::string::npos;
  })) << a.cli({"status"}).out;
  // Bravo has no address for alpha, as the last check shows, so this listing can only travel over
  // the link that alpha opened.
  auto remote = b.cli({"remote", "alpha"});
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_NE(remote.out.find("1-2 "), std::string::npos) << remote.out;

  EXPECT_EQ(a.cli({"reverse", "bravo", "maybe"}).err,
            "velcord: expected on or off, not \"maybe\"\n");
  // Both the peer name and the on/off word are accepted in any case. The reply repeats the name as
  // typed, while the log line below has the stored name bravo.
  auto off = a.cli({"reverse", "BRAVO", "Off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Reverse connect to BRAVO is off.\n");
  EXPECT_TRUE(
      waitUntil([&] { return b.cli({"status"}).out.find("reverse in") == std::string::npos; }));
  EXPECT_NE(a.log().find("msg=\"reverse connect off\" peer=bravo"), std::string::npos) << a.log();
  auto on = b.cli({"reverse", "alpha", "on"});
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err,
            "velcord: no address for alpha: this node can only connect out to a peer it paired "
            "with ('velcord pair HOST CODE --reverse')\n");
}

}  // namespace
}  // namespace vc
