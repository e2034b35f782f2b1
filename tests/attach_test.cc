// Attachment loops between real nodes on loopback, with in-memory device
// backends on both sides: attaching, losing and regaining a device, the
// backoff, and the texts a user sees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/spawn.h"
#include "node_fixture.h"
#include "usbip/usbip.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::Node;
using testing::waitUntil;

// Share side: exports hold the tunnel until it ends or is cancelled.
class HoldingHost : public daemon::HostBackend {
 public:
  HoldingHost() {
    daemon::HostDevice d;
    d.Remote.BusID = "1-2";
    d.Remote.VID = "0403";
    d.Remote.PID = "6001";
    d.Remote.Key = "0403:6001";
    d.Remote.Present = true;
    d.Dev.BusID = "1-2";
    devs.push_back(d);
  }
  Result<std::vector<daemon::HostDevice>> Devices() override { return devs; }
  Error Prepare(const std::string&) override { return {}; }
  Error Release(const std::string&) override { return {}; }
  Error Export(const Context& ctx, ConnPtr conn, const std::string&) override {
    ++exports;
    AfterCancel stop = ctx.afterCancel([c = conn.get()] { c->close(); });
    char buf[256];
    while (!conn->read(buf, sizeof buf).err) {
    }
    stop.stop();
    conn->close();
    return {};
  }
  std::vector<daemon::HostDevice> devs;
  std::atomic<int> exports{0};
};

// A live attachment that ends when its tunnel does.
class FakeAttached : public daemon::Attached {
 public:
  FakeAttached(ConnPtr conn, std::string where) : conn_(std::move(conn)), where_(std::move(where)) {
    reader_ = Task([this] {
      char buf[256];
      IoResult r;
      while (!(r = conn_->read(buf, sizeof buf)).err) {
      }
      {
        std::lock_guard lk(mu_);
        if (!detached_) err_ = r.err;
      }
      done_.cancel();
    });
  }
  ~FakeAttached() override { Detach(); }
  std::string Where() override { return where_; }
  Context Done() override { return done_; }
  Error Err() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Error Detach() override {
    {
      std::lock_guard lk(mu_);
      detached_ = true;
    }
    conn_->close();
    reader_.join();
    return {};
  }

 private:
  ConnPtr conn_;
  std::string where_;
  Context done_ = Context::background().child();
  std::mutex mu_;
  bool detached_ = false;
  Error err_;
  Task reader_;
};

// Attach side: imports through the tunnel and counts what it did.
class FakeClient : public daemon::ClientBackend, public backend::Availability {
 public:
  Result<std::unique_ptr<daemon::Attached>> Attach(const Context&, ConnPtr conn,
                                                   const std::string& busid) override {
    if (Error e = usbip::WriteReqImport(*conn, busid)) {
      conn->close();
      return e;
    }
    ++attaches;
    return std::unique_ptr<daemon::Attached>(
        std::make_unique<FakeAttached>(std::move(conn), "port " + std::to_string(attaches)));
  }
  std::string Missing() override { return missing ? "the attach driver is not installed" : ""; }
  backend::Availability* availability() override { return this; }
  std::atomic<bool> missing{false};
  std::atomic<int> attaches{0};
};

// Records every wait of the attachment loops; waits a short real time so a
// failing loop does not spin, or until the node stops once `hold` waits
// have been seen.
struct WaitLog {
  std::mutex mu;
  std::vector<Duration> waits;
  size_t hold = SIZE_MAX;
  std::function<bool(const Context&, Duration)> fn() {
    return [this](const Context& ctx, Duration d) {
      size_t n;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        n = waits.size();
      }
      if (n >= hold) return ctx.wait();
      return ctx.waitFor(20ms);
    };
  }
  std::vector<int> seconds() {
    std::lock_guard lk(mu);
    std::vector<int> s;
    for (auto d : waits)
      s.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return s;
  }
};

std::optional<api::AttachmentStatus> row(daemon::Daemon& d, const std::string& device) {
  for (auto& a : d.Attachments())
    if (a.Device == device) return a;
  return std::nullopt;
}

