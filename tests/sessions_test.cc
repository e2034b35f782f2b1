// Peer operations and device sessions between real nodes on loopback: the
// sharing node runs the usbipd-win backend against the fake usbipd.exe and
// the USB/IP simulator's host; the peers import through real TLS tunnels
// and move data with the simulator's driver.
#include <gtest/gtest.h>

#include <sstream>

#include "backend/windows.h"
#include "fake_backends.h"
#include "fake_tools.h"
#include "node_fixture.h"
#include "sim.h"
#include "usbip/usbip.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

// A "usbip" request from key to the node at addr; the tunnel once the node
// has answered OK.
Result<std::unique_ptr<TlsConn>> usbipTunnel(const std::string& addr,
                                             const identity::Identity& key) {
  auto s = wire::ClientTLS(key, "");
  if (!s) return s.error();
  auto c = wire::Dial(Context::background(), addr, *s);
  if (!c) return c.error();
  wire::Hello h;
  h.Op = "usbip";
  wire::Reply r;
  if (Error e = wire::RequestContext(Context::background(), **c, h, r)) return e;
  return std::move(*c);
}

// True once the far end has closed c.
bool ends(Conn& c) {
  c.setReadDeadline(Clock::now() + 20s);
  char b[256];
  for (;;) {
    IoResult r = c.read(b, sizeof b);
    if (r.err) return !r.err.is(ErrTimeout);
  }
}

// An imported device with its driver, over a tunnel of its own.
struct Import {
  Import() = default;
  Import(Import&&) = default;
  Import& operator=(Import&&) = default;

  std::unique_ptr<TlsConn> conn;
  std::unique_ptr<sim::Driver> driver;

  Error roundTrips(int n = 20) {
    auto r = sim::RunRoundTrips(*driver, 512, n);
    if (!r) return r.error();
    return r->iterations == n ? Error() : Error::make("too few round trips");
  }
  // The node ended the session: the driver's stream ends.
  bool ended() {
    conn->setReadDeadline(Clock::now() + 20s);
    return !driver->waitEnd().is(ErrTimeout);
  }
  ~Import() {
    if (driver) driver->stop();
  }
};

class Sessions : public ::testing::Test {
 protected:
  Sessions() {
    writeText(state_, sim::UsbipdState(devices_).dump(2));
    if (Error e = host_.start("127.0.0.1:0")) throw std::runtime_error(e.text());
    backend::WinHostOptions o;
    o.tools.searchPath = fakeToolsDir();
    o.tools.env = {"FAKE_USBIPD_STATE=" + state_, "FAKE_USBIPD_LOG=" + usbipdLog_};
    o.usbipdAddr = host_.addr();
    o.services = std::make_shared<RunningServices>();
    share_ = std::make_unique<backend::WinHost>(o);
    alpha_ = std::make_unique<Node>("alpha", true, share_.get());
    pairNodes(*alpha_, bravo_);
    pairNodes(*alpha_, charlie_);
  }

