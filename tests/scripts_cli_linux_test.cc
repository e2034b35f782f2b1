// The commands scripts and labs use, through the real program against real
// nodes: JSON listings, every peer's devices at once, waiting for an
// attachment, and completion of peer names and device specs from the node.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "cli_node.h"
#include "cmd/wait.h"
#include "completion_harness.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::CliNode;
using testing::complete;
using testing::waitUntil;
using S = std::set<std::string>;

// Failures here are EXPECTs, since an ASSERT can't be used in a function that returns a value.
// After bad output the caller gets a null value and runs on, so callers ASSERT the size before
// they index into the result.
json::Json parsed(const testing::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = json::decode(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  return j ? *j : json::Json();
}

// The sharing node issues the code and the using node redeems it at the sharing node's address. An
// ASSERT that fails here returns from this function alone; when SetUp is the caller, GoogleTest
// still skips the test body after a fatal failure.
void pair(const CliNode& sharing, const CliNode& using_) {
  std::smatch m;
  // The match results point into code.out, so the run's result has to stay in a named variable
  // until m[1] has been used.
  auto code = sharing.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  auto p = using_.cli({"pair", sharing.addr(), m[1]});
  ASSERT_EQ(p.status, 0) << p.err;
}

// alpha shares one of its two devices; bravo uses it and is also paired
// with charlie, which is stopped.
class Lab : public ::testing::Test {
 protected:
  // attachEnv() runs while the object is still being built and reads sim_ and usbip_, so both must
  // be declared ahead of bravo_.
  Lab()
      : sim_({"1-2,vid=0403,pid=6001,serial=DEMO42,product=Serial Adapter",
              "1-3,vid=04b8,pid=0005,product=Printer"}),
        usbip_(),
        alpha_("alpha", sim_.env()),
        bravo_("bravo", attachEnv()),
        charlie_("charlie") {}
  void SetUp() override {
    auto sh = alpha_.cli({"share", "0403:6001:DEMO42"});
    ASSERT_EQ(sh.status, 0) << sh.err;
    pair(alpha_, bravo_);
    pair(charlie_, bravo_);
    // Charlie has to be up for the pairing and is stopped only afterwards: bravo then still lists
    // it as a peer but gets no answer from it.
    charlie_.stop();
  }
  std::vector<std::string> attachEnv() {
    std::vector<std::string> env = sim_.env();
    env.push_back("FAKE_USBIP_STATE_DIR=" + usbip_.path());
    env.push_back("FAKE_USBIP_LOG=" + usbip_.file("calls.log"));
    return env;
  }
  // Members are built in this order and destroyed in reverse, so the nodes go away before the
  // simulated host and the directory their environment names.
  testing::SimulatedHost sim_;
  testing::TempDir usbip_;
  CliNode alpha_, bravo_, charlie_;
};

TEST_F(Lab, JsonListingsAreTheControlApiRecords) {
  auto local = parsed(alpha_.cli({"local", "--json"}));
  ASSERT_TRUE(local.is_array());
  ASSERT_EQ(local.size(), 2u) << local.dump();
  EXPECT_EQ(local[0]["busid"], "1-2");
  EXPECT_EQ(local[0]["key"], "0403:6001:DEMO42");
  EXPECT_EQ(local[0]["shared"], true);
  EXPECT_EQ(local[1]["shared"], false);

  auto remote = parsed(bravo_.cli({"remote", "alpha", "--json"}));
  // Alpha has two devices, but the printer at 1-3 isn't shared, so bravo sees one.
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  EXPECT_EQ(remote[0]["busid"], "1-2");
  EXPECT_EQ(remote[0]["product"], "Serial Adapter");
  // The same bytes as the control API's own reply, but for the layout.
  auto api = testing::run(
      {"curl", "-s", "--unix-socket", bravo_.sock(), "http://velcord/remote?peer=alpha"});
  // The request above is made whether or not curl is installed; its result counts only if it is.
  // Both sides are compared as decoded values, which leaves whitespace out of it.
  if (testing::haveProgram("curl")) {
    ASSERT_EQ(api.status, 0) << api.err;
    EXPECT_EQ(*json::decode(api.out), remote);
  }

  // The table stays as it was, and options still go after PEER.
  auto table = bravo_.cli({"remote", "alpha"});
  // Just the header line is compared, spaces included. Column widths follow the rows: the 16
  // characters of 0403:6001:DEMO42 plus a gap of two put CLASS 18 characters after the start of
  // KEY.
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "BUSID  KEY               CLASS  SPEED  STATE  MODE    DESCRIPTION");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"remote"}, "velcord: missing argument: PEER\n"},
      {{"remote", "--json"}, "velcord: missing argument: PEER\n"},
      {{"remote", "--json", "alpha"}, "velcord: options go after PEER\n"},
      {{"remote", "alpha", "--all"}, "velcord: remote --all takes no PEER\n"},
      {{"remote", "--all", "alpha"}, "velcord: remote --all takes no PEER\n"},
      {{"local", "extra"}, "velcord: unexpected argument \"extra\" (see 'velcord help local')\n"},
  };
  // A rejected command line must leave stdout empty, so a script reading it never takes an error
  // for data.
  for (const auto& c : bad) {
    auto r = bravo_.cli(c.args);
    EXPECT_NE(r.status, 0) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(Lab, RemoteAllAsksEveryPeer) {
  // One peer that can't be reached doesn't fail the command: the status stays 0 and charlie gets a
  // row with the reason in place of devices.
  auto r = bravo_.cli({"remote", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^PEER +BUSID +KEY +CLASS +SPEED +STATE +MODE "
                                                  "+DESCRIPTION\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nalpha +1-2 +0403:6001:DEMO42 +.* free +USB/IP +Serial Adapter\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ncharlie +cannot ask charlie: [^\n]+\n")))
      << r.out;
  // Only what alpha shares with bravo.
  EXPECT_EQ(r.out.find("1-3"), std::string::npos) << r.out;

  auto j = parsed(bravo_.cli({"remote", "--all", "--json"}));
  ASSERT_EQ(j.size(), 2u) << j.dump();
  EXPECT_EQ(j[0]["peer"], "alpha");
  EXPECT_EQ(j[0]["devices"][0]["key"], "0403:6001:DEMO42");
  EXPECT_EQ(j[1]["peer"], "charlie");
  // The type is tested first because get<std::string>() throws on a value that isn't a string.
  EXPECT_TRUE(j[1]["error"].is_string() && !j[1]["error"].get<std::string>().empty()) << j.dump();
  EXPECT_FALSE(j[1].contains("devices"));
}

