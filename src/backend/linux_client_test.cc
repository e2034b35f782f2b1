#include "backend/linux_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_sysfs.h"
#include "test_util.h"
#include "usbip/usbip.h"

namespace vc::backend {
namespace {

using namespace std::chrono_literals;
using vc::testing::FakeSysfs;
using vc::testing::KeepingKernel;
using vc::testing::TempDir;

usbip::Device remoteDevice(uint32_t speed) {
  usbip::Device d;
  d.Path = "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1";
  d.BusID = "3-1";
  d.BusNum = 3;
  d.DevNum = 7;
  d.Speed = speed;
  d.IDVendor = 0x46f4;
  d.IDProduct = 0x0001;
  return d;
}

// The sharing node at the far end of the tunnel: answers one import, then
// keeps the tunnel open until the test closes it.
struct FakePeer {
  ConnPtr tunnel;  // the end handed to Attach
  ConnPtr end;
  std::string asked;
  Task task;

  // The task captures this, so a FakePeer must stay where it was built. The device is captured by
  // value and may be a temporary.
  FakePeer(uint32_t status, const usbip::Device& d) {
    auto p = tcpPair();
    EXPECT_TRUE(p.ok());
    tunnel = std::move(p->first);
    end = std::move(p->second);
    task = Task([this, status, d] {
      auto h = usbip::ReadHeader(*end);
      if (!h || h->code != usbip::OpReqImport) return;
      auto b = usbip::ReadReqImportBody(*end);
      if (b) asked = *b;
      usbip::WriteRepImport(*end, status, &d);
    });
  }
  // The join comes first, so that the task and this read never use the connection at once. EOF is
  // required: running into the 20 s deadline gives false.
  bool closedByOtherSide() {
    task.join();
    char c;
    end->setReadDeadline(Clock::now() + 20s);
    return end->read(&c, 1).err.same(ErrEOF);
  }
};

// Member order matters: dir is made first because the other members take its path. The tree has
// one controller with high-speed ports 0 to 7 and SuperSpeed ports 8 to 15, and port 0 is in use
// by default.
struct VhciTree {
  TempDir dir;
  FakeSysfs fs{dir.path()};
  std::shared_ptr<KeepingKernel> kernel = std::make_shared<KeepingKernel>(dir.path());
  LinuxClient client{dir.path(), kernel};
  explicit VhciTree(std::set<int> used = {0}) { fs.addVhci(1, 8, used); }
  std::string attachFile() const { return fs.read("devices/platform/vhci_hcd.0/attach"); }
  std::string detachFile() const { return fs.read("devices/platform/vhci_hcd.0/detach"); }
};

std::vector<std::string> fields(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(LinuxClient, PortsBySpeedClassAcrossControllers) {
  TempDir dir;
  FakeSysfs fs(dir.path());
  // Two controllers with four ports of each class: 0-3 and 8-11 are high-speed, 4-7 and 12-15
  // SuperSpeed. Taking out 0, 5 and 8 gives the two lists below.
  fs.addVhci(2, 4, {0, 5, 8});
  auto ports = ReadVhciPorts(dir.path());
  ASSERT_TRUE(ports.ok()) << ports.error().text();
  ASSERT_EQ(ports->size(), 16u);
  EXPECT_EQ((*ports)[13].hub, "ss");
  EXPECT_EQ((*ports)[13].port, 13);
  EXPECT_EQ((*ports)[5].state, 6);
  std::vector<int> hs{1, 2, 3, 9, 10, 11}, ss{4, 6, 7, 12, 13, 14, 15};
  for (uint32_t speed : {0u, 1u, 2u, 3u, 4u}) EXPECT_EQ(FreePorts(*ports, speed), hs) << speed;
  for (uint32_t speed : {5u, 6u}) EXPECT_EQ(FreePorts(*ports, speed), ss) << speed;

  // The second controller's file is still there, yet losing the first must be an error and not a
  // shorter list.
  std::filesystem::remove(fs.path("devices/platform/vhci_hcd.0/status"));
  EXPECT_FALSE(ReadVhciPorts(dir.path()).ok());
}

TEST(LinuxClient, AttachesOnAFreePortAndDetaches) {
  VhciTree t;
  FakePeer peer(0, remoteDevice(3));
  auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto f = fields(t.attachFile());
  ASSERT_EQ(f.size(), 4u) << t.attachFile();
  EXPECT_EQ(f[0], "1");  // port 0 is in use
  // The descriptor's number differs from run to run, so it is only checked to be digits.
  EXPECT_EQ(f[1].find_first_not_of("0123456789"), std::string::npos);
  // The devid is the bus number in the high 16 bits and the device number in the low ones: 3 and 7
  // give 196615.
  EXPECT_EQ(f[2], std::to_string((3 << 16) | 7));
  EXPECT_EQ(f[3], "3");
  EXPECT_EQ(peer.asked, "3-1");
  EXPECT_EQ((*a)->Where(), "vhci_hcd port 1");
  EXPECT_FALSE((*a)->Done().done());

  EXPECT_FALSE((*a)->Detach());
  EXPECT_FALSE((*a)->Detach());  // acts once
  EXPECT_EQ(t.detachFile(), "1");
  EXPECT_TRUE((*a)->Done().done());
  // An asked-for detach is no failure, so Err() is empty.
  EXPECT_FALSE((*a)->Err());
  EXPECT_TRUE(peer.closedByOtherSide());
}

TEST(LinuxClient, BusyPortsAreSkipped) {
  struct Case {
    uint32_t speed;
    std::set<int> busy;
    std::vector<int> tried;
  };
  // In the first case ports 1 and 2 refuse, so 3 is the one attached. Speeds 5 and 6 start at 8,
  // the first SuperSpeed port.
  for (const Case& c :
       std::vector<Case>{{3, {1, 2}, {1, 2, 3}}, {2, {}, {1}}, {5, {}, {8}}, {6, {8}, {8, 9}}}) {
    VhciTree t;
    // The status files still show these ports as free; the refusal comes from the attach call, as
    // when another process is quicker.
    t.kernel->busy = c.busy;
    FakePeer peer(0, remoteDevice(c.speed));
    auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(t.kernel->tried, c.tried) << c.speed;
    EXPECT_EQ(fields(t.attachFile()).at(0), std::to_string(c.tried.back()));
    EXPECT_EQ((*a)->Where(), "vhci_hcd port " + std::to_string(c.tried.back()));
  }
}

TEST(LinuxClient, FailedAttachesCloseTheTunnel) {
  {
    // Every suitable port taken, between reading the status and attaching.
    VhciTree t;
    // Port 0 is already in use in the tree, so these are all the high-speed ports left.
    t.kernel->busy = {1, 2, 3, 4, 5, 6, 7};
    FakePeer peer(0, remoteDevice(3));
    auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(ErrPortBusy)) << a.error().text();
    EXPECT_TRUE(peer.closedByOtherSide());
  }
  {
    // All SuperSpeed ports are in use in the status files, so Attach fails before it calls the
    // kernel. The free high-speed ports are no substitute.
    VhciTree t({8, 9, 10, 11, 12, 13, 14, 15});
    FakePeer peer(0, remoteDevice(5));
    auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "attach 3-1: no free SuperSpeed vhci port");
    EXPECT_TRUE(peer.closedByOtherSide());
  }
  {
    VhciTree t;
    FakePeer peer(usbip::StatusNoDevice, remoteDevice(3));
    auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(ErrNoDevice)) << a.error().text();
    EXPECT_TRUE(peer.closedByOtherSide());
    // An empty attach file shows that the refusal came before a port was touched.
    EXPECT_EQ(t.attachFile(), "");
  }
  {
    // A reply for another device than the one asked for.
    VhciTree t;
    FakePeer peer(0, remoteDevice(3));
    auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-2");
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(usbip::ErrProtocol)) << a.error().text();
    EXPECT_EQ(t.attachFile(), "");
  }
}