  Node& alpha() { return *alpha_; }
  void setShares(std::vector<config::Share> shares) {
    ASSERT_FALSE(alpha().store().Update([&](config::Config& c) {
      c.shares = shares;
      return Error();
    }));
  }
  std::vector<wire::RemoteDevice> list(Node& who) {
    wire::Reply r;
    Error e = ask(alpha().addr(), who.id(), "list", &r);
    EXPECT_FALSE(e) << e.text();
    EXPECT_TRUE(r.OK);
    return r.Devices;
  }
  // Imports busid as who; the simulator refuses a device whose previous
  // import it has not finished yet (status 2), which the node passes on,
  // so that one is tried again.
  Result<Import> importAs(Node& who, const std::string& busid) {
    Result<Import> out = Error::make("not tried");
    waitUntil([&] {
      auto c = usbipTunnel(alpha().addr(), who.id());
      if (!c) {
        out = c.error();
        return true;
      }
      auto dev = sim::Import(**c, busid);
      if (!dev) {
        out = dev.error();
        return dev.error().text().find("status 2") == std::string::npos;
      }
      Import im;
      im.driver = std::make_unique<sim::Driver>(**c, dev->DevID());
      im.conn = std::move(*c);
      out = std::move(im);
      return true;
    });
    return out;
  }
  std::vector<std::string> usbipdCalls() {
    std::vector<std::string> out;
    std::istringstream in(readText(usbipdLog_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir dir_;
  std::string state_ = dir_.file("state.json");
  std::string usbipdLog_ = dir_.file("usbipd.log");
  std::vector<sim::VirtualDevice> devices_ = {
      *sim::ParseDeviceSpec("1-1,vid=0403,pid=6001,serial=A50285BI,product=FT232R USB UART"),
      *sim::ParseDeviceSpec("1-2,vid=046d,pid=c52b")};
  sim::Host host_{devices_};
  std::unique_ptr<backend::WinHost> share_;
  std::unique_ptr<Node> alpha_;
  Node bravo_{"bravo"}, charlie_{"charlie"};
};

TEST_F(Sessions, ListShowsWhatIsSharedWithThePeer) {
  setShares(
      {{"0403:6001:A50285BI", {}}, {"1-1", {"bravo"}}, {"046d:c52b", {"charlie"}}, {"9-9", {}}});
  wire::RemoteDevice placeholder;
  placeholder.Key = "9-9";
  auto keysOf = [](const std::vector<wire::RemoteDevice>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.BusID + "|" + d.Key);
    return out;
  };
  // Two shares name 1-1 for bravo; 1-2 is allowed only to charlie; the
  // unplugged share is a placeholder that is not present.
  auto forBravo = list(bravo_);
  EXPECT_EQ(keysOf(forBravo),
            (std::vector<std::string>{"1-1|0403:6001:A50285BI", "1-1|0403:6001:A50285BI", "|9-9"}));
  ASSERT_EQ(forBravo.size(), 3u);
  EXPECT_EQ(forBravo[0].Product, "FT232R USB UART");
  EXPECT_TRUE(forBravo[0].Present);
  EXPECT_EQ(forBravo[2], placeholder);
  EXPECT_EQ(keysOf(list(charlie_)),
            (std::vector<std::string>{"1-1|0403:6001:A50285BI", "1-2|046d:c52b", "|9-9"}));

  // bravo may not import 1-2.
  auto refused = importAs(bravo_, "1-2");
  EXPECT_EQ(refused.error().text(), "import 1-2: refused with status 4");
  // Logged after the reply went out.
  EXPECT_TRUE(waitUntil([&] {
    return alpha().log().find("level=WARN msg=\"import refused\" peer=bravo busid=1-2 err=\"\"") !=
           std::string::npos;
  })) << alpha().log();

  auto im = importAs(bravo_, "1-1");
  ASSERT_TRUE(im.ok()) << im.error().text();
  ASSERT_FALSE(im->roundTrips());
  EXPECT_NE(
      alpha().log().find("level=INFO msg=\"export started\" peer=bravo busid=1-1 remote=127."),
      std::string::npos);
  auto sessions = alpha().d().Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].peer, "bravo");
  EXPECT_EQ(sessions[0].busid, "1-1");
  EXPECT_EQ(alpha().d().SessionPeer("1-1"), "bravo");
  EXPECT_EQ(alpha().d().SessionPeer("1-2"), "");

  forBravo = list(bravo_);
  ASSERT_EQ(forBravo.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(forBravo[i].InUse);
    EXPECT_EQ(forBravo[i].InUseBy, "you");
  }
  EXPECT_EQ(forBravo[2], placeholder) << "a device that is not present is never in use";
  auto forCharlie = list(charlie_);
  EXPECT_EQ(forCharlie[0].InUseBy, "another node");
  EXPECT_FALSE(forCharlie[1].InUse);
  EXPECT_EQ(forCharlie[2], placeholder);

  // The USB/IP device list has the present devices shared with the peer,
  // each once.
  auto c = usbipTunnel(alpha().addr(), bravo_.id());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto recs = sim::ListDevices(**c);
  ASSERT_TRUE(recs.ok()) << recs.error().text();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].BusID, "1-1");
}

TEST_F(Sessions, ReconnectAllowListAndUnshareEndSessions) {
  auto stored = alpha().d().Share("1-1", {});
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(*stored, "0403:6001:A50285BI");
  EXPECT_EQ(usbipdCalls(), std::vector<std::string>{"bind --busid 1-1"});

  auto first = importAs(bravo_, "1-1");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_FALSE(first->roundTrips());

  // bravo comes back while its old session still runs: the old one ends,
  // the new one carries data.
  auto second = importAs(bravo_, "1-1");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(first->ended());
  ASSERT_FALSE(second->roundTrips());
  EXPECT_NE(alpha().log().find("level=INFO msg=\"peer reconnected: replacing its previous "
                               "session\" peer=bravo busid=1-1"),
            std::string::npos)
      << alpha().log();
  ASSERT_TRUE(waitUntil([&] { return alpha().d().Sessions().size() == 1; }));
  EXPECT_TRUE(waitUntil([&] {
    return alpha().log().find("msg=\"export ended\" peer=bravo busid=1-1 after=") !=
           std::string::npos;
  }));

  // Only charlie may use the device now: bravo's session ends.
  ASSERT_TRUE(alpha().d().Share("1-1", {"charlie"}).ok());
  EXPECT_TRUE(second->ended());
  EXPECT_TRUE(waitUntil([&] { return alpha().d().Sessions().empty(); }));
  EXPECT_NE(alpha().log().find(
                "level=INFO msg=\"ending session no longer allowed\" peer=bravo busid=1-1"),
            std::string::npos);

  // Unshare while charlie uses the device: the session ends and the device
  // is given back before Unshare returns.
  auto third = importAs(charlie_, "1-1");
  ASSERT_TRUE(third.ok()) << third.error().text();
  ASSERT_FALSE(third->roundTrips());
  ASSERT_FALSE(alpha().d().Unshare("0403:6001"));
  EXPECT_EQ(usbipdCalls().back(), "unbind --busid 1-1");
  EXPECT_TRUE(third->ended());
  EXPECT_TRUE(waitUntil([&] { return alpha().d().Sessions().empty(); }));
}

