// `velcord local` on a machine whose kernel has not loaded usbip-host: the
// devices are listed from sysfs anyway, with what sharing needs beside them.
#include <gtest/gtest.h>

#include "backend/linux_host.h"
#include "daemon/ctl.h"
#include "fake_sysfs.h"
#include "node_fixture.h"
#include "paths/paths.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::FakeSysfs;
using testing::TempDir;

TEST(LocalListing, WithoutUsbipHostListsWhatSysfsHas) {
  TempDir d;
  FakeSysfs sys(d.file("sys"));
  sys.addRootHub(1);
  sys.addDevice({"1-4",
                 "",
                 {{"idVendor", "04b8"},
                  {"idProduct", "0005"},
                  {"serial", "L3150X"},
                  {"manufacturer", "EPSON"},
                  {"product", "ET-2710 Series"},
                  {"speed", "480"}},
                 "usblp",
                 {{"1.0", {"07", "01", "02"}}}});
  backend::LinuxHost host(sys.root(), std::make_shared<backend::SysfsKernel>(sys.root()));
  // The tree was built without addUsbipHost(), so Missing() has something to report. Were it
  // empty, the listing below would not show the case under test.
  ASSERT_NE(host.Missing(), "");
  testing::Node node("pi", true, &host);

  auto devs = node.d().LocalDevices();
  ASSERT_TRUE(devs.ok()) << devs.error().text();
  ASSERT_EQ(devs->size(), 1u);
  // The key joins idVendor, idProduct and serial with colons.
  EXPECT_EQ((*devs)[0].Dev.Key, "04b8:0005:L3150X");
  EXPECT_EQ((*devs)[0].Driver, "usblp");

  // Through the program, as the user meets it.
  auto ln = paths::ListenControl(node.dir(), node.dir() + "/ctl.sock");
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  Context ctx = Context::background().child();
  // Served from a task of its own, because run() below waits for the program, which needs its
  // answer meanwhile.
  Task serve([&] { daemon::ServeControl(node.d(), ctx, **ln); });
  auto r = testing::run({testing::velcordBin(), "--dir", node.dir(), "local"});
  // Cancel and close come before the join, so that the task is told to end before it is waited
  // for; it holds references to ctx, ln and node.
  ctx.cancel();
  (*ln)->close();
  serve.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Interface class 07 becomes Printer, speed 480 becomes 480M, and manufacturer and product
  // together make the description.
  EXPECT_EQ(r.out,
            "BUSID  KEY               CLASS    SPEED  SHARED  IN USE  DESCRIPTION\n"
            "1-4    04b8:0005:L3150X  Printer  480M   -       -       EPSON ET-2710 Series\n");
  // The note goes to stderr, leaving only the table on stdout, and the exit status stays 0.
  EXPECT_EQ(r.err, "note: " + host.Missing() + "\n");
}

}  // namespace
}  // namespace vc
