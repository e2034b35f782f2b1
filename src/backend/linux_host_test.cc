/*
 * Exercises LinuxHost on an ordinary directory laid out like sysfs. Most tests build a Tree,
 * change its files to set a scene, call the host, then compare the returned value and the text
 * left in the driver control files. The export tests also open a TCP pair: one end goes to Export
 * as the tunnel, and the test reads the other as the peer would. A successful export lasts until
 * its context is cancelled, so those tests run it in a Task and join before they read the result.
 */
#include "backend/linux_host.h"

#include <gtest/gtest.h>

#include "backend/linux_client.h"
#include "base/text.h"
#include "fake_sysfs.h"
#include "test_util.h"
#include "usbip/usbip.h"

namespace vc::backend {
namespace {

using vc::testing::FakeSysfs;
using vc::testing::FakeUsbDevice;
using vc::testing::TempDir;

// The device class is 00, so the class in words has to come from interface 1.0, whose 03 is HID.
// The serial holds colons itself, so a key built from it cannot be split at each colon. The
// leading space in bNumInterfaces must not stop it from being read as 1.
FakeUsbDevice keyboard() {
  return {"1-1.2",
          "1-1",
          {{"idVendor", "0627"},
           {"idProduct", "0001"},
           {"serial", "28754-0000:00:04.0-1"},
           {"manufacturer", "QEMU"},
           {"product", "QEMU USB Keyboard"},
           {"speed", "12"},
           {"bDeviceClass", "00"},
           {"bDeviceSubClass", "00"},
           {"bDeviceProtocol", "00"},
           {"busnum", "1"},
           {"devnum", "5"},
           {"bcdDevice", "0100"},
           {"bConfigurationValue", "1"},
           {"bNumConfigurations", "1"},
           {"bNumInterfaces", " 1"}},
          "usb",
          {{"1.0", {"03", "01", "01"}}}};
}

FakeUsbDevice disk(const std::string& driver) {
  FakeUsbDevice d{"2-1",
                  "",
                  {{"idVendor", "46f4"},
                   {"idProduct", "0001"},
                   {"product", "QEMU USB HARDDRIVE"},
                   {"speed", "5000"},
                   {"bDeviceClass", "00"},
                   {"busnum", "2"},
                   {"devnum", "2"},
                   {"bNumInterfaces", " 1"},
                   {"usbip_status", "1"}},
                  driver,
                  {{"1.0", {"08", "06", "50"}}}};
  // The attribute exists only while usbip-host holds the device. It starts empty so that a test
  // can tell whether Export wrote a descriptor number into it.
  if (driver == "usbip-host") d.attrs["usbip_sockfd"] = "";
  return d;
}

// Two buses with root hubs, a hub with a keyboard behind it, a disk, a
// device with most attributes missing and one without ids at all.
struct Tree {
  // dir comes first because fs, kernel and host are built from its path, and members are
  // initialised in order of declaration and destroyed in reverse.
  TempDir dir;
  FakeSysfs fs{dir.path()};
  std::shared_ptr<vc::testing::KeepingKernel> kernel =
      std::make_shared<vc::testing::KeepingKernel>(dir.path());
  LinuxHost host{dir.path(), kernel};

  Tree() {
    fs.addUsbipHost();
    fs.addRootHub(1);
    fs.addRootHub(2);
    fs.addDevice({"1-1",
                  "",
                  {{"idVendor", "05e3"}, {"idProduct", "0608"}, {"bDeviceClass", "09"}},
                  "usb",
                  {}});
    fs.addDevice(keyboard());
    fs.addDevice(disk("usb-storage"));
    fs.addDevice({"1-10", "", {{"idVendor", "1234"}, {"idProduct", "abcd"}}, "", {}});
    fs.addDevice({"1-3", "", {{"product", "half gone"}}, "usb", {}});
  }
  // The writable files of the USB core and usbip-host, with their text.
  std::map<std::string, std::string> writes() const {
    std::map<std::string, std::string> m;
    for (const char* f : {"bus/usb/drivers/usb/unbind", "bus/usb/drivers/usb-storage/unbind",
                          "bus/usb/drivers_probe", "bus/usb/drivers/usbip-host/bind",
                          "bus/usb/drivers/usbip-host/unbind", "bus/usb/drivers/usbip-host/rebind",
                          "bus/usb/drivers/usbip-host/match_busid"}) {
      // A missing or empty file is left out, so an empty map means that none of these files holds
      // text. Each file shows just the last text written: after an add and then a del, the map has
      // the del. The order of writes to different files cannot be seen here.
      if (std::filesystem::exists(fs.path(f)) && !fs.read(f).empty()) m[f] = fs.read(f);
    }
    return m;
  }
};

TEST(LinuxHost, ListsDevicesFromSysfs) {
  Tree t;
  auto list = t.host.Devices();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d.Remote.BusID);
  // No root hubs, hubs, interfaces or id-less devices; numeric order.
  EXPECT_EQ(ids, (std::vector<std::string>{"1-1.2", "1-10", "2-1"}));

