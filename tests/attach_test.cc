// Attachment loops between real nodes on loopback, with in-memory device
// backends on both sides: attaching, losing and regaining a device, the
// backoff, and the texts a user sees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/spawn.h"
#include "fake_backends.h"
#include "node_fixture.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::FakeClient;
using testing::HoldingHost;
using testing::Node;
using testing::WaitLog;
using testing::waitUntil;

std::optional<api::AttachmentStatus> row(daemon::Daemon& d, const std::string& device) {
  for (auto& a : d.Attachments())
    if (a.Device == device) return a;
  return std::nullopt;
}

std::string stateOf(daemon::Daemon& d, const std::string& device) {
  auto r = row(d, device);
  return r ? r->State : "";
}

using testing::shares12;

// alpha shares 1-2 with the backends above (and has 1-3, not shared);
// bravo attaches, its waits recorded.
struct AttachNodes {
  HoldingHost host{2};
  FakeClient client;
  WaitLog waits;
  Node alpha{"alpha", true, &host, daemon::kSessionSlots, nullptr, shares12};
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client, {}, [this](daemon::Daemon& d) {
               d.SetAttachWait(waits.fn());
             }};
  AttachNodes() { testing::pairNodes(alpha, bravo); }
};

TEST(Attach, AttachLoseRegainAndDetach) {
  AttachNodes n;
  Node& alpha = n.alpha;
  Node& bravo = n.bravo;
  FakeClient& client = n.client;
  WaitLog& waits = n.waits;

  // The peer's name is matched ignoring case and stored as configured.
  ASSERT_FALSE(bravo.d().AddAttachment("ALPHA", "0403:6001"));
  EXPECT_EQ(bravo.store().Get().attach.at(0).peer, "alpha");
  ASSERT_TRUE(waitUntil([&] { return stateOf(bravo.d(), "0403:6001") == "attached"; }))
      << bravo.log();
  auto r = *row(bravo.d(), "0403:6001");
  EXPECT_EQ(r.Peer, "alpha");
  EXPECT_EQ(r.Where, "port 1");
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_EQ(r.LastError, "");
  // The fake client reports attached once its import request is out, which
  // can be before alpha has read it.
  EXPECT_TRUE(waitUntil([&] { return alpha.d().SessionPeer("1-2") == "bravo"; })) << alpha.log();
  // The state is shown just before the line is logged.
  EXPECT_TRUE(waitUntil([&] {
    return bravo.log().find("msg=attached peer=alpha device=0403:6001 where=\"port 1\"") !=
           std::string::npos;
  })) << bravo.log();

  // The share goes away: the session ends, the loop reports the loss and
  // keeps trying; the key spec is not shared now.
  ASSERT_FALSE(alpha.d().Unshare("1-2"));
  ASSERT_TRUE(waitUntil([&] {
    auto x = row(bravo.d(), "0403:6001");
    // The third wait is recorded just after the row shows the third try.
    return x && x->State == "waiting" && x->Attempts >= 3 && waits.seconds().size() >= 3;
  })) << bravo.log();
  EXPECT_NE(bravo.log().find("msg=\"attachment lost, reconnecting\" peer=alpha device=0403:6001"),
            std::string::npos)
      << bravo.log();
  EXPECT_EQ(row(bravo.d(), "0403:6001")->LastError,
            "alpha does not currently share a device matching 0403:6001");
  // After a loss the next try comes after 1 s and the failure count starts
  // again: 1, then 1, 2, ... for the failures.
  auto secs = waits.seconds();
  ASSERT_GE(secs.size(), 3u);
  EXPECT_EQ(std::vector<int>(secs.begin(), secs.begin() + 3), (std::vector<int>{1, 1, 2}));

  // Shared again: attached again by itself; the failure before stays shown.
  // This attachment's local detach will fail.
  client.failDetach = true;
  ASSERT_TRUE(alpha.d().Share("1-2", {}).ok());
  ASSERT_TRUE(waitUntil([&] { return stateOf(bravo.d(), "0403:6001") == "attached"; }))
      << bravo.log();
  r = *row(bravo.d(), "0403:6001");
  EXPECT_EQ(r.LastError, "alpha does not currently share a device matching 0403:6001");
  EXPECT_EQ(client.attaches, 2);

  // Detach ends the loop and the session on the sharing node.
  ASSERT_FALSE(bravo.d().RemoveAttachment("Alpha", "0403:6001"));
  EXPECT_TRUE(bravo.d().Attachments().empty());
  EXPECT_TRUE(bravo.store().Get().attach.empty());
  EXPECT_TRUE(waitUntil([&] { return alpha.d().SessionPeer("1-2").empty(); }));
  EXPECT_NE(bravo.log().find("msg=detached peer=alpha device=0403:6001"), std::string::npos);
  EXPECT_NE(bravo.log().find("msg=\"detach failed\" peer=alpha device=0403:6001 "
                             "err=\"usbip: exit status 1\""),
            std::string::npos)
      << bravo.log();
}