TEST(LinuxClient, LostTunnelEndsTheAttachmentWithoutTouchingThePort) {
  VhciTree t;
  FakePeer peer(0, remoteDevice(3));
  auto a = t.client.Attach(Context::background(), std::move(peer.tunnel), "3-1");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // The task must be finished with the connection before this thread closes it.
  peer.task.join();
  peer.end->close();
  ASSERT_TRUE((*a)->Done().waitFor(20s));
  EXPECT_EQ((*a)->Err().text(), "connection closed");
  // The kernel lets the port go when its socket ends; the port may be
  // another attachment's by now.
  EXPECT_FALSE((*a)->Detach());
  // Had Detach written to the kernel, the file would hold "1".
  EXPECT_EQ(t.detachFile(), "");
}

TEST(LinuxClient, DetachFreesThePortOnce) {
  VhciTree t;
  FakePeer peer(0, remoteDevice(3));
  Context ctx = Context::background().child();
  auto a = t.client.Attach(ctx, std::move(peer.tunnel), "3-1");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // The attaching's token bounds only the attaching.
  ctx.cancel();
  // Attach stops its cancel hook once the import is over, so this cancel must not reach the
  // running attachment.
  EXPECT_FALSE((*a)->Done().done());
  EXPECT_FALSE((*a)->Detach());
  EXPECT_TRUE((*a)->Done().done());
  EXPECT_FALSE((*a)->Err());
  EXPECT_FALSE((*a)->Detach());
  EXPECT_EQ(t.detachFile(), "1");
  EXPECT_TRUE(peer.closedByOtherSide());
}

}  // namespace
}  // namespace vc::backend
