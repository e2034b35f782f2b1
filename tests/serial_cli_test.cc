// A serial-mode board attached through the velcord program: the stand-in
// board runs as its own process, the node is driven only by the command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/conn.h"
#include "base/json.h"
#include "cli_node.h"
#include "netns.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::CliNode;
using testing::freeLoopbackAddr;
using testing::Proc;
using testing::readText;
using testing::waitUntil;
using testing::writeText;

// The attachment's line of `velcord status`, or "".
std::string attachmentLine(const CliNode& n) {
  auto st = n.cli({"status"});
  std::smatch m;
  if (!std::regex_search(st.out, m, std::regex("\n  (board +1-1 +[^\n]*)"))) return "";
  return m[1];
}

// Waits for the attachment's line to read "attached"; line is the last seen.
bool waitAttached(const CliNode& n, std::string& line) {
  return waitUntil([&] {
    line = attachmentLine(n);
    return line.find("attached") != std::string::npos;
  });
}

// Sends text and reads the same number of bytes back; "" on any failure.
std::string echo(const std::string& addr, const std::string& text) {
  auto c = dialTcp(Context::background(), addr, std::chrono::seconds(5));
  if (!c) return "";
  if ((*c)->writeAll(text)) return "";
  std::string got(text.size(), '\0');
  (*c)->setReadDeadline(Clock::now() + std::chrono::seconds(20));
  if ((*c)->readFull(got.data(), got.size())) return "";
  return got;
}

// Waits for the board's address and pairing code in its log.
bool boardPairing(const Proc& board, std::string& addr, std::string& code) {
  std::smatch m;
  std::string out;
  if (!waitUntil([&] {
        out = board.log();
        return std::regex_search(out, m, std::regex("addr=(\\S+)\ncode=(\\S+)\n"));
      })) {
    return false;
  }
  addr = m[1];
  code = m[2];
  return true;
}

TEST(SerialCli, AttachUseLoseAndDetach) {
  testing::SimulatedHost sim({});
  testing::TempDir tmp;
  const std::string control = tmp.file("control");
  const std::string record = tmp.file("record");
  writeText(control, "busid=1-1\nmode=serial\n");
  Proc board({testing::SimulatedHost::bin() + "/serial-board", "--dir", tmp.file("board"), "--name",
              "board", "--control", control, "--record", record},
             tmp.file("board.log"));
  std::string boardAddr, code;
  ASSERT_TRUE(boardPairing(board, boardAddr, code)) << board.log();

  CliNode node("desk", sim.env());
  auto p = node.cli({"pair", boardAddr, code});
  ASSERT_EQ(p.status, 0) << p.err;
  // The key now pinned, to compare with the board's own.
  auto cfg = json::decodeFirst(readText(node.dir() + "/config.json"));
  ASSERT_TRUE(cfg.ok());
  const std::string fp = (*cfg)["peers"][0]["fingerprint"];
  ASSERT_EQ(fp.size(), 71u) << fp;
  const std::string hex = fp.substr(7, 16);
  EXPECT_EQ(p.err, "Note: pinned board's key " + hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" +
                       hex.substr(8, 4) + "-" + hex.substr(12, 4) + " (" + fp +
                       "); 'velcord status' on board shows its own key.\n");

  const std::string listen = freeLoopbackAddr();
  auto at = node.cli({"attach", "board", "1-1", "--listen", listen});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_EQ(at.err, "");
  std::string line;
  ASSERT_TRUE(waitAttached(node, line)) << line << node.log();
  EXPECT_NE(line.find("serial port tcp://" + listen), std::string::npos) << line;
  EXPECT_EQ(node.log().find("serial port open to the network"), std::string::npos);

  const std::string data = "ping \xFF\x01 pong";
  EXPECT_EQ(echo(listen, data), data);
  EXPECT_TRUE(waitUntil([&] { return readText(record).rfind("session raw\n", 0) == 0; }))
      << readText(record);

  // The board refuses because the device is gone: lost with its words, and
  // attached again once it is back.
  writeText(control, "busid=1-1\nmode=serial\nrefuse=no such device 1-1\n");
  ASSERT_EQ(kill(board.pid(), SIGHUP), 0);
  // A client is refused once the board has read its control file again.
  ASSERT_TRUE(waitUntil([&] {
    echo(listen, "x");
    return node.log().find("msg=\"attachment lost, reconnecting\" peer=board device=1-1") !=
           std::string::npos;
  })) << node.log();
  EXPECT_NE(node.log().find("no such device 1-1"), std::string::npos) << node.log();
  writeText(control, "busid=1-1\nmode=serial\n");
  ASSERT_EQ(kill(board.pid(), SIGHUP), 0);
  EXPECT_TRUE(waitUntil([&] { return echo(listen, data) == data; })) << node.log();

  auto lost = [&] { return testing::countOf(node.log(), "attachment lost"); };
  const size_t lostBefore = lost();
  auto de = node.cli({"detach", "board", "1-1"});
  ASSERT_EQ(de.status, 0) << de.err;
  EXPECT_TRUE(waitUntil(
      [&] { return !dialTcp(Context::background(), listen, std::chrono::seconds(5)).ok(); }));
  // A detach is no loss.
  EXPECT_TRUE(waitUntil([&] {
    return node.log().find("msg=detached peer=board device=1-1") != std::string::npos;
  })) << node.log();
  EXPECT_EQ(lost(), lostBefore) << node.log();
}