TEST(Attach, UnreachablePeerBacksOffAndLogsSomeFailures) {
  FakeClient client;
  WaitLog waits;
  waits.hold = 13;
  auto ghost = [](config::Config& c) {
    c.peers.push_back({"ghost", "sha256:" + std::string(64, 'a'), "127.0.0.1:1", true, false});
    c.attach.push_back({"ghost", "3-1", ""});
  };
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client, ghost,
             [&](daemon::Daemon& d) { d.SetAttachWait(waits.fn()); });
  ASSERT_TRUE(waitUntil([&] { return waits.seconds().size() >= 13; }));
  EXPECT_EQ(waits.seconds(), (std::vector<int>{1, 2, 4, 8, 15, 30, 30, 30, 30, 30, 30, 30, 30}));
  auto r = *row(bravo.d(), "3-1");
  EXPECT_EQ(r.State, "waiting");
  EXPECT_EQ(r.Attempts, 13);
  EXPECT_NE(r.LastError.find("127.0.0.1:1"), std::string::npos) << r.LastError;
  // Failures 1, 2, 3 and 11 are logged, not the others.
  EXPECT_EQ(countOf(bravo.log(), "msg=\"attach failed\" peer=ghost device=3-1"), 4u) << bravo.log();
}

TEST(Attach, MissingBackendWaitsWithoutAttempts) {
  FakeClient client;
  client.missing = true;
  WaitLog waits;
  waits.hold = 3;
  auto att = [](config::Config& c) {
    c.peers.push_back({"ghost", "sha256:" + std::string(64, 'a'), "127.0.0.1:1", true, false});
    c.attach.push_back({"ghost", "3-1", ""});
  };
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client, att,
             [&](daemon::Daemon& d) { d.SetAttachWait(waits.fn()); });
  ASSERT_TRUE(waitUntil([&] { return waits.seconds().size() >= 3; }));
  EXPECT_EQ(waits.seconds(), (std::vector<int>{5, 5, 5}));
  auto r = *row(bravo.d(), "3-1");
  EXPECT_EQ(r.State, "waiting");
  EXPECT_EQ(r.LastError, "the attach driver is not installed");
  EXPECT_EQ(r.Attempts, 0);
  EXPECT_EQ(bravo.d().AddAttachment("ghost", "3-2").text(), "the attach driver is not installed");
}

// Whichever loop looks first, the device goes to the attachment added first
// (here in both orders, which sort the same).
TEST(Attach, OneDeviceUnderTwoSpecsGoesToTheFirstAdded) {
  for (auto order : {std::pair{"1-2", "0403:6001"}, std::pair{"0403:6001", "1-2"}}) {
    const std::string first = order.first, second = order.second;
    SCOPED_TRACE(first);
    AttachNodes n;
    Node& bravo = n.bravo;
    // The first attach is still in progress when the second loop looks:
    // the device counts as taken from the moment a loop goes for it, so the
    // working attachment is not replaced a moment later.
    n.client.hold = true;
    ASSERT_FALSE(bravo.d().AddAttachment("alpha", first));
    ASSERT_FALSE(bravo.d().AddAttachment("alpha", second));
    const std::string why = "this device is already attached from alpha as " + first;
    ASSERT_TRUE(waitUntil([&] { return row(bravo.d(), second)->LastError == why; })) << bravo.log();
    n.client.hold = false;
    ASSERT_TRUE(waitUntil([&] { return stateOf(bravo.d(), first) == "attached"; })) << bravo.log();
    // It keeps trying, and keeps being told the same.
    EXPECT_TRUE(waitUntil([&] { return stateOf(bravo.d(), second) == "waiting"; }));
    EXPECT_EQ(row(bravo.d(), second)->LastError, why);
    EXPECT_EQ(n.client.attaches, 1);
    EXPECT_EQ(bravo.log().find("attachment lost"), std::string::npos) << bravo.log();
    // Sorted by lowercase peer, then spec.
    auto rows = bravo.d().Attachments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Device, "0403:6001");
    EXPECT_EQ(rows[1].Device, "1-2");
  }
}