std::string stateOf(daemon::Daemon& d, const std::string& device) {
  auto r = row(d, device);
  return r ? r->State : "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

auto shares12 = [](config::Config& c) { c.shares.push_back({"1-2", {}}); };

TEST(Attach, AttachLoseRegainAndDetach) {
  HoldingHost host;
  FakeClient client;
  WaitLog waits;
  Node alpha("alpha", true, &host, daemon::kSessionSlots, nullptr, shares12);
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client, {},
             [&](daemon::Daemon& d) { d.SetAttachWait(waits.fn()); });
  testing::pairNodes(alpha, bravo);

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
  EXPECT_EQ(alpha.d().SessionPeer("1-2"), "bravo");
  EXPECT_NE(bravo.log().find("msg=attached peer=alpha device=0403:6001 where=\"port 1\""),
            std::string::npos)
      << bravo.log();

  // The share goes away: the session ends, the loop reports the loss and
  // keeps trying; the key spec is not shared now.
  ASSERT_FALSE(alpha.d().Unshare("1-2"));
  ASSERT_TRUE(waitUntil([&] {
    auto x = row(bravo.d(), "0403:6001");
    return x && x->State == "waiting" && x->Attempts >= 3;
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
  EXPECT_EQ(count(bravo.log(), "msg=\"attach failed\" peer=ghost device=3-1"), 4u) << bravo.log();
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

TEST(Attach, OneDeviceUnderTwoSpecsIsAttachedOnce) {
  HoldingHost host;
  FakeClient client;
  WaitLog waits;
  Node alpha("alpha", true, &host, daemon::kSessionSlots, nullptr, shares12);
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client, {},
             [&](daemon::Daemon& d) { d.SetAttachWait(waits.fn()); });
  testing::pairNodes(alpha, bravo);
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "0403:6001"));
  // Whichever got it first keeps it; the other waits and says why.
  ASSERT_TRUE(waitUntil([&] {
    auto a = row(bravo.d(), "1-2"), b = row(bravo.d(), "0403:6001");
    if (!a || !b) return false;
    if (a->State == "attached" && b->State == "waiting")
      return b->LastError == "this device is already attached from alpha as 1-2";
    if (b->State == "attached" && a->State == "waiting")
      return a->LastError == "this device is already attached from alpha as 0403:6001";
    return false;
  })) << bravo.log();
  // Sorted by lowercase peer, then spec.
  auto rows = bravo.d().Attachments();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Device, "0403:6001");
  EXPECT_EQ(rows[1].Device, "1-2");
}

TEST(Attach, RefusedChangesLeaveTheConfigurationAlone) {
  FakeClient client;
  HoldingHost host;
  Node alpha("alpha", true, &host, daemon::kSessionSlots, nullptr, shares12);
  Node bravo("bravo", true, nullptr, daemon::kSessionSlots, &client);
  testing::pairNodes(alpha, bravo);
  ASSERT_FALSE(bravo.d().AddAttachment("alpha", "1-2"));
  const std::string before = testing::readText(bravo.dir() + "/config.json");
  struct Case {
    bool add;
    std::string peer, spec, listen, err;
  } cases[] = {
      {true, "zed", "1-2", "", "no paired peer \"zed\""},
      {true, "ALPHA", "1-2", "", "already attaching 1-2 from ALPHA"},
      {true, "alpha", "1-3", "foo",
       "listen address \"foo\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {true, "alpha", "1-3", "127.0.0.1:99999",
       "listen address \"127.0.0.1:99999\": expected HOST:PORT, e.g. 127.0.0.1:7000"},
      {false, "alpha", "9-9", "", "not attaching 9-9 from alpha"},
      {false, "alpha", "1-2 ", "", "not attaching 1-2  from alpha"},
  };
  for (const auto& c : cases) {
    Error e = c.add ? bravo.d().AddAttachmentListen(c.peer, c.spec, c.listen)
                    : bravo.d().RemoveAttachment(c.peer, c.spec);
    EXPECT_EQ(e.text(), c.err);
    EXPECT_EQ(testing::readText(bravo.dir() + "/config.json"), before) << c.err;
  }
}

}  // namespace
}  // namespace vc