  const HostDevice& kbd = (*list)[0];
  wire::RemoteDevice want;
  want.BusID = "1-1.2";
  want.Key = "0627:0001:28754-0000:00:04.0-1";
  want.VID = "0627";
  want.PID = "0001";
  want.Manufacturer = "QEMU";
  want.Product = "QEMU USB Keyboard";
  want.Serial = "28754-0000:00:04.0-1";
  want.Speed = 2;
  want.Class = "Human Interface Device";  // from the interface: the device says 00
  want.Present = true;
  EXPECT_EQ(kbd.Remote, want);
  usbip::Device dev;
  // The path begins with /sys although the host's root is a temporary directory, so the real root
  // must not show in what a peer is told.
  dev.Path = "/sys/devices/pci0000:00/0000:00:14.1/usb1/1-1/1-1.2";
  dev.BusID = "1-1.2";
  dev.BusNum = 1;
  dev.DevNum = 5;
  dev.Speed = 2;
  dev.IDVendor = 0x0627;
  dev.IDProduct = 0x0001;
  dev.BCDDevice = 0x0100;
  dev.ConfigurationValue = 1;
  dev.NumConfigurations = 1;
  dev.NumInterfaces = 1;
  dev.Interfaces = {{3, 1, 1}};
  EXPECT_EQ(kbd.Dev, dev);
  EXPECT_EQ(kbd.Driver, "usb");

  // Missing attributes leave fields empty, not the device out.
  const HostDevice& bare = (*list)[1];
  EXPECT_EQ(bare.Remote.Key, "1234:abcd");
  EXPECT_EQ(bare.Remote.Speed, 0u);
  EXPECT_EQ(bare.Remote.Class, "");
  EXPECT_EQ(bare.Driver, "");
  EXPECT_EQ(bare.Dev.DevID(), 0u);

  const HostDevice& d = (*list)[2];
  EXPECT_EQ(d.Remote.Speed, 5u);
  EXPECT_EQ(d.Remote.Class, "Mass Storage");
  // DevID holds the device number in its low 16 bits and the bus number above them: bus 2, device
  // 2 gives 2 * 65536 + 2 = 0x20002.
  EXPECT_EQ(d.Dev.DevID(), 0x20002u);
  EXPECT_FALSE(d.Remote.InUse);
  EXPECT_EQ(d.Driver, "usb-storage");
}

// The device has both ids, so a listing by attributes alone would take it in. What marks it is the
// target of its symlink, a directory below vhci_hcd.0: it is itself attached over USB/IP and must
// not be offered again.
TEST(LinuxHost, DevicesAttachedThroughVhciAreNotOffered) {
  Tree t;
  std::string dir = t.dir.path() + "/devices/platform/vhci_hcd.0/usb3/3-1";
  std::filesystem::create_directories(dir);
  vc::testing::writeText(dir + "/idVendor", "0627\n");
  vc::testing::writeText(dir + "/idProduct", "0001\n");
  std::filesystem::create_directory_symlink(dir, t.dir.path() + "/bus/usb/devices/3-1");
  auto list = t.host.Devices();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d.Remote.BusID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1-1.2", "1-10", "2-1"}));
}

TEST(LinuxHost, BoundAndImportedDeviceShowsSo) {
  Tree t;
  t.fs.removeDevice("2-1");
  FakeUsbDevice d = disk("usbip-host");
  d.attrs["usbip_status"] = "2";
  t.fs.addDevice(d);
  auto list = t.host.Devices();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->back().Driver, "usbip-host");
  EXPECT_TRUE(list->back().Remote.InUse);
}

TEST(LinuxHost, ListingWithoutUsbIsAnError) {
  TempDir dir;
  LinuxHost host(dir.path(), std::make_shared<SysfsKernel>(dir.path()));
  auto list = host.Devices();
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().text().find("bus/usb/devices"), std::string::npos);
}

