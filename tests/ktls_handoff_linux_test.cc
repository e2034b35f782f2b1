// The kernel TLS hand-off offered by both Linux backends, as the node
// offers it around the Reply, over a real TLS tunnel with kernel
// stand-ins. Where the kernel has no tls module (ENOENT for TCP_ULP) both
// ends keep the pump and say so; where it has one, the stand-ins get the
// tunnel's own socket and the device works the same.
#include <gtest/gtest.h>

#include "base/file.h"

#include <filesystem>

#include "backend/handoff.h"
#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "base/buffered_conn.h"
#include "base/ktls.h"
#include "fake_sysfs.h"
#include "test_tls.h"
#include "test_util.h"
#include "wire/wire.h"

namespace vc::backend {
namespace {

using vc::testing::FakeSysfs;
using vc::testing::makeIdentity;
using vc::testing::SimKernel;
using vc::testing::TempDir;
using vc::testing::waitUntil;

TEST(KtlsHandOff, EachBackendSwitchesOrKeepsThePumpAndTheDeviceWorks) {
  TempDir d;
  sim::VirtualDevice vdev;
  vdev.busid = "2-1";
  vdev.vendor = 0x46f4;
  vdev.product = 0x0001;
  vdev.speed = sim::High;
  usbip::Device rec = vdev.record();
  FakeSysfs share(d.file("a"));
  share.addUsbipHost();
  share.addRootHub(2);
  share.addDevice({"2-1",
                   "",
                   {{"idVendor", "46f4"},
                    {"idProduct", "0001"},
                    {"speed", "480"},
                    {"busnum", std::to_string(rec.BusNum)},
                    {"devnum", std::to_string(rec.DevNum)},
                    {"usbip_status", "1"},
                    {"usbip_sockfd", ""}},
                   "usbip-host",
                   {{"1.0", {"ff", "00", "00"}}}});
  auto shareKernel = std::make_shared<SimKernel>(share.root(), vdev);
  LinuxHost host(share.root(), shareKernel);
  FakeSysfs attach(d.file("b"));
  attach.addVhci(1, 8);
  auto attachKernel = std::make_shared<SimKernel>(attach.root(), vdev);
  LinuxClient client(attach.root(), attachKernel);

  identity::Identity a = makeIdentity(d, "ida"), b = makeIdentity(d, "idb");
  auto serverTls = wire::ServerTLS(a);
  ASSERT_TRUE(serverTls.ok());
  auto ln = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Error offeredShare = Error::make("not offered"), exported = Error::make("export did not run");
  std::atomic<bool> exportDone{false};
  // -1 not yet, 0 kept in user space, 1 switched, 2 anything else.
  std::atomic<int> shareOffer{-1};
  Logger log = Logger::discard();
  Task server([&] {
    auto raw = (*ln)->accept();
    if (!raw) return;
    auto conn =
        wire::ServerConn(std::move(*raw), *serverTls, [](const std::string&) { return Error(); });
    if (conn->handshake(Context::background())) return;
    BufferedConn in(*conn);
    std::string line;
    if (in.readLine(line, 4096, Error::make("too long")) || conn->writeAll("reply\n")) return;
    offeredShare = offerKernelTls(&host, *conn, in, log);
    shareOffer = !offeredShare ? 1 : offeredShare.is(ktls::ErrKtlsUnavailable) ? 0 : 2;
    auto h = usbip::ReadHeader(*conn);
    if (!h || h->code != usbip::OpReqImport) return;
    auto busid = usbip::ReadReqImportBody(*conn);
    if (!busid) return;
    exported = host.Export(Context::background(), std::move(conn), *busid);
    exportDone = true;
  });

  auto settings = wire::ClientTLS(b, a.fp);
  ASSERT_TRUE(settings.ok());
  auto tunnel = wire::Dial(Context::background(), (*ln)->addr(), *settings);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  ASSERT_FALSE((*tunnel)->writeAll("hello\n"));
  char reply[6];
  ASSERT_FALSE((*tunnel)->readFull(reply, sizeof reply));
  Error offeredAttach = offerKernelTls(&client, **tunnel, log);
  // Either switched, or unavailable with the tunnel as it was; never the
  // half-switched state that drops the link.
  const bool kernel = !offeredAttach;
  if (!kernel) {
    EXPECT_TRUE(offeredAttach.is(ktls::ErrKtlsUnavailable)) << offeredAttach.text();
  }
  EXPECT_EQ((*tunnel)->handedOff(), kernel);

  auto att = client.Attach(Context::background(), std::move(*tunnel), "2-1");
  ASSERT_TRUE(att.ok()) << att.error().text();
  ASSERT_TRUE(waitUntil([&] { return shareOffer.load() >= 0; }));
  EXPECT_NE(shareOffer.load(), 2);
  EXPECT_EQ(attachmentInKernel(&client, (*att)->Where()), kernel);
  EXPECT_EQ(sessionInKernel(&host, "2-1"), shareOffer.load() == 1);
  {
    Conn* imported = attachKernel->imported();
    ASSERT_NE(imported, nullptr);
    sim::Driver drv(*imported, attachKernel->devid());
    auto rt = sim::RunRoundTrips(drv, 16384, 10);
    ASSERT_TRUE(rt.ok()) << rt.error().text();
    EXPECT_EQ(rt->iterations, 10);
    EXPECT_FALSE((*att)->Detach());
    EXPECT_FALSE((*att)->Err());
    EXPECT_TRUE(drv.waitEnd());
  }
  ASSERT_TRUE(waitUntil([&] { return exportDone.load(); }));
  EXPECT_FALSE(exported) << exported.text();
  if (shareOffer.load() == 0) {
    EXPECT_TRUE(offeredShare.is(ktls::ErrKtlsUnavailable)) << offeredShare.text();
  }
  EXPECT_FALSE(sessionInKernel(&host, "2-1"));
  (*ln)->close();
  server.join();
}

TEST(KtlsHandOff, NotOfferedWhileThePeersBytesWaitInTheLineReader) {
  auto tcp = tcpPair();
  ASSERT_TRUE(tcp.ok());
  auto cctx = TlsContext::make(vc::testing::nodeTlsConfig(false, "a"));
  auto sctx = TlsContext::make(vc::testing::nodeTlsConfig(true, "b"));
  ASSERT_TRUE(cctx.ok() && sctx.ok());
  TlsConn c(std::move(tcp->first), *cctx), s(std::move(tcp->second), *sctx);
  Error serr;
  Task t([&] { serr = s.handshake(Context::background()); });
  ASSERT_FALSE(c.handshake(Context::background()));
  t.join();
  ASSERT_FALSE(serr);
  ASSERT_FALSE(c.writeAll("hello\nimport"));
  BufferedConn in(s);
  std::string line;
  ASSERT_FALSE(in.readLine(line, 4096, Error::make("too long")));
  ASSERT_GT(in.buffered(), 0u);
  TempDir d;
  FakeSysfs share(d.file("a"));
  share.addUsbipHost();
  LinuxHost host(share.root(), std::make_shared<SysfsKernel>(share.root()));
  Logger log = Logger::discard();
  Error e = offerKernelTls(&host, s, in, log);
  EXPECT_TRUE(e.is(ktls::ErrKtlsUnavailable)) << e.text();
  EXPECT_FALSE(s.handedOff());
  char buf[6];
  ASSERT_FALSE(in.readFull(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 6), "import");
}

// In kernel TLS an export or attachment outlives the node; the next run
// gives back what it finds, and leaves alone what is not in use.
class RecordingKernel : public Kernel {
 public:
  Error exportSocket(const std::string&, int) override { return {}; }
  Error attach(int, int, uint32_t, uint32_t) override { return {}; }
  Error detach(int port) override {
    detached.push_back(port);
    return {};
  }
  std::vector<int> detached;
};

TEST(KtlsHandOff, StartUpGivesBackWhatAPreviousRunLeftToTheKernel) {
  TempDir d;
  FakeSysfs fs(d.file("s"));
  fs.addUsbipHost();
  fs.addRootHub(2);
  auto dev = [&](const std::string& busid, const std::string& driver, const std::string& status) {
    fs.addDevice({busid,
                  "",
                  {{"idVendor", "46f4"},
                   {"idProduct", "0001"},
                   {"usbip_status", status},
                   {"usbip_sockfd", ""}},
                  driver,
                  {{"1.0", {"08", "06", "50"}}}});
  };
  dev("2-1", "usbip-host", "2");  // exported by this node to a peer
  dev("2-2", "usbip-host", "1");  // shared, idle
  dev("2-3", "usb-storage", "");
  dev("2-4", "usbip-host", "2");  // exported by hand with the usbip tool
  fs.addVhci(1, 4, {1, 6, 7});    // 7: attached by hand
  // What a previous run recorded: 2-2 and port 3 ended since, "x" is no
  // bus id.
  const std::string exports = d.file("kernel-exports"), ports = d.file("kernel-ports");
  ASSERT_FALSE(writeFileAtomic(exports, "2-1\n2-2\nx\n", 0600));
  ASSERT_FALSE(writeFileAtomic(ports, "1\n3\n6\n", 0600));
  auto kernel = std::make_shared<RecordingKernel>();
  LinuxHost host(fs.root(), kernel);
  EXPECT_EQ(host.GiveBackExports(), 0);  // nothing recorded: nothing touched
  host.keepHandoffs(exports);
  EXPECT_EQ(host.GiveBackExports(), 1);
  EXPECT_EQ(fs.read("bus/usb/devices/2-1/usbip_sockfd"), "-1");
  for (const char* other : {"2-2", "2-3", "2-4"})
    EXPECT_NE(fs.read(std::string("bus/usb/devices/") + other + "/usbip_sockfd"), "-1") << other;
  LinuxClient client(fs.root(), kernel);
  EXPECT_EQ(client.GiveBackPorts(), 0);
  client.keepHandoffs(ports);
  EXPECT_EQ(client.GiveBackPorts(), 2);
  EXPECT_EQ(kernel->detached, (std::vector<int>{1, 6}));
  // Given back or gone, the entries are forgotten: a second start-up
  // touches nothing.
  for (const auto& f : {exports, ports}) {
    auto text = readFile(f);
    ASSERT_TRUE(text.ok()) << f;
    EXPECT_EQ(*text, "") << f;
  }
  LinuxHost again(fs.root(), kernel);
  again.keepHandoffs(exports);
  EXPECT_EQ(again.GiveBackExports(), 0);
}

}  // namespace
}  // namespace vc::backend