// A serial port on all addresses (of a namespace of the test's own) works
// as asked, with a warning on the command line and in the log.
TEST(SerialCli, ListenBeyondLoopbackWarns) {
  testing::NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << "needs a network namespace: " << ns.why();
  const std::vector<std::string> inA = testing::NetnsPair::in(ns.a, {});
  testing::SimulatedHost sim({}, inA);
  testing::TempDir tmp;
  writeText(tmp.file("control"), "busid=1-1\nmode=serial\n");
  Proc board(testing::NetnsPair::in(ns.a, {testing::SimulatedHost::bin() + "/serial-board", "--dir",
                                           tmp.file("board"), "--name", "board", "--control",
                                           tmp.file("control"), "--record", tmp.file("record")}),
             tmp.file("board.log"));
  std::string boardAddr, code;
  ASSERT_TRUE(boardPairing(board, boardAddr, code)) << board.log();
  CliNode node("desk", sim.env(), "127.0.0.1:0", inA);
  ASSERT_EQ(node.cli({"pair", boardAddr, code}).status, 0);

  auto at = node.cli({"attach", "board", "1-1", "--listen", "0.0.0.0:7005"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_EQ(at.err,
            "Warning: 0.0.0.0:7005 is not a loopback address: the board's serial console, and "
            "flashing it over RFC 2217, are open to every machine that can reach this one.\n");
  std::string line;
  ASSERT_TRUE(waitAttached(node, line)) << line << node.log();
  EXPECT_TRUE(waitUntil([&] {
    return node.log().find(
               "level=WARN msg=\"serial port open to the network\" peer=board "
               "device=1-1 listen=0.0.0.0:7005") != std::string::npos;
  })) << node.log();
  std::string got;
  testing::NetnsPair::runIn(ns.a, [&] { got = echo(std::string(ns.kAddrA) + ":7005", "ping"); });
  EXPECT_EQ(got, "ping");
}

// The board starts sharing the device over USB/IP: the next client's
// refusal ends the serial attachment, and the next attempt attaches the
// device through the USB/IP client backend, with data moving through the
// board to the simulated USB/IP host behind it.
TEST(SerialCli, SwitchToUsbipAttachesThroughUsbip) {
  testing::SimulatedHost sim({"1-1,vid=303a,pid=1001,product=stand-in board"});
  testing::TempDir tmp;
  const std::string control = tmp.file("control");
  writeText(control, "busid=1-1\nmode=serial\n");
  Proc board({testing::SimulatedHost::bin() + "/serial-board", "--dir", tmp.file("board"), "--name",
              "board", "--control", control, "--usbip", sim.addr()},
             tmp.file("board.log"));
  std::string boardAddr, code;
  ASSERT_TRUE(boardPairing(board, boardAddr, code)) << board.log();

  std::vector<std::string> env = sim.env();
  env.push_back("FAKE_USBIP_STATE_DIR=" + tmp.path());
  env.push_back("FAKE_USBIP_LOG=" + tmp.file("calls.log"));
  env.push_back("FAKE_USBIP_WORKLOAD=roundtrip:512:20");
  CliNode node("desk", env);
  ASSERT_EQ(node.cli({"pair", boardAddr, code}).status, 0);
  const std::string listen = freeLoopbackAddr();
  ASSERT_EQ(node.cli({"attach", "board", "1-1", "--listen", listen}).status, 0);
  std::string line;
  ASSERT_TRUE(waitAttached(node, line)) << line << node.log();
  EXPECT_NE(line.find("serial port tcp://" + listen), std::string::npos) << line;
  EXPECT_EQ(echo(listen, "abc"), "abc");

  writeText(control, "busid=1-1\nmode=usbip\n");
  ASSERT_EQ(kill(board.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitUntil([&] {
    echo(listen, "x");
    return node.log().find(
               "msg=\"attachment lost, reconnecting\" peer=board device=1-1 "
               "err=\"peer: the device is shared over USB/IP\"") != std::string::npos;
  })) << node.log();

  // Attached again, now as a USB device: no serial port, and the holder's
  // round trips went through the board to the simulator.
  ASSERT_TRUE(waitUntil([&] {
    line = attachmentLine(node);
    return std::regex_match(line, std::regex("board +1-1 +attached +\\S+.*")) &&
           line.find("serial port") == std::string::npos;
  })) << line
      << node.log();
  const std::filesystem::path result = tmp.file("port-1.json");
  ASSERT_TRUE(waitUntil([&] {
    return std::filesystem::exists(result) && !readText(result).empty();
  })) << readText(tmp.file("calls.log"));
  EXPECT_NE(readText(result).find("\"iterations\":20"), std::string::npos) << readText(result);
  EXPECT_FALSE(dialTcp(Context::background(), listen, std::chrono::seconds(5)).ok());
}

}  // namespace
}  // namespace vc