// The text must match as a whole: 53.3-480 gives 0 rather than the 3 of 480. The two fastest
// speeds share code 6, and no row gives 4.
TEST(LinuxHost, SpeedCodes) {
  for (auto [text, code] : std::vector<std::pair<std::string, uint32_t>>{{"1.5", 1},
                                                                         {"12", 2},
                                                                         {"480", 3},
                                                                         {"5000", 5},
                                                                         {"10000", 6},
                                                                         {"20000", 6},
                                                                         {"53.3-480", 0},
                                                                         {"", 0},
                                                                         {"unknown", 0}})
    EXPECT_EQ(SpeedCode(text), code) << text;
}

// The same host and client objects answer differently once the module's files appear, so Missing
// has to look at sysfs on each call; a module loaded later is then noticed without new backends.
TEST(LinuxBackends, AvailabilityNamesTheModule) {
  TempDir dir;
  FakeSysfs fs(dir.path());
  auto k = std::make_shared<SysfsKernel>(dir.path());
  LinuxHost host(dir.path(), k);
  LinuxClient client(dir.path(), k);
  EXPECT_NE(host.Missing().find("sudo modprobe usbip-host"), std::string::npos);
  EXPECT_NE(client.Missing().find("sudo modprobe vhci-hcd"), std::string::npos);
  ASSERT_NE(host.releaseOnStop(), nullptr);
  EXPECT_TRUE(host.releaseOnStop()->releaseOnStop());
  fs.addUsbipHost();
  fs.addVhci(1, 8);
  EXPECT_EQ(host.Missing(), "");
  EXPECT_EQ(client.Missing(), "");
}

TEST(LinuxHost, PrepareHandsTheDeviceToUsbipHost) {
  Tree t;
  ASSERT_FALSE(t.host.Prepare("1-1.2")) << "prepare";
  EXPECT_EQ(t.writes(), (std::map<std::string, std::string>{
                            {"bus/usb/drivers/usbip-host/match_busid", "add 1-1.2"},
                            {"bus/usb/drivers/usb/unbind", "1-1.2"},
                            {"bus/usb/drivers/usbip-host/bind", "1-1.2"}}));
}

TEST(LinuxHost, PrepareLeavesAFailedDeviceWithItsDriver) {
  Tree t;
  // A bind that the kernel refuses.
  std::filesystem::remove(t.fs.path("bus/usb/drivers/usbip-host/bind"));
  t.fs.mk("bus/usb/drivers/usbip-host/bind");
  Error e = t.host.Prepare("1-1.2");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("usbip-host/bind"), std::string::npos) << e.text();
  // The bind fails after usb has let go of the device, so returning the error is not enough. The
  // claim is withdrawn, which replaces the earlier add with del, and the probe asks the kernel to
  // find a driver again; without it the device would be left with none.
  EXPECT_EQ(t.writes(), (std::map<std::string, std::string>{
                            {"bus/usb/drivers/usbip-host/match_busid", "del 1-1.2"},
                            {"bus/usb/drivers/usb/unbind", "1-1.2"},
                            {"bus/usb/drivers_probe", "1-1.2"}}));
}

TEST(LinuxHost, PrepareWritesNothingWhenThereIsNothingToDo) {
  Tree t;
  t.fs.removeDevice("2-1");
  t.fs.addDevice(disk("usbip-host"));
  EXPECT_FALSE(t.host.Prepare("2-1"));  // already bound

  Error hub = t.host.Prepare("1-1");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub.text(), "busid 1-1 is a hub, and hubs cannot be shared");

  Error gone = t.host.Prepare("3-1");
  EXPECT_TRUE(gone.is(ErrNoDevice)) << gone.text();

  // This case comes last because it removes the directory that the cases above need. writes()
  // passes over the files that went with it.
  std::filesystem::remove_all(t.fs.path("bus/usb/drivers/usbip-host"));
  Error unloaded = t.host.Prepare("1-1.2");
  ASSERT_TRUE(unloaded);
  EXPECT_NE(unloaded.text().find("sudo modprobe usbip-host"), std::string::npos);
  EXPECT_TRUE(t.writes().empty());
}

TEST(LinuxHost, ReleaseGivesTheDeviceBack) {
  Tree t;
  t.fs.removeDevice("2-1");
  t.fs.addDevice(disk("usbip-host"));
  t.fs.write("bus/usb/drivers/usbip-host/match_busid", "2-1 \n");
  ASSERT_FALSE(t.host.Release("2-1"));
  EXPECT_EQ(t.writes(), (std::map<std::string, std::string>{
                            {"bus/usb/drivers/usbip-host/unbind", "2-1"},
                            {"bus/usb/drivers/usbip-host/match_busid", "del 2-1"},
                            {"bus/usb/drivers/usbip-host/rebind", "2-1"}}));
}

