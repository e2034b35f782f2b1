// The tool-driven backends against the fake usbipd.exe and usbip.exe, the
// USB/IP simulator's host and a real loopback TLS tunnel.
#include "backend/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "backend/winparse.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "fake_backends.h"
#include "fake_tools.h"
#include "identity/identity.h"
#include "sim.h"
#include "sock_test_util.h"
#include "test_tls.h"
#include "test_util.h"

namespace vc::backend {
namespace {

using namespace std::chrono_literals;
using vc::testing::fakeToolsDir;
using vc::testing::readText;
using vc::testing::TempDir;
using vc::testing::waitUntil;
using vc::testing::writeText;

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One device with a serial number and one without. Tests rely on the order: 1-1 is the first
// entry, 1-2 the second.
std::vector<sim::VirtualDevice> simDevices() {
  return {*sim::ParseDeviceSpec("1-1,vid=0403,pid=6001,serial=A50285BI,product=FT232R USB UART"),
          *sim::ParseDeviceSpec("1-2,vid=046d,pid=c52b")};
}

// An address where nothing listens.
std::string deadAddr() {
  // The listener is destroyed on return, which frees its port again.
  auto l = listenTcp("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  return (*l)->addr();
}

// True when c has been closed by its far end (reads end).
bool readsEnd(Conn& c) {
  // Data still arriving is thrown away. Any error but the timeout counts as the end, so a reset
  // passes as well as an orderly close.
  c.setReadDeadline(Clock::now() + 20s);
  char b[64];
  for (;;) {
    IoResult r = c.read(b, sizeof b);
    if (r.err) return !r.err.is(ErrTimeout);
  }
}

// Joins the two halves of a fake usbipd-win: the fake usbipd.exe, which works on a state file and
// writes a log, and the simulator's host, which stands in for its USB/IP server. Members are
// initialized in order, so dir_ comes before the paths made from it.
class UsbipdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    writeState({});
    // An Error converts to true when something failed, so ASSERT_FALSE and EXPECT_FALSE on one
    // mean success, here and in the tests below.
    ASSERT_FALSE(host_.start("127.0.0.1:0"));
  }
  // Replaces the whole state: devices whose bus id is in bound are written as shared already, the
  // others as not shared.
  void writeState(const std::set<std::string>& bound) {
    writeText(state_, sim::UsbipdState(simDevices(), bound).dump(2));
  }
  WinHostOptions hostOptions(std::vector<std::string> extraEnv = {}) {
    // The server address is read from the running host, so options can be made only after SetUp
    // has started it.
    WinHostOptions o;
    o.tools.searchPath = fakeToolsDir();
    o.tools.env = {"FAKE_USBIPD_STATE=" + state_, "FAKE_USBIPD_LOG=" + usbipdLog_};
    o.tools.env.insert(o.tools.env.end(), extraEnv.begin(), extraEnv.end());
    o.usbipdAddr = host_.addr();
    o.services = std::make_shared<vc::testing::RunningServices>();
    return o;
  }
  // The commands run so far, one entry each. Runs of "state" do not show up here, so tests can
  // compare the whole list although Devices, Prepare and Release list devices in between.
  std::vector<std::string> usbipdCalls() { return lines(usbipdLog_); }

