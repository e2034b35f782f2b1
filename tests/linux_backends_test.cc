// The Linux share and attach backends joined by a real TLS tunnel, with
// kernel stand-ins that give the sockets to the USB/IP simulator: the
// simulated device behind usbip-host, a driver behind vhci-hcd.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "fake_sysfs.h"
#include "identity/identity.h"
#include "test_tls.h"
#include "test_util.h"
#include "wire/wire.h"

namespace vc::backend {
namespace {

using namespace std::chrono_literals;
using vc::testing::FakeSysfs;
using vc::testing::makeIdentity;
using vc::testing::SimKernel;
using vc::testing::TempDir;
using vc::testing::waitUntil;

TEST(LinuxBackends, AttachThroughTlsFromTheShareBackend) {
  TempDir d;
  std::filesystem::create_directories(d.file("a"));
  std::filesystem::create_directories(d.file("b"));
  sim::VirtualDevice vdev;
  vdev.busid = "2-1";
  vdev.vendor = 0x46f4;
  vdev.product = 0x0001;
  vdev.speed = sim::High;
  usbip::Device rec = vdev.record();

  // Sharing node: the device is bound to usbip-host already.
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

  // Attaching node: one vhci controller, all ports free.
  FakeSysfs attach(d.file("b"));
  attach.addVhci(1, 8);
  auto attachKernel = std::make_shared<SimKernel>(attach.root(), vdev);
  LinuxClient client(attach.root(), attachKernel);

  identity::Identity a = makeIdentity(d, "ida"), b = makeIdentity(d, "idb");
  auto serverTls = wire::ServerTLS(a);
  ASSERT_TRUE(serverTls.ok());
  auto ln = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Error exported = Error::make("export did not run");
  std::atomic<bool> exportDone{false};
  Task server([&] {
    auto raw = (*ln)->accept();
    if (!raw) return;
    auto conn = wire::ServerConn(std::move(*raw), *serverTls, [&](const std::string& fp) {
      return fp == b.fp ? Error() : Error::make("stranger");
    });
    if (conn->handshake(Context::background())) return;
    // What the session does before handing over: read the import.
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
  auto att = client.Attach(Context::background(), std::move(*tunnel), "2-1");
  ASSERT_TRUE(att.ok()) << att.error().text();
  EXPECT_EQ((*att)->Where(), "vhci_hcd port 0");
  EXPECT_EQ(attach.read("devices/platform/vhci_hcd.0/attach").substr(0, 2), "0 ");
  EXPECT_EQ(attachKernel->devid(), rec.DevID());
  EXPECT_FALSE(share.read("bus/usb/devices/2-1/usbip_sockfd").empty());

  {
    // The importing driver on the attach side talks to the device on the
    // share side: descriptors come back, bulk data goes out and returns.
    Conn* imported = attachKernel->imported();
    ASSERT_NE(imported, nullptr);
    sim::Driver drv(*imported, attachKernel->devid());
    auto desc = drv.control(0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(desc.ok()) << desc.error().text();
    EXPECT_EQ(*desc, sim::DeviceDescriptor(vdev));
    auto rt = sim::RunRoundTrips(drv, 16384, 20);
    ASSERT_TRUE(rt.ok()) << rt.error().text();
    EXPECT_EQ(rt->iterations, 20);
    EXPECT_FALSE((*att)->Done().done());

    // Detaching ends both sides.
    EXPECT_FALSE((*att)->Detach());
    EXPECT_EQ(attach.read("devices/platform/vhci_hcd.0/detach"), "0");
    EXPECT_FALSE((*att)->Err());
    EXPECT_TRUE(drv.waitEnd());
  }
  ASSERT_TRUE(waitUntil([&] { return exportDone.load(); }));
  EXPECT_FALSE(exported) << exported.text();
  Error served;
  ASSERT_TRUE(waitUntil([&] { return shareKernel->served(&served); }));
  EXPECT_FALSE(served) << served.text();
  (*ln)->close();
}

}  // namespace
}  // namespace vc::backend