// Nothing seeds match_busid here, yet del is still expected: a device bound to usbip-host has its
// claim withdrawn whether or not the list shows it. With rebind absent, drivers_probe is the way
// back to an ordinary driver.
TEST(LinuxHost, ReleaseProbesWhereThereIsNoRebind) {
  Tree t;
  std::filesystem::remove(t.fs.path("bus/usb/drivers/usbip-host/rebind"));
  t.fs.removeDevice("2-1");
  t.fs.addDevice(disk("usbip-host"));
  ASSERT_FALSE(t.host.Release("2-1"));
  EXPECT_EQ(t.writes(), (std::map<std::string, std::string>{
                            {"bus/usb/drivers/usbip-host/unbind", "2-1"},
                            {"bus/usb/drivers/usbip-host/match_busid", "del 2-1"},
                            {"bus/usb/drivers_probe", "2-1"}}));
}

TEST(LinuxHost, ReleaseOfAnUnboundOrGoneDevice) {
  Tree t;
  ASSERT_FALSE(t.host.Release("1-1.2"));  // held by its own driver
  ASSERT_FALSE(t.host.Release("4-4"));    // never there
  EXPECT_TRUE(t.writes().empty());

  // Unplugged while shared: only the claim on the port is withdrawn.
  t.fs.write("bus/usb/drivers/usbip-host/match_busid", "1-1.2 4-4 \n");
  // 4-4 has no device directory, so its entry in the list is the one sign that it was shared.
  // Before the list was seeded, the same call wrote nothing.
  ASSERT_FALSE(t.host.Release("4-4"));
  EXPECT_EQ(
      t.writes(),
      (std::map<std::string, std::string>{{"bus/usb/drivers/usbip-host/match_busid", "del 4-4"}}));
}

// An import reply read from the peer's end of the tunnel.
struct Reply {
  uint32_t status = 0;
  size_t extra = 0;  // bytes after the header
};
// Counts bytes until a read fails, so it returns only once the other end is closed; on a live
// export it would block. The checks are EXPECT because the ASSERT macros return without a value
// and do not compile in a function that returns Reply.
Reply readReply(Conn& peer) {
  Reply r;
  auto h = usbip::ReadHeader(peer);
  EXPECT_TRUE(h.ok());
  if (!h) return r;
  EXPECT_EQ(h->code, usbip::OpRepImport);
  r.status = h->status;
  char buf[512];
  for (;;) {
    IoResult n = peer.read(buf, sizeof buf);
    r.extra += n.n;
    if (n.err) break;
  }
  return r;
}

TEST(LinuxHost, BadBusIDsNeverBecomePaths) {
  Tree t;
  auto k = std::make_shared<SysfsKernel>(t.dir.path());
  LinuxClient client(t.dir.path(), k);
  t.fs.addVhci(1, 4);
  // Some of these are real names in sysfs: usb1 is a root hub and 1-1.2:1.0 an interface, so
  // checking that the path exists would not reject them. 1-1/../2-1 would lead to the disk, and
  // the empty text to the devices directory itself.
  for (const std::string& b :
       {std::string("../1-1"), std::string("/"), std::string(""), std::string("1-1/../2-1"),
        std::string("1-1.2.3.4.5.6.7.8.9.10.11.12.13.14"), std::string("usb1"),
        std::string("1-1.2:1.0"), std::string("1-"), std::string("1-1."), std::string("..")}) {
    std::string want = "invalid busid " + quote(b);
    EXPECT_EQ(t.host.Prepare(b).text(), want);
    EXPECT_EQ(t.host.Release(b).text(), want);
    EXPECT_EQ(ReadDevice(t.dir.path(), b).error().text(), want);
    auto pair = tcpPair();
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(t.host.Export(Context::background(), std::move(pair->first), b).text(), want);
    // The host owes the peer an answer even when the busid is malformed, while the client below
    // must close the tunnel without sending a byte.
    EXPECT_EQ(readReply(*pair->second).status, usbip::StatusNoDevice);
    auto pair2 = tcpPair();
    ASSERT_TRUE(pair2.ok());
    auto a = client.Attach(Context::background(), std::move(pair2->first), b);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), want);
    char c;
    EXPECT_TRUE(pair2->second->read(&c, 1).err.same(ErrEOF)) << "nothing sent, tunnel closed";
  }
  EXPECT_TRUE(t.writes().empty());
  EXPECT_EQ(t.fs.read("devices/platform/vhci_hcd.0/attach"), "");
}

