/*
 * Tests the facade's argument checks, its overview of a missing node and its device rows. Most
 * cases need no running node: the client is pointed at a socket that does not exist, so a call
 * that passes the checks ends in the kNoDaemon text. Device rows are built from records filled in
 * by hand, and the last test reads them from a paired node through a served control socket.
 */
#include "ui/app.h"

#include <gtest/gtest.h>

#include "daemon/ctl.h"
#include "fake_backends.h"
#include "node_fixture.h"
#include "test_util.h"

namespace vc::ui {
namespace {

// Given to the App and compared word for word, so it also proves that wrap replaced the client's
// own error.
const char* kNoDaemon = "The service is not running.";

// Nothing creates no.sock in the temporary directory, so every request of this client fails to
// reach a node.
App unreachable(const testing::TempDir& d) {
  return App(client::Client(d.file("no.sock"), std::chrono::seconds(5)), kNoDaemon);
}

// The expected text shows how far a call got: an argument message means it was refused before the
// client was used, kNoDaemon that it passed all checks.
TEST(Facade, CallChecksNamesCountsAndTypes) {
  testing::TempDir d;
  App app = unreachable(d);
  struct {
    std::string method;
    Json args;
    std::string err;  // empty: the call succeeds
  } cases[] = {
      {"Call", Json::array(), "unknown method \"Call\""},
      {"getOverview", Json::array(), "unknown method \"getOverview\""},
      {"Nope\n", Json::array(), "unknown method \"Nope\\n\""},
      {"GetRemote", Json::array(), "GetRemote takes 1 arguments, got 0"},
      {"GetOverview", Json::array({1}), "GetOverview takes 0 arguments, got 1"},
      {"Pair", Json::array({"a", "b", "true"}),
       "Pair argument 3: json: cannot unmarshal string into bool"},
      {"Share", Json::array({7, ""}), "Share argument 1: json: cannot unmarshal number into text"},
      {"SetReverse", Json::array({"p", Json::object()}),
       "SetReverse argument 2: json: cannot unmarshal object into bool"},
      // Well-formed calls reach the node, which is not there.
      {"Unshare", Json::array({"1-1"}), kNoDaemon},
      {"Pair", Json::array({" 10.0.0.1:3241 ", " CODE ", false}), kNoDaemon},
      {"PairCode", Json::array(), kNoDaemon},
      {"GetLocal", Json::array(), kNoDaemon},
      {"Retry", Json::array({"pi"}), "Retry takes 2 arguments, got 1"},
      {"Retry", Json::array({"pi", "1-2"}), kNoDaemon},
  };
  for (const auto& c : cases) {
    // Call takes a vector, so the JSON array of the case is unpacked into one.
    std::vector<Json> args(c.args.begin(), c.args.end());
    auto r = app.Call(c.method, args);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_EQ(r.error().text(), c.err) << c.method;
  }
}

TEST(Facade, OverviewOfAnUnreachableNode) {
  testing::TempDir d;
  auto r = unreachable(d).Call("GetOverview", {});
  // The call itself must succeed although no node answers; the failure is found in the record.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["reachable"], false);
  EXPECT_EQ((*r)["error"], kNoDaemon);
  EXPECT_TRUE((*r)["peers"].is_null());
  EXPECT_TRUE((*r)["attachments"].is_null());
}

TEST(Facade, DeviceRows) {
  // Class is left unset, which is why every row below expects a dash for it.
  auto dev = [](std::string man, std::string prod, uint32_t speed, bool present, bool inUse,
                std::string by) {
    wire::RemoteDevice d;
    d.BusID = "1-2";
    d.Key = "0403:6001";
    d.Manufacturer = std::move(man);
    d.Product = std::move(prod);
    d.Speed = speed;
    d.Present = present;
    d.InUse = inUse;
    d.InUseBy = std::move(by);
    return d;
  };
  // Carries an escape sequence, a bell and a right-to-left override in the fields that reach the
  // row.
  auto hostile = dev("", "", 3, true, true, "lab\x1b[2J");
  hostile.BusID = "1-2\x07";
  hostile.Key = "0403:6001:SER\x1b[2J\u202eX";
  struct {
    wire::RemoteDevice d;
    std::string description, speed, state;
  } cases[] = {
      // Another node's texts, escaped as the command line escapes them.
      {hostile, "0403:6001:SER\\x1b[2J\\u202eX", "480M", "in use (by lab\\x1b[2J)"},
      {dev("FTDI", "FT232R", 2, true, false, ""), "FTDI FT232R", "12M", "free"},
      {dev("", "", 4, true, true, ""), "0403:6001", "-", "in use"},
      {dev("-", "", 3, true, true, "lab"), "0403:6001", "480M", "in use (by lab)"},
      {dev(" ", "Disk", 5, false, true, "lab"), "Disk", "5G", "unplugged"},
      {dev("A", "B", 6, true, false, ""), "A B", "10G+", "free"},
      {dev("A", "B", 1, true, false, ""), "A B", "1.5M", "free"},
  };
  // The cases cover speed codes 1 to 6, where 4 gives a dash, and the order of states: a device
  // that is in use but not present reads "unplugged". Blank or dash names fall back to the key.
  for (const auto& c : cases) {
    Json r = deviceRow(c.d);
    // Only shows that the row applies visible; the escaped spelling itself is pinned by the
    // literal texts in the description and state cases.
    EXPECT_EQ(r["busid"], visible(c.d.BusID));
    EXPECT_EQ(r["key"], visible(c.d.Key));
    EXPECT_EQ(r["description"], c.description);
    EXPECT_EQ(r["speed"], c.speed);
    EXPECT_EQ(r["state"], c.state);
    EXPECT_EQ(r["class"], "-");
    EXPECT_EQ(r["shared"], false);
    EXPECT_EQ(r["present"], c.d.Present);
  }
}

// A device's serial number with a terminal escape and a right-to-left
// override, listed by a real peer node and read through a real control
// socket: every text of the row comes out escaped.
TEST(Facade, RemoteRowsOfAHostileDevice) {
  // Declared before alpha, which is given its address, so that it is destroyed after it.
  testing::HoldingHost host;
  host.devs[0].Remote.Serial = "SER\x1b[2J\u202eX";
  // The key repeats the serial, so it is rebuilt from the changed one.
  host.devs[0].Remote.Key = "0403:6001:" + host.devs[0].Remote.Serial;
  host.devs[0].Remote.Class = "\x1b]0;owned\x07";
  host.devs[0].Remote.Product = "Disk\u202e";
  testing::Node alpha("alpha", true, &host, daemon::kSessionSlots, nullptr, testing::shares12);
  testing::Node bravo("bravo");
  testing::pairNodes(alpha, bravo);
  testing::TempDir sock;
  auto ln = listenUnix(sock.file("ctl.sock"));
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  Context stop = Context::background().child();
  // The task uses bravo, stop and the listener by reference, so it has to end before they go out
  // of scope.
  Task serve([&] { daemon::ServeControl(bravo.d(), stop, **ln); });

  App app(client::Client(sock.file("ctl.sock")), kNoDaemon);
  auto rows = app.Call("GetRemote", {Json("alpha")});
  // The server is stopped and joined before the assertions, because a failing ASSERT leaves the
  // function at once.
  stop.cancel();
  serve.join();
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u) << rows->dump();
  const Json& r = (*rows)[0];
  EXPECT_EQ(r["key"], "0403:6001:SER\\x1b[2J\\u202eX");
  EXPECT_EQ(r["class"], "\\x1b]0;owned\\a");
  EXPECT_EQ(r["description"], "Disk\\u202e");
  EXPECT_EQ(r["busid"], "1-2");
  // What the page receives: no control character or override is left.
  std::string text = json::encode(*rows);
  EXPECT_EQ(text.find("\\u001b"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
}

}  // namespace
}  // namespace vc::ui