  TempDir dir_;
  std::string state_ = dir_.file("state.json");
  std::string usbipdLog_ = dir_.file("usbipd.log");
  sim::Host host_{simDevices()};
};

using ShareBackend = UsbipdFixture;

// Follows one device through its life: listed with an empty Driver, shared after Prepare, and not
// shared again after Release.
TEST_F(ShareBackend, ListsPreparesAndReleases) {
  WinHost h(hostOptions());
  auto devs = h.Devices();
  ASSERT_TRUE(devs.ok()) << devs.error().text();
  ASSERT_EQ(devs->size(), 2u);
  // The key is vendor, product and serial number joined by colons; the second device has no serial
  // and its key ends after the product.
  EXPECT_EQ((*devs)[0].Remote.Key, "0403:6001:A50285BI");
  EXPECT_EQ((*devs)[0].Remote.Product, "FT232R USB UART");
  EXPECT_EQ((*devs)[1].Remote.Key, "046d:c52b");
  EXPECT_EQ((*devs)[0].Driver, "");

  ASSERT_FALSE(h.Prepare("1-1"));
  EXPECT_EQ(usbipdCalls(), std::vector<std::string>{"bind --busid 1-1"});
  // Prepare learned this GUID itself, from the listing it makes after the bind; no Devices call
  // came in between.
  std::string guid = h.recordedGUID("1-1");
  EXPECT_TRUE(ValidGUID(guid)) << guid;
  devs = h.Devices();
  ASSERT_TRUE(devs.ok());
  EXPECT_EQ((*devs)[0].Driver, "shared");

  ASSERT_FALSE(h.Release("1-1"));
  EXPECT_EQ(usbipdCalls().back(), "unbind --busid 1-1");
  // A successful release forgets the GUID. Kept, it would make a later Release of this bus id run
  // a command for a device already given back.
  EXPECT_EQ(h.recordedGUID("1-1"), "");
  EXPECT_EQ((*h.Devices())[0].Driver, "");
  ASSERT_NE(h.releaseOnStop(), nullptr);
  EXPECT_TRUE(h.releaseOnStop()->releaseOnStop());
}

// A bound device that is unplugged has no bus id in the listing; it is
// given back by the GUID learned while it was plugged in.
TEST_F(ShareBackend, ReleasesAnUnpluggedDeviceByItsGuid) {
  // The device is bound before WinHost exists, so the listing alone has to teach it the GUID;
  // Prepare is never called.
  writeState({"1-2"});
  WinHost h(hostOptions());
  ASSERT_TRUE(h.Devices().ok());
  std::string guid = h.recordedGUID("1-2");
  ASSERT_TRUE(ValidGUID(guid)) << guid;

  auto doc = nlohmann::json::parse(readText(state_));
  // Index 1 is device 1-2. A null bus id is how the state shows a bound device that is not plugged
  // in.
  doc["Devices"][1]["BusId"] = nullptr;
  writeText(state_, doc.dump());
  auto devs = h.Devices();
  ASSERT_TRUE(devs.ok());
  // The unplugged device is gone from the list, while the GUID recorded earlier survives the
  // second listing.
  EXPECT_EQ(devs->size(), 1u);
  EXPECT_EQ(h.recordedGUID("1-2"), guid);

  ASSERT_FALSE(h.Release("1-2"));
  EXPECT_EQ(usbipdCalls(), std::vector<std::string>{"unbind --guid " + guid});
  EXPECT_EQ(h.recordedGUID("1-2"), "");
  // Nothing left to give back: success without a command.
  EXPECT_FALSE(h.Release("1-2"));
  EXPECT_FALSE(h.Release("9-9"));
  EXPECT_EQ(usbipdCalls().size(), 1u);
}

// Each case builds its own WinHost, runs one operation and compares the whole error text. The
// state file and the log are shared by all cases, so the checks after the loop cover everything
// the table did.
TEST_F(ShareBackend, Failures) {
  TempDir empty;
  writeState({"1-2"});
  struct Case {
    const char* name;
    std::string searchPath;
    std::string fail;  // FAKE_USBIPD_FAIL
    std::function<Error(WinHost&)> op;
    std::string want;
  };
  // The listing cases need just the error, so the device list is dropped here.
  auto devices = [](WinHost& h) { return h.Devices().error(); };
  const Case cases[] = {
      {"invalid busid to prepare", fakeToolsDir(), "",
       [](WinHost& h) { return h.Prepare("1-2-3"); }, "invalid busid \"1-2-3\""},
      {"invalid busid to release", fakeToolsDir(), "", [](WinHost& h) { return h.Release("abc"); },
       "invalid busid \"abc\""},
      {"no usbipd.exe: list", empty.path(), "", devices, "usbipd.exe not found"},
      {"no usbipd.exe: prepare", empty.path(), "", [](WinHost& h) { return h.Prepare("1-1"); },
       "usbipd.exe not found"},
      {"no usbipd.exe: release", empty.path(), "", [](WinHost& h) { return h.Release("1-1"); },
       "usbipd.exe not found"},
      {"list fails", fakeToolsDir(), "state", devices,
       "usbipd.exe state: exit status 1: usbipd: error: simulated failure of state"},
      {"bind fails", fakeToolsDir(), "bind", [](WinHost& h) { return h.Prepare("1-1"); },
       "usbipd.exe bind --busid 1-1: exit status 1: usbipd: error: simulated failure of bind"},
      {"unbind fails", fakeToolsDir(), "unbind", [](WinHost& h) { return h.Release("1-2"); },
       "usbipd.exe unbind --busid 1-2: exit status 1: usbipd: error: simulated failure of unbind"},
      {"list is not json", fakeToolsDir(), "state-garbage", devices,
       "usbipd state: json: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinHostOptions o = hostOptions({"FAKE_USBIPD_FAIL=" + c.fail});
    // Set after hostOptions, which points the search at the fake tools; the cases without
    // usbipd.exe search an empty directory instead.
    o.tools.searchPath = c.searchPath;
    WinHost h(o);
    EXPECT_EQ(c.op(h).text(), c.want);
  }
  // Invalid bus ids ran nothing, and the failed unbind changed nothing.
  EXPECT_EQ(usbipdCalls(), (std::vector<std::string>{"bind --busid 1-1", "unbind --busid 1-2"}));
  // The opening quote after the colon matters: it matches a GUID in text form and not a null, so
  // device 1-2 is still bound.
  EXPECT_NE(readText(state_).find("\"PersistedGuid\": \""), std::string::npos);
}

// Counts the questions it is asked, which lets the test tell a cached answer from a fresh one.
class FakeServices : public ServiceManager {
 public:
  bool running(const std::string& name) override {
    EXPECT_EQ(name, "usbipd");
    calls++;
    return up;
  }
  std::atomic<bool> up{false};
  std::atomic<int> calls{0};
};

TEST_F(ShareBackend, MissingTextsAndServiceCache) {
  TempDir empty;
  WinHostOptions none = hostOptions();
  none.tools.searchPath = empty.path();
  EXPECT_EQ(WinHost(none).Missing(), kUsbipdMissingText);
  EXPECT_EQ(WinHost(hostOptions()).Missing(), "");

  auto svc = std::make_shared<FakeServices>();
  TimePoint now = Clock::now();
  WinHostOptions o = hostOptions();
  o.services = svc;
  // The clock is a local variable captured by reference, so the test moves time by adding to it
  // and never sleeps.
  o.now = [&now] { return now; };
  WinHost h(o);
  EXPECT_EQ(h.Missing(), kUsbipdStoppedText);
  EXPECT_EQ(svc->calls, 1);
  svc->up = true;
  // 4900 ms is still under the 5 seconds, so the old answer stands though the service is up by
  // now. The next 100 ms make it exactly 5 s, which no longer counts as fresh, and the service is
  // asked a second time.
  now += 4900ms;
  EXPECT_EQ(h.Missing(), kUsbipdStoppedText);  // still the cached answer
  EXPECT_EQ(svc->calls, 1);
  now += 100ms;
  EXPECT_EQ(h.Missing(), "");
  EXPECT_EQ(svc->calls, 2);
}

// Runs Export in a task, as it blocks for the whole session, and plays the peer from the test's
// own thread.
TEST_F(ShareBackend, ExportCarriesTransfersUntilCancelled) {
  WinHost h(hostOptions());
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  auto& [tunnel, peer] = *pair;
  Context ctx = Context::background().child();
  Error exportErr;
  // The connection goes in as a bare pointer and is wrapped again inside the task, so Export owns
  // and closes it.
  Task exporter([&, c = tunnel.release()] { exportErr = h.Export(ctx, ConnPtr(c), "1-1"); });

  // The peer already sent its import request; what comes back is the host's reply.
  auto hdr = usbip::ReadHeader(*peer);
  ASSERT_TRUE(hdr.ok()) << hdr.error().text();
  EXPECT_EQ(hdr->code, usbip::OpRepImport);
  EXPECT_EQ(hdr->status, 0u);
  uint8_t rec[usbip::kDeviceSize];
  // The device record follows the header in the same stream. It has to be read in full before the
  // driver takes over, or the driver would take its bytes for a transfer's reply.
  ASSERT_FALSE(peer->readFull(rec, sizeof rec));
  usbip::Device dev = usbip::UnmarshalDevice(rec);
  EXPECT_EQ(dev.BusID, "1-1");
  {
    sim::Driver d(*peer, dev.DevID());
    auto rt = sim::RunRoundTrips(d, 1000, 20);
    ASSERT_TRUE(rt.ok()) << rt.error().text();
    EXPECT_EQ(rt->iterations, 20);

    // Cancelled while the driver is still connected: the join shows that Export returns although
    // neither end closed the session.
    ctx.cancel();
    exporter.join();
    // Cancelling closed the tunnel: the driver's stream ends.
    peer->setReadDeadline(Clock::now() + 20s);
    EXPECT_FALSE(d.waitEnd().is(ErrTimeout));
  }
}

// Export can run on the test's own thread here: without a server it writes a short reply, closes
// and returns. The peer reads both from the socket afterwards.
TEST_F(ShareBackend, ExportWithoutUsbipdAnswersStatus5) {
  WinHostOptions o = hostOptions();
  o.usbipdAddr = deadAddr();
  WinHost h(o);
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  Error e = h.Export(Context::background(), std::move(pair->first), "1-1");
  // The address appears twice, once from Export's own message and once from the failed dial. The
  // reason after it is not compared.
  EXPECT_EQ(
      e.text().rfind(
          "usbipd-win not reachable on " + o.usbipdAddr + ": dial tcp " + o.usbipdAddr + ": ", 0),
      0u)
      << e.text();
  auto hdr = usbip::ReadHeader(*pair->second);
  ASSERT_TRUE(hdr.ok());
  EXPECT_EQ(hdr->code, usbip::OpRepImport);
  EXPECT_EQ(hdr->status, usbip::StatusError);
  EXPECT_TRUE(readsEnd(*pair->second));
}

// Wrapped in SharingOff, the backend refuses to list, prepare and export with one and the same
// text but still passes Release on, so a device bound earlier can be returned.
TEST_F(ShareBackend, SharingOffStillGivesDevicesBack) {
  writeState({"1-2"});
  auto h = SharingOff(std::make_unique<WinHost>(hostOptions()));
  EXPECT_EQ(h->Devices().error().text(), kSharingOffText);
  EXPECT_EQ(h->Prepare("1-1").text(), kSharingOffText);
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(h->Export(Context::background(), std::move(pair->first), "1-1").text(),
            kSharingOffText);
  // A refused export still takes the connection and closes it, so the peer is not left waiting.
  EXPECT_TRUE(readsEnd(*pair->second));
  ASSERT_NE(h->availability(), nullptr);
  EXPECT_EQ(h->availability()->Missing(), kSharingOffText);
  // Unlike the bare WinHost, which returns an object here.
  EXPECT_EQ(h->releaseOnStop(), nullptr);

  EXPECT_FALSE(h->Release("1-2"));
  EXPECT_EQ(usbipdCalls(), std::vector<std::string>{"unbind --busid 1-2"});
}

// ---- attach backend ----

// A mutually authenticated TLS tunnel over loopback TCP.
std::pair<ConnPtr, ConnPtr> tlsTunnel() {
  auto p = tcpPair();
  EXPECT_TRUE(p.ok());
  auto cctx = TlsContext::make(vc::testing::nodeTlsConfig(false, "cli"));
  auto sctx = TlsContext::make(vc::testing::nodeTlsConfig(true, "srv"));
  EXPECT_TRUE(cctx.ok() && sctx.ok());
  auto client = std::make_unique<TlsConn>(std::move(p->first), *cctx);
  auto server = std::make_unique<TlsConn>(std::move(p->second), *sctx);
  Error serr;
  // Each side of a handshake waits for the other, so one of them needs a task of its own. serr is
  // read after the join.
  Task s([&] { serr = server->handshake(Context::background()); });
  Error cerr = client->handshake(Context::background());
  s.join();
  EXPECT_FALSE(cerr) << cerr.text();
  EXPECT_FALSE(serr) << serr.text();
  return {std::move(client), std::move(server)};
}

// The sharing node's end of the tunnel: reads the import request as the
// peer operations do, then exports.
class SharePeer {
 public:
  SharePeer(WinHost& host, ConnPtr conn) : conn_(std::move(conn)) {
    task_ = Task([this, &host] {
      // The request is consumed here because Export writes a request of its own to usbipd; left in
      // the stream, it would reach the host a second time.
      auto hdr = usbip::ReadHeader(*conn_);
      if (!hdr || hdr->code != usbip::OpReqImport) return;
      auto busid = usbip::ReadReqImportBody(*conn_);
      if (!busid) return;
      host.Export(ctx_, std::move(conn_), *busid);
      // Set when Export has returned. If the request could not be read, it stays false, and a test
      // waiting for ended() fails.
      ended_ = true;
    });
  }
  ~SharePeer() { stop(); }
  void stop() {
    // Cancelling comes first: it ends a running Export, which the join would otherwise wait for.
    ctx_.cancel();
    task_.join();
  }
  bool ended() const { return ended_; }

 private:
  Context ctx_ = Context::background().child();
  ConnPtr conn_;
  std::atomic<bool> ended_{false};
  Task task_;
};

// Adds the attaching side to the sharing one, so a test can run the whole way in one process: fake
// usbip.exe, relay, tunnel, Export and simulated host.
class AttachBackend : public UsbipdFixture {
 protected:
  WinClientOptions clientOptions(std::vector<std::string> extraEnv = {}) {
    WinClientOptions o;
    o.tools.searchPath = fakeToolsDir();
    o.tools.env = {"FAKE_USBIP_STATE_DIR=" + dir_.path(), "FAKE_USBIP_LOG=" + usbipLog_};
    o.tools.env.insert(o.tools.env.end(), extraEnv.begin(), extraEnv.end());
    return o;
  }
  // Attaches are found by "--tcp-port", which stands before the subcommand on their command line,
  // and detaches by "detach".
  std::vector<std::string> usbipCalls(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines(usbipLog_))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void SetUp() override {
    UsbipdFixture::SetUp();
    // Built after the base SetUp, because hostOptions needs the address of the started host.
    shareHost_.emplace(hostOptions());
  }
  std::string usbipLog_ = dir_.file("usbip.log");
  std::optional<WinHost> shareHost_;
  WinHost& share() { return *shareHost_; }
};

TEST_F(AttachBackend, TransfersFlowAndDetachRunsOnce) {
  // The workload makes the fake driver do 200 round trips of 4096 bytes, the figures checked
  // below.
  WinClient client(clientOptions({"FAKE_USBIP_WORKLOAD=roundtrip:4096:200"}));
  EXPECT_EQ(client.Missing(), "");
  auto [mine, theirs] = tlsTunnel();
  SharePeer peer(share(), std::move(theirs));
  Context ctx = Context::background().child();
  auto att = client.Attach(ctx, std::move(mine), "1-1");
  ASSERT_TRUE(att.ok()) << att.error().text();
  EXPECT_EQ((*att)->Where(), "usbip-win2 port 1");
  auto attaches = usbipCalls("--tcp-port");
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_NE(attaches[0].find(" attach -r 127.0.0.1 -b 1-1 --once --terse"), std::string::npos);

  // The driver's round trips went through relay, TLS tunnel, export and host.
  std::string figures = dir_.file("port-1.json");
  // The figures are written while the attachment is live, so the test waits for the file to have
  // content before parsing it.
  ASSERT_TRUE(waitUntil([&] { return !readText(figures).empty(); }, 60s));
  auto fig = nlohmann::json::parse(readText(figures));
  ASSERT_FALSE(fig.contains("error")) << fig.dump();
  EXPECT_EQ(fig["iterations"], 200);
  EXPECT_EQ(fig["size"], 4096);
  // The attaching's token bounds only the attaching.
  ctx.cancel();
  // Done has its own context and not a child of ctx, so cancelling ctx now must not end the
  // attachment.
  EXPECT_FALSE((*att)->Done().done());

  EXPECT_FALSE((*att)->Detach());
  EXPECT_TRUE((*att)->Done().done());
  EXPECT_FALSE((*att)->Err()) << (*att)->Err().text();
  // The second call returns the stored result of the first; the log below shows that the command
  // ran once.
  EXPECT_FALSE((*att)->Detach());
  EXPECT_EQ(usbipCalls("detach"), std::vector<std::string>{"detach -p 1"});
  ASSERT_TRUE(waitUntil([&] { return peer.ended(); }));
}

// Nobody calls Detach here, so Err has to give a reason in both cases: "connection closed" when
// the pump ended without an error, the pump's own error otherwise.
TEST_F(AttachBackend, TunnelEndedByThePeerEndsTheAttachment) {
  struct Case {
    const char* name;
    // Ends the tunnel from the share side; raw is the socket beneath its
    // TLS, open while the share side exports.
    std::function<void(sim::Host&, NativeSocket raw)> end;
    std::string want;
  };
  const Case cases[] = {
      // The host ends the session: the share side closes the tunnel in order.
      {"clean", [](sim::Host& h, NativeSocket) { h.stop(); }, "connection closed"},
      // Bytes that are no TLS record: the tunnel fails.
      {"broken",
       [](sim::Host&, NativeSocket raw) {
         const std::string junk(64, '\x17');
         ASSERT_EQ(::send(raw, junk.data(), static_cast<int>(junk.size()), 0), 64);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each case, since the clean case stops it.
    sim::Host host(simDevices());
    ASSERT_FALSE(host.start("127.0.0.1:0"));
    WinHostOptions ho = hostOptions();
    ho.usbipdAddr = host.addr();
    WinHost share(ho);
    WinClient client(clientOptions());
    auto [mine, theirs] = tlsTunnel();
    // Taken before the tunnel moves into SharePeer, after which theirs is empty.
    NativeSocket raw = static_cast<TlsConn&>(*theirs).transport().fd();
    ASSERT_NE(raw, kNoSocket);
    SharePeer peer(share, std::move(theirs));
    Context ctx = Context::background().child();
    auto att = client.Attach(ctx, std::move(mine), "1-1");
    ASSERT_TRUE(att.ok()) << att.error().text();
    c.end(host, raw);
    ASSERT_TRUE((*att)->Done().waitFor(30s));
    Error err = (*att)->Err();
    if (!c.want.empty()) {
      EXPECT_EQ(err.text(), c.want);
    } else {
      EXPECT_TRUE(err) << "the pump's error";
      // The exact text of a broken tunnel is left open; it just must not pass for an orderly end.
      EXPECT_NE(err.text(), "connection closed");
    }
    // An attachment that ends by itself runs no detach command.
    EXPECT_TRUE(usbipCalls("detach").empty());
  }
}

// Covers the ways Attach can fail, in the order it meets them: no program, no connection in time,
// a command that ends before the driver connects, and a command that connects but then fails or
// names no port.
TEST_F(AttachBackend, Failures) {
  TempDir empty;
  struct Case {
    const char* name;
    std::string searchPath;
    std::string fail;  // FAKE_USBIP_FAIL
    // Set for the cases in which the driver does connect.
    bool withPeer;     // the tunnel leads to a sharing node
    // The error is compared at both ends because the relay's port, chosen anew each time, stands
    // in the middle.
    std::string wantPrefix, wantSuffix;
  };
  const Case cases[] = {
      {"usbip.exe not found", empty.path(), "", false, "usbip.exe not found", ""},
      {"driver does not connect", fakeToolsDir(), "attach-hang", false,
       "usbip-win2 driver did not connect: accept tcp 127.0.0.1:", ": i/o timeout"},
      {"command fails before connecting", fakeToolsDir(), "attach", false, "usbip.exe --tcp-port ",
       " attach -r 127.0.0.1 -b 1-1 --once --terse: exit status 1: usbip: error: simulated "
       "failure of attach"},
      {"command ends without connecting", fakeToolsDir(), "attach-quiet", false,
       "usbip attach returned without connecting: attached", ""},
      {"command fails after connecting", fakeToolsDir(), "attach-after-connect", true,
       "usbip.exe --tcp-port ",
       ": exit status 1: usbip: error: simulated failure of attach after connecting"},
      {"no port number", fakeToolsDir(), "attach-no-port", true,
       "usbip attach: could not read the port number from \"device attached\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinClientOptions o = clientOptions({"FAKE_USBIP_FAIL=" + c.fail});
    o.tools.searchPath = c.searchPath;
    // Only the case that waits for the limit gets a short one; the others
    // must not race it on a loaded machine.
    o.connectLimit = c.fail == "attach-hang" ? 500ms : 60s;
    WinClient client(o);
    auto [mine, theirs] = tlsTunnel();
    std::optional<SharePeer> peer;
    // Noted before the possible move. It is used later just in the cases without a peer, where
    // theirs still owns the connection.
    Conn* farEnd = theirs.get();
    if (c.withPeer) peer.emplace(share(), std::move(theirs));
    auto att = client.Attach(Context::background(), std::move(mine), "1-1");
    ASSERT_FALSE(att.ok());
    const std::string& text = att.error().text();
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << text;
    EXPECT_TRUE(text.size() >= c.wantSuffix.size() &&
                text.compare(text.size() - c.wantSuffix.size(), std::string::npos, c.wantSuffix) ==
                    0)
        << text;
    // The tunnel was closed: the far end sees it end.
    if (peer) {
      // With a peer the far end belongs to Export, so the end of the tunnel shows by Export
      // returning.
      EXPECT_TRUE(waitUntil([&] { return peer->ended(); }));
    } else {
      EXPECT_TRUE(readsEnd(*farEnd));
    }
  }
  EXPECT_EQ(WinClient(WinClientOptions{{empty.path(), {}}}).Missing(), kUsbipMissingText);
}

// An attach command that succeeds but prints on and on: the error quotes
// the end of what it printed, not all of it, whether or not the driver
// connected first.
TEST_F(AttachBackend, ChattyCommandIsQuotedByItsEndOnly) {
  struct Case {
    std::string fail, wantPrefix;
  } cases[] = {
      {"attach-flood", "usbip attach returned without connecting: ..."},
      {"attach-flood-after-connect", "usbip attach: could not read the port number from \"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    WinClient client(clientOptions({"FAKE_USBIP_FAIL=" + c.fail}));
    auto [mine, theirs] = tlsTunnel();
    auto att = client.Attach(Context::background(), std::move(mine), "1-1");
    ASSERT_FALSE(att.ok());
    const std::string& text = att.error().text();
    // The bound is generous; together with the leading "..." and the closing words it shows that
    // the start was cut and the end kept.
    EXPECT_LT(text.size(), 4096u);
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("xxx the end"), std::string::npos) << text.substr(text.size() - 200);
    EXPECT_TRUE(readsEnd(*theirs));
  }
}

// One attach at a time, but one waiting for its turn behind an attach
// command that hangs can be stopped: a detach must not wait a minute.
TEST_F(AttachBackend, WaitForTheTurnEndsWithItsToken) {
  // In this mode the command neither connects nor ends by itself, so the first attach keeps the
  // turn until it is cancelled.
  WinClient client(clientOptions({"FAKE_USBIP_FAIL=attach-hang"}));
  Context first = Context::background().child(), second = Context::background().child();
  auto t1 = tlsTunnel(), t2 = tlsTunnel();
  ConnPtr mine1 = std::move(t1.first), mine2 = std::move(t2.first);
  ConnPtr theirs2 = std::move(t2.second);
  std::optional<Result<std::unique_ptr<Attached>>> r1, r2;
  Task a([&] { r1.emplace(client.Attach(first, std::move(mine1), "1-1")); });
  struct Stop {
    Context& c;
    // Destroyed before task a, which was declared earlier, so the hanging attach is cancelled
    // before its task goes away.
    ~Stop() { c.cancel(); }
  } stopFirst{first};  // also when an assertion ends the test early
  // The logged command proves that the first attach holds the turn; before that, the second might
  // have got it.
  ASSERT_TRUE(waitUntil([&] { return usbipCalls("--tcp-port").size() == 1; }));
  std::atomic<bool> done2{false};
  Task b([&] {
    r2.emplace(client.Attach(second, std::move(mine2), "1-2"));
    done2 = true;
  });
  // It does not matter whether the second attach is waiting already: beginAttach refuses an ended
  // context in both cases.
  second.cancel();
  // The first attach has not been cancelled at this point, so the second can have returned because
  // of its own token and not because the turn came free.
  EXPECT_TRUE(waitUntil([&] { return done2.load(); }));
  b.join();
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->ok());
  EXPECT_TRUE(readsEnd(*theirs2));
  // The hanging command ends with its own token.
  first.cancel();
  a.join();
  ASSERT_TRUE(r1);
  EXPECT_FALSE(r1->ok());
}

TEST_F(AttachBackend, FailedDetachStillEndsTheAttachment) {
  // Only detach heeds this failure.
  WinClient client(clientOptions({"FAKE_USBIP_FAIL=detach"}));
  auto [mine, theirs] = tlsTunnel();
  SharePeer peer(share(), std::move(theirs));
  auto att = client.Attach(Context::background(), std::move(mine), "1-1");
  ASSERT_TRUE(att.ok()) << att.error().text();
  // The caller learns that the command failed, yet the connections are closed all the same and
  // Done has fired.
  EXPECT_EQ((*att)->Detach().text(),
            "usbip.exe detach -p 1: exit status 1: usbip: error: simulated failure of detach");
  EXPECT_TRUE((*att)->Done().done());
  // Detach marks the attachment as detached before it runs the command, so the end counts as
  // wanted even though the command failed.
  EXPECT_FALSE((*att)->Err());
  ASSERT_TRUE(waitUntil([&] { return peer.ended(); }));
}

// The driver connects and the command ends at nearly the same moment; the
// connection must win however the two are scheduled.
TEST_F(AttachBackend, CommandEndingRightAfterTheDriverConnects) {
  WinClient client(clientOptions({"FAKE_USBIP_FAIL=attach-connect-and-exit"}));
  // Repeated to meet different schedules. If Attach closed the listener as soon as the command
  // ended, a connection still in the queue would be lost and a round could fail with "returned
  // without connecting".
  for (int i = 0; i < 10; i++) {
    // Plain TCP is enough, as nothing answers at the far end; pair keeps that end open, so it is
    // not what ends the attachment.
    auto pair = tcpPair();
    ASSERT_TRUE(pair.ok());
    auto att = client.Attach(Context::background(), std::move(pair->first), "1-1");
    ASSERT_TRUE(att.ok()) << att.error().text();
    // The port comes from what the command printed, so its output was still read after it had
    // exited.
    EXPECT_EQ((*att)->Where(), "usbip-win2 port 3");
    // The command's exit closed its connection: the attachment ends by itself.
    ASSERT_TRUE((*att)->Done().waitFor(30s));
    EXPECT_EQ((*att)->Err().text(), "connection closed");
  }
}

}  // namespace
}  // namespace vc::backend