TEST(Attach, DeviceInUseByAnotherNodeWaitsUntilItIsFree) {
  AttachNodes n;
  FakeClient charlieClient;
  WaitLog charlieWaits;
  Node charlie{
      "charlie", true, nullptr, daemon::kSessionSlots, &charlieClient, {}, [&](daemon::Daemon& d) {
        d.SetAttachWait(charlieWaits.fn());
      }};
  testing::pairNodes(n.alpha, charlie);
  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] { return n.alpha.d().SessionPeer("1-2") == "bravo"; }));

  // Said plainly, without an import the sharing node would refuse.
  ASSERT_FALSE(charlie.d().AddAttachment("alpha", "0403:6001"));
  EXPECT_EQ(charlie.d().AttachNotes(Context::background(), "alpha", "0403:6001"),
            std::vector<std::string>{"alpha's 1-2 0403:6001 is in use by another node now; the "
                                     "attachment waits until it is free."});
  ASSERT_TRUE(waitUntil([&] {
    auto r = row(charlie.d(), "0403:6001");
    return r && r->Attempts >= 2;
  })) << charlie.log();
  auto r = *row(charlie.d(), "0403:6001");
  EXPECT_EQ(r.LastError, "alpha's device 1-2 is in use by another node");
  EXPECT_EQ(charlieClient.attaches, 0);
  EXPECT_EQ(n.alpha.d().SessionPeer("1-2"), "bravo");

  // Free again: taken at the next try.
  ASSERT_FALSE(n.bravo.d().RemoveAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] { return stateOf(charlie.d(), "0403:6001") == "attached"; }))
      << charlie.log();
  EXPECT_TRUE(waitUntil([&] { return n.alpha.d().SessionPeer("1-2") == "charlie"; }));
}

// A key that names a model matches every device of it: one that another
// node holds does not keep a free one from being used.
TEST(Attach, KeyOfAModelTakesTheFreeDeviceOfIt) {
  HoldingHost host{2};
  host.devs[1].Remote.PID = "6001";
  host.devs[1].Remote.Key = "0403:6001";
  FakeClient bravoClient, charlieClient;
  WaitLog bravoWaits, charlieWaits;
  auto shareModel = [](config::Config& c) { c.shares.push_back({"0403:6001", {}}); };
  Node alpha{"alpha", true, &host, daemon::kSessionSlots, nullptr, shareModel};
  Node bravo{
      "bravo", true, nullptr, daemon::kSessionSlots, &bravoClient, {}, [&](daemon::Daemon& d) {
        d.SetAttachWait(bravoWaits.fn());
      }};
  Node charlie{
      "charlie", true, nullptr, daemon::kSessionSlots, &charlieClient, {}, [&](daemon::Daemon& d) {
        d.SetAttachWait(charlieWaits.fn());
      }};
  testing::pairNodes(alpha, bravo);
  testing::pairNodes(alpha, charlie);

  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "0403:6001"));
  ASSERT_TRUE(waitUntil([&] { return alpha.d().SessionPeer("1-2") == "bravo"; })) << bravo.log();
  ASSERT_FALSE(charlie.d().AddAttachment("alpha", "0403:6001"));
  ASSERT_TRUE(waitUntil([&] { return stateOf(charlie.d(), "0403:6001") == "attached"; }))
      << row(charlie.d(), "0403:6001")->LastError;
  EXPECT_TRUE(waitUntil([&] { return alpha.d().SessionPeer("1-3") == "charlie"; }));
  EXPECT_EQ(alpha.d().SessionPeer("1-2"), "bravo");

  // Both taken: the third node is told so, naming the first of them.
  FakeClient deltaClient;
  WaitLog deltaWaits;
  Node delta{
      "delta", true, nullptr, daemon::kSessionSlots, &deltaClient, {}, [&](daemon::Daemon& d) {
        d.SetAttachWait(deltaWaits.fn());
      }};
  testing::pairNodes(alpha, delta);
  ASSERT_FALSE(delta.d().AddAttachment("alpha", "0403:6001"));
  ASSERT_TRUE(waitUntil([&] {
    auto r = row(delta.d(), "0403:6001");
    return r && r->Attempts >= 2;
  })) << delta.log();
  EXPECT_EQ(row(delta.d(), "0403:6001")->LastError, "alpha's device 1-2 is in use by another node");
  EXPECT_EQ(deltaClient.attaches, 0);
}