TEST_F(Sessions, StopEndsExportsAndGivesDevicesBack) {
  ASSERT_TRUE(alpha().d().Share("1-2", {}).ok());
  auto im = importAs(charlie_, "1-2");
  ASSERT_TRUE(im.ok()) << im.error().text();
  ASSERT_FALSE(im->roundTrips());
  EXPECT_FALSE(alpha().stop());
  EXPECT_TRUE(im->ended());
  EXPECT_EQ(usbipdCalls(), (std::vector<std::string>{"bind --busid 1-2", "unbind --busid 1-2"}));
  EXPECT_TRUE(alpha().d().Sessions().empty());
  EXPECT_EQ(alpha().d().Share("1-1", {}).error().text(), "velcord is stopping");
}

// A device that stops being shared while a peer uses it is given back only
// once the session has ended.
TEST_F(Sessions, DeviceInUseStaysBoundUntilItsSessionEnds) {
  ASSERT_TRUE(alpha().d().Share("1-2", {}).ok());
  auto im = importAs(charlie_, "1-2");
  ASSERT_TRUE(im.ok()) << im.error().text();
  setShares({});
  std::map<std::string, std::string> lastErr;
  alpha().d().reconcile(lastErr);
  EXPECT_EQ(usbipdCalls(), std::vector<std::string>{"bind --busid 1-2"});
  ASSERT_FALSE(im->roundTrips()) << "the session goes on";

  im->driver->stop();
  // By this pass or the node's own reconcile task.
  EXPECT_TRUE(waitUntil([&] {
    alpha().d().reconcile(lastErr);
    return alpha().log().find("msg=\"released device that is not shared\" busid=1-2") !=
           std::string::npos;
  }));
  EXPECT_EQ(usbipdCalls().back(), "unbind --busid 1-2");
}

TEST_F(Sessions, UnexpectedUsbipCodeIsLoggedAndClosed) {
  auto c = usbipTunnel(alpha().addr(), bravo_.id());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_FALSE(usbip::WriteHeader(**c, 0x8004, 0));
  EXPECT_TRUE(ends(**c));
  EXPECT_TRUE(waitUntil([&] {
    return alpha().log().find("level=WARN msg=\"unexpected usbip op\" peer=bravo code=0x8004") !=
           std::string::npos;
  }));
}

// A peer may send its USB/IP request right behind the Hello, in the same
// write: the node reads the Hello through a buffer and must hand the rest
// on to the USB/IP stage.
TEST_F(Sessions, BytesRightAfterTheHelloReachTheUsbipStage) {
  auto s = wire::ClientTLS(bravo_.id(), "");
  auto c = wire::Dial(Context::background(), alpha().addr(), *s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::string both = R"({"v":1,"op":"usbip"})"
                     "\n";
  both += std::string("\x01\x11\x80\x04\x00\x00\x00\x00", 8);  // version, 0x8004, status
  ASSERT_FALSE((**c).writeAll(both));
  std::string line;
  ASSERT_FALSE(wire::ReadRawLine(**c, line));
  EXPECT_EQ(line, R"({"ok":true,"name":"alpha"})");
  EXPECT_TRUE(waitUntil([&] {
    return alpha().log().find("level=WARN msg=\"unexpected usbip op\" peer=bravo code=0x8004") !=
           std::string::npos;
  }));
  EXPECT_TRUE(ends(**c));
}

// The real 64 slots: each request holds its slot from the OK reply until
// its connection ends.
TEST_F(Sessions, SixtyFifthRequestFindsNoSessionSlot) {
  std::vector<std::unique_ptr<TlsConn>> held;
  for (int i = 0; i < daemon::kSessionSlots; ++i) {
    auto c = usbipTunnel(alpha().addr(), bravo_.id());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    held.push_back(std::move(*c));
  }
  auto refused = usbipTunnel(alpha().addr(), charlie_.id());
  EXPECT_EQ(refused.error().text(), "peer: too many sessions");
  // A list needs no slot.
  EXPECT_FALSE(ask(alpha().addr(), charlie_.id(), "list"));

  held.back()->close();
  held.pop_back();
  EXPECT_TRUE(waitUntil([&] {
    auto c = usbipTunnel(alpha().addr(), charlie_.id());
    if (!c) return false;
    held.push_back(std::move(*c));
    return true;
  }));
  for (auto& h : held) h->close();
}

TEST(PeerOps, NodeThatCannotShare) {
  Node a("alpha"), b("bravo");
  pairNodes(a, b);
  wire::Reply r;
  ASSERT_FALSE(ask(a.addr(), b.id(), "list", &r));
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_EQ(ask(a.addr(), b.id(), "usbip").text(),
            "peer: Sharing is not supported on this platform.");
  EXPECT_EQ(ask(a.addr(), b.id(), "bogus").text(), "peer: unknown op bogus");
}

}  // namespace
}  // namespace vc::testing