TEST_F(Lab, WaitReturnsOnceAttached) {
  // With nothing being attached there is nothing to wait for, so this is an error even without a
  // time-out. It has to run before the attach below.
  auto none = bravo_.cli({"wait", "alpha", "0403:6001:DEMO42"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "velcord: not attaching 0403:6001:DEMO42 from alpha (attach it first: velcord attach "
            "alpha 0403:6001:DEMO42)\n");

  // Attach succeeds once the request is taken, not once the device is there: the same command for
  // 9-9 below also returns 0. That gap is what wait covers.
  ASSERT_EQ(bravo_.cli({"attach", "alpha", "0403:6001:DEMO42"}).status, 0);
  auto w = bravo_.cli({"wait", "alpha", "0403:6001:DEMO42", "--timeout", "30s"});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "");
  EXPECT_NE(bravo_.cli({"status"}).out.find("0403:6001:DEMO42  attached"), std::string::npos);

  // Never there: the time-out, with what the attachment is doing.
  ASSERT_EQ(bravo_.cli({"attach", "alpha", "9-9"}).status, 0);
  auto late = bravo_.cli({"wait", "alpha", "9-9", "--timeout=1s"});
  EXPECT_EQ(late.status, 1);
  // rfind with position 0 tests for a prefix. The state after "it is " is left open, as it depends
  // on how far the attempt has got.
  EXPECT_EQ(late.err.rfind("velcord: timed out after 1s waiting for 9-9 from alpha to be "
                           "attached; it is ",
                           0),
            0u)
      << late.err;

  // A malformed option exits with 2, whereas a wait that ends without an attachment exits with 1.
  auto bad = bravo_.cli({"wait", "alpha", "9-9", "--timeout", "soon"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "velcord: --timeout \"soon\": expected a duration such as 90s or 5m\n");
  EXPECT_EQ(bravo_.cli({"wait", "alpha"}).err,
            "velcord: missing argument: PEER DEVICE [--timeout D]\n");
}

TEST_F(Lab, CompletionAsksTheNode) {
  const std::string dir = bravo_.dir();
  struct Case {
    // The command line after the program name, split as bash splits it, so "--dir=X" may arrive as
    // three words. The last word is the one being completed, and may be empty.
    std::vector<std::string> words;
    // Replacements for the last word, compared as a set, so order doesn't matter. Nothing is
    // offered when the peer is down or the device has already been given.
    S want;
  } cases[] = {
      {{"--dir", dir, "attach", ""}, S{"alpha", "charlie"}},
      {{"--dir", dir, "remote", "a"}, S{"alpha"}},
      {{"--dir=" + dir, "unpair", ""}, S{"alpha", "charlie"}},
      {{"--dir", "=", dir, "reverse", "c"}, S{"charlie"}},
      {{"--dir", dir, "reverse", "alpha", ""}, S{"off", "on"}},
      {{"--dir", dir, "attach", "alpha", ""}, S{"1-2", "0403:6001:DEMO42"}},
      // bash splits a key at each ":" and replaces only the last part.
      {{"--dir", dir, "attach", "alpha", "0403", ":", "6001", ":", ""}, S{"DEMO42"}},
      {{"--dir", dir, "attach", "alpha", "0403", ":", "6"}, S{"6001:DEMO42"}},
      {{"--dir", dir, "attach", "charlie", ""}, S{}},
      {{"--dir", dir, "attach", "alpha", "1-2", ""}, S{}},
      {{"--dir", alpha_.dir(), "share", ""}, S{"1-2", "1-3", "0403:6001:DEMO42", "04b8:0005"}},
      {{"--dir", alpha_.dir(), "unshare", ""}, S{"0403:6001:DEMO42"}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& w : c.words) what += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.want) << what;
  }
  // Detach and wait complete from bravo's attachments rather than alpha's devices. This one was
  // made by key, so detach offers the key and not 1-2, although attach offered both.
  ASSERT_EQ(bravo_.cli({"attach", "alpha", "0403:6001:DEMO42"}).status, 0);
  EXPECT_EQ(complete({"--dir", dir, "detach", "alpha", ""}), S{"0403:6001:DEMO42"});
  EXPECT_EQ(complete({"--dir", dir, "wait", "alpha", "0"}), S{"0403:6001:DEMO42"});
}