TEST(Attach, LoopFollowsAPeerRenamedOnlyInCase) {
  AttachNodes n;
  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] { return stateOf(n.bravo.d(), "1-2") == "attached"; }));
  // alpha now calls itself Alpha and is paired again.
  ASSERT_FALSE(n.alpha.store().Update([](config::Config& c) -> Error {
    c.name = "Alpha";
    return {};
  }));
  auto name = n.bravo.d().Pair(Context::background(), n.alpha.addr(), n.alpha.code(), false);
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name, "Alpha");
  ASSERT_TRUE(waitUntil([&] {
    auto r = row(n.bravo.d(), "1-2");
    return r && r->Peer == "Alpha" && r->State == "attached";
  })) << n.bravo.log();
}

// Unpairing stops every loop of the peer; their detaches run side by side,
// so a slow detach command is waited for once, not once per device.
TEST(Attach, LoopsStoppedTogetherDetachSideBySide) {
  AttachNodes n;
  ASSERT_TRUE(n.alpha.d().Share("1-3", {}).ok());
  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "1-3"));
  ASSERT_TRUE(waitUntil([&] {
    return stateOf(n.bravo.d(), "1-2") == "attached" && stateOf(n.bravo.d(), "1-3") == "attached";
  })) << n.bravo.log();
  n.client.detachTogether = 2;
  ASSERT_FALSE(n.bravo.d().Unpair(Context::background(), "alpha"));
  EXPECT_TRUE(n.bravo.d().Attachments().empty());
  EXPECT_EQ(n.client.detaching, 2);
  EXPECT_FALSE(n.client.detachedAlone);
}

// After "does not accept this node's key" the loop pauses for long, but
// pairing again (what that error asks for) ends the pause at once.
TEST(Attach, PairingAgainEndsTheLongPause) {
  HoldingHost host{2};
  FakeClient client;
  std::atomic<int> longPauses{0};
  Node alpha{"alpha", true, &host, daemon::kSessionSlots, nullptr, shares12};
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client, {}, [&](daemon::Daemon& d) {
               // The long pause lasts until something ends it.
               d.SetAttachWait([&](const Context& ctx, Duration wait) {
                 if (wait < 30s) return ctx.waitFor(20ms);
                 ++longPauses;
                 return ctx.wait();
               });
             }};
  testing::pairNodes(alpha, bravo);
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] { return stateOf(bravo.d(), "1-2") == "attached"; })) << bravo.log();
  ASSERT_FALSE(alpha.d().Unpair(Context::background(), "bravo"));
  ASSERT_TRUE(waitUntil([&] { return longPauses > 0; })) << bravo.log();
  EXPECT_EQ(row(bravo.d(), "1-2")->LastError.rfind("the other node does not accept", 0), 0u)
      << row(bravo.d(), "1-2")->LastError;
  testing::pairNodes(alpha, bravo);
  EXPECT_TRUE(waitUntil([&] { return stateOf(bravo.d(), "1-2") == "attached"; })) << bravo.log();
}