TEST(LinuxHost, ExportOfAVanishedDeviceIsRefused) {
  Tree t;
  t.fs.removeDevice("2-1");
  t.fs.addDevice(disk("usbip-host"));
  // The listing succeeds first, so the refusal shows that Export looks the device up again instead
  // of relying on what Devices found.
  ASSERT_TRUE(t.host.Devices().ok());
  t.fs.removeDevice("2-1");  // unplugged between the listing and the import
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  Error e = t.host.Export(Context::background(), std::move(pair->first), "2-1");
  EXPECT_TRUE(e.is(ErrNoDevice)) << e.text();
  Reply r = readReply(*pair->second);
  EXPECT_EQ(r.status, usbip::StatusNoDevice);
  EXPECT_EQ(r.extra, 0u);
}

TEST(LinuxHost, ExportOfAnUnpreparedDeviceFails) {
  Tree t;
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  Error e = t.host.Export(Context::background(), std::move(pair->first), "1-1.2");
  EXPECT_EQ(e.text(), "busid 1-1.2 is not bound to usbip-host");
  // The device exists, so the peer gets StatusError and not StatusNoDevice.
  EXPECT_EQ(readReply(*pair->second).status, usbip::StatusError);
}

TEST(LinuxHost, ExportWaitsForThePreviousOneToBeReset) {
  for (bool resets : {true, false}) {
    Tree t;
    t.fs.removeDevice("2-1");
    t.fs.addDevice(disk("usbip-host"));
    t.fs.write("bus/usb/devices/2-1/usbip_status", "2\n");
    // 20 seconds is only an upper bound, since the wait ends when the status turns to 1; 200
    // milliseconds keeps the refused round short.
    t.host.setExportWait(resets ? std::chrono::seconds(20) : std::chrono::milliseconds(200));
    auto pair = tcpPair();
    ASSERT_TRUE(pair.ok());
    Context ctx = Context::background().child();
    Error result;
    Task exp([&] { result = t.host.Export(ctx, std::move(pair->first), "2-1"); });
    // The kernel resets the device a moment after the earlier export ended.
    if (resets) t.fs.write("bus/usb/devices/2-1/usbip_status", "1\n");
    // Blocks until Export has answered, so the cancel below cannot cut its wait short. The write
    // of 1 may land before or after Export first looks at the status; the answer must be 0 either
    // way.
    auto h = usbip::ReadHeader(*pair->second);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->status, resets ? 0u : 5u) << resets;
    ctx.cancel();
    exp.join();
    if (!resets) {
      EXPECT_EQ(result.text(), "busid 2-1 is already exported");
    }
  }
}

TEST(LinuxHost, ExportHandsASocketToTheKernel) {
  Tree t;
  t.fs.removeDevice("2-1");
  t.fs.addDevice(disk("usbip-host"));
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  Context ctx = Context::background().child();
  Error result;
  Task exp([&] { result = t.host.Export(ctx, std::move(pair->first), "2-1"); });
  // The reply carries the record read from sysfs.
  auto h = usbip::ReadHeader(*pair->second);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->status, 0u);
  uint8_t rec[usbip::kDeviceSize];
  ASSERT_FALSE(pair->second->readFull(rec, sizeof rec));
  usbip::Device d = usbip::UnmarshalDevice(rec);
  EXPECT_EQ(d.BusID, "2-1");
  EXPECT_EQ(d.Speed, 5u);
  EXPECT_EQ(d.Path, "/sys/devices/pci0000:00/0000:00:14.2/usb2/2-1");
  // The kernel was given a descriptor number.
  std::string fd = t.fs.read("bus/usb/devices/2-1/usbip_sockfd");
  // The file is read without any wait once the record is in, so Export must have written the
  // number before the peer receives the reply.
  EXPECT_FALSE(fd.empty());
  EXPECT_EQ(fd.find_first_not_of("0123456789"), std::string::npos) << fd;
  // Cancelling ends the export.
  ctx.cancel();
  exp.join();
  char c;
  EXPECT_TRUE(pair->second->read(&c, 1).err);
}

}  // namespace
}  // namespace vc::backend