TEST(Wait, DurationsAndMatching) {
  using std::chrono::milliseconds;
  // A bare number means seconds and parts add up: "1m30s" is 60 + 30 seconds, or 90000 ms. Empty
  // text, a missing number, an unknown unit, a sign, a fraction and a number too large give no
  // value.
  struct {
    const char* text;
    std::optional<milliseconds> want;
  } durations[] = {
      {"90", milliseconds(90000)},  {"90s", milliseconds(90000)},  {"1m30s", milliseconds(90000)},
      {"500ms", milliseconds(500)}, {"2h", milliseconds(7200000)}, {"0", milliseconds(0)},
      {"", std::nullopt},           {"5x", std::nullopt},          {"s", std::nullopt},
      {"-1s", std::nullopt},        {"1.5s", std::nullopt},        {"9999999999", std::nullopt},
  };
  for (const auto& d : durations) EXPECT_EQ(cmd::parseWaitDuration(d.text), d.want) << d.text;

  auto row = [](std::string peer, std::string device, std::string busid, std::string key) {
    api::AttachmentStatus a;
    a.Peer = std::move(peer);
    a.Device = std::move(device);
    a.BusID = std::move(busid);
    a.Key = std::move(key);
    return a;
  };
  std::vector<api::AttachmentStatus> all = {
      row("pi", "04b8:0005", "1-3", "04b8:0005"),
      row("pi", "1-2", "1-2", "0403:6001:A10K3"),
      row("desk", "1-3", "1-3", "1234:5678"),
  };
  // Peer and key match in any letter case. A device may be named by its spec, bus ID or key: "1-3"
  // on pi finds row 0 through its bus ID, while on desk it finds row 2, so the peer must match
  // too.
  struct {
    std::string peer, device;
    int want;  // index in all, -1 for none
  } lookups[] = {
      {"pi", "04b8:0005", 0}, {"PI", "1-2", 1},      {"pi", "0403:6001:a10k3", 1},
      {"pi", "1-3", 0},       {"desk", "1-3", 2},    {"desk", "04b8:0005", -1},
      {"pi", "9-9", -1},      {"nobody", "1-2", -1},
  };
  for (const auto& l : lookups) {
    const api::AttachmentStatus* got = cmd::findAttachment(all, l.peer, l.device);
    // The result points into the vector, so subtracting data() gives the row's index.
    EXPECT_EQ(got ? got - all.data() : -1, l.want) << l.peer << " " << l.device;
  }
  // A stored spec wins over another attachment's device.
  all.push_back(row("pi", "1-3", "", ""));
  // Row 0 comes earlier and has bus ID 1-3, yet row 3 is returned because its stored device is
  // "1-3"; taking the first match of either kind would fail here. The address is taken after
  // push_back, which may move the rows.
  EXPECT_EQ(cmd::findAttachment(all, "pi", "1-3"), &all[3]);
}

// On Linux a help text names what Linux has, not the Windows setup program.
TEST(LinuxWording, DaemonHelpNamesTheLinuxWay) {
  // Help is run straight from the program, with no node started.
  auto r = testing::run({testing::velcordBin(), "help", "daemon"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Windows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("velcord service install --no-share"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vc