TEST(Attach, RefusedChangesLeaveTheConfigurationAlone) {
  FakeClient client;
  HoldingHost host;
  Node alpha("alpha", true, &host, daemon::kSessionSlots, nullptr, shares12);
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client);
  testing::pairNodes(alpha, bravo);
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "1-2"));
  // The attachment keeps the device it resolves to in the file (written
  // after the row shows it).
  ASSERT_TRUE(waitUntil([&] {
    return testing::readText(bravo.dir() + "/config.json").find("\"key\": \"0403:6001\"") !=
           std::string::npos;
  }));
  const std::string before = testing::readText(bravo.dir() + "/config.json");
  struct Case {
    bool add;
    std::string peer, spec, listen, err;
  } cases[] = {
      {true, "zed", "1-2", "", "no paired peer \"zed\""},
      {true, "ALPHA", "1-2", "", "already attaching 1-2 from ALPHA"},
      // An empty spec matches nothing: it would wait for ever.
      {true, "alpha", "", "", "no device given: a bus id such as 1-2, or a key vid:pid[:serial]"},
      {true, "alpha", " ", "", "no device given: a bus id such as 1-2, or a key vid:pid[:serial]"},
      {true, "alpha", "1-3", "foo",
       "listen address \"foo\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {true, "alpha", "1-3", "127.0.0.1:99999",
       "listen address \"127.0.0.1:99999\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {true, "alpha", "1-3", "127.0.0.1:+80",
       "listen address \"127.0.0.1:+80\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {true, "alpha", "1-3", "127.0.0.1:-1",
       "listen address \"127.0.0.1:-1\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {true, "alpha", "1-3", "127.0.0.1:abc",
       "listen address \"127.0.0.1:abc\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      // Neither a bus id nor a key.
      {true, "alpha", "04b8:*", "",
       "\"04b8:*\" names no device: give a bus id such as 1-2, or a key vid:pid[:serial] such "
       "as 04b8:0005 or 0403:6001:A10K3 ('velcord remote alpha' lists both)"},
      {true, "alpha", "ET-2710 Series", "",
       "\"ET-2710 Series\" names no device: give a bus id such as 1-2, or a key "
       "vid:pid[:serial] such as 04b8:0005 or 0403:6001:A10K3 ('velcord remote alpha' lists "
       "both)"},
      {true, "alpha", "403:6001", "",
       "\"403:6001\" names no device: give a bus id such as 1-2, or a key vid:pid[:serial] such "
       "as 04b8:0005 or 0403:6001:A10K3 ('velcord remote alpha' lists both)"},
      // What is attached from the peer is listed, with the device it holds.
      {false, "alpha", "9-9", "",
       "not attaching 9-9 from alpha; attachments from alpha: 1-2 (1-2 0403:6001)"},
      {false, "alpha", "1-2 ", "",
       "not attaching 1-2  from alpha; attachments from alpha: 1-2 (1-2 0403:6001)"},
      {false, "ghost", "1-2", "", "not attaching 1-2 from ghost"},
  };
  for (const auto& c : cases) {
    Error e = c.add ? bravo.d().AddAttachmentListen(c.peer, c.spec, c.listen)
                    : bravo.d().RemoveAttachment(c.peer, c.spec);
    EXPECT_EQ(e.text(), c.err);
    EXPECT_EQ(testing::readText(bravo.dir() + "/config.json"), before) << c.err;
  }
}

// alpha's 1-2 is a printer with a name; 04b8:0777 is shared but not plugged
// in; 1-3 is not shared.
struct NamedHost : HoldingHost {
  NamedHost() : HoldingHost(2) {
    auto& r = devs[0].Remote;
    r.VID = "04b8";
    r.PID = "0005";
    r.Serial = "L3150X";
    r.Key = "04b8:0005:L3150X";
    r.Manufacturer = " EPSON";
    r.Product = "ET-2710 Series ";
  }
};

struct NamedNodes {
  NamedHost host;
  FakeClient client;
  WaitLog waits;
  Node alpha{"alpha", true, &host, daemon::kSessionSlots, nullptr, [](config::Config& c) {
               c.shares.push_back({"1-2", {}});
               c.shares.push_back({"04b8:0777", {}});
             }};
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client, {}, [this](daemon::Daemon& d) {
               d.SetAttachWait(waits.fn());
             }};
  NamedNodes() { testing::pairNodes(alpha, bravo); }
  std::vector<std::string> add(const std::string& spec) {
    if (Error e = bravo.d().AddAttachment("alpha", spec)) return {"error: " + e.text()};
    return bravo.d().AttachNotes(Context::background(), "ALPHA", spec);
  }
};

const char kPrinter[] = "1-2 EPSON ET-2710 Series (04b8:0005:L3150X)";

TEST(Attach, NotesSayWhatTheNewAttachmentWaitsFor) {
  NamedNodes n;
  const std::string dropHint = "; 'velcord detach alpha ";
  struct Case {
    std::string spec, note;
  } cases[] = {
      {"1-2", ""},
      {"9-9", std::string("alpha shares no device matching 9-9 with this node now; it shares: ") +
                  kPrinter +
                  ", 04b8:0777 (not plugged in). The attachment waits for it; 'velcord detach "
                  "alpha 9-9' drops it."},
      {"04B8:0777",
       "alpha shares 04B8:0777 with this node, but it is not plugged in now. The attachment waits "
       "for it; 'velcord detach alpha 04B8:0777' drops it."},
      {"04B8:0005", std::string("this device is already attached from alpha as 1-2: ") + kPrinter +
                        ". This attachment waits until that one is detached; 'velcord detach "
                        "alpha 04B8:0005' drops it."},
  };
  for (const auto& c : cases) {
    auto notes = n.add(c.spec);
    EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector{c.note}) << c.spec;
  }
  ASSERT_TRUE(waitUntil([&] { return stateOf(n.bravo.d(), "1-2") == "attached"; }));
  auto r = *row(n.bravo.d(), "1-2");
  EXPECT_EQ(r.Key, "04b8:0005:L3150X");
  EXPECT_EQ(r.Description, "EPSON ET-2710 Series");
  EXPECT_EQ(r.BusID, "1-2");

  // Nothing shared now.
  ASSERT_FALSE(n.alpha.d().Unshare("1-2"));
  ASSERT_FALSE(n.alpha.d().Unshare("04b8:0777"));
  EXPECT_EQ(n.add("1-3"), std::vector<std::string>{
                              "alpha shares no device with this node now. The attachment waits "
                              "for 1-3; 'velcord detach alpha 1-3' drops it."});

  // The peer away: the device is still named, and what the node learnt of
  // it before still tells a new spec of the same device.
  n.alpha.stop();
  ASSERT_TRUE(waitUntil([&] { return stateOf(n.bravo.d(), "1-2") != "attached"; }));
  r = *row(n.bravo.d(), "1-2");
  EXPECT_EQ(r.Key, "04b8:0005:L3150X");
  EXPECT_EQ(r.Description, "EPSON ET-2710 Series");
  EXPECT_EQ(r.BusID, "1-2");
  auto notes = n.add("04b8:0005:L3150X");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("could not ask alpha what it shares now (", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1],
            "this device is already attached from alpha as 1-2. This attachment waits until that "
            "one is detached; 'velcord detach alpha 04b8:0005:L3150X' drops it.");
}

TEST(Attach, DetachTakesTheSpecThenTheHeldDevicesBusIDOrKey) {
  NamedNodes n;
  daemon::Daemon& d = n.bravo.d();
  ASSERT_FALSE(d.AddAttachment("alpha", "1-2"));
  ASSERT_FALSE(d.AddAttachment("alpha", "04b8:0005"));
  ASSERT_TRUE(waitUntil([&] {
    return stateOf(d, "1-2") == "attached" && row(d, "04b8:0005")->Key == "04b8:0005:L3150X";
  })) << n.bravo.log();

  // The serial keeps its case; the hex does not matter.
  std::vector<std::string> notes;
  EXPECT_EQ(
      d.RemoveAttachment("alpha", "04b8:0005:l3150x", &notes).text(),
      std::string("not attaching 04b8:0005:l3150x from alpha; attachments from alpha: 1-2 (") +
          kPrinter + "), 04b8:0005 (" + kPrinter + ")");
  // Held by the attached one, named by both: the holder goes.
  ASSERT_FALSE(d.RemoveAttachment("Alpha", "04B8:0005:L3150X", &notes));
  EXPECT_EQ(notes,
            std::vector<std::string>{
                std::string("dropped the attachment 1-2 from alpha: its device is ") + kPrinter});
  ASSERT_EQ(d.Attachments().size(), 1u);
  EXPECT_EQ(d.Attachments()[0].Device, "04b8:0005");
  ASSERT_TRUE(waitUntil([&] { return stateOf(d, "04b8:0005") == "attached"; }));

  // Two attachments that last named the device, neither holding it: which
  // one is meant is not guessed.
  ASSERT_FALSE(d.AddAttachment("alpha", "04b8:0005:L3150X"));
  ASSERT_TRUE(waitUntil([&] { return !row(d, "04b8:0005:L3150X")->Key.empty(); }));
  n.alpha.stop();
  ASSERT_TRUE(waitUntil([&] { return stateOf(d, "04b8:0005") != "attached"; }));
  EXPECT_EQ(d.RemoveAttachment("alpha", "1-2").text(),
            "1-2 from alpha names more than one attachment (04b8:0005, 04b8:0005:L3150X); detach "
            "one of them");
  notes.clear();
  ASSERT_FALSE(d.RemoveAttachment("alpha", "04b8:0005", &notes));
  EXPECT_TRUE(notes.empty());
  ASSERT_FALSE(d.RemoveAttachment("alpha", "1-2", &notes));
  EXPECT_TRUE(d.Attachments().empty());
  EXPECT_TRUE(n.bravo.store().Get().attach.empty());
}

}  // namespace
}  // namespace vc
