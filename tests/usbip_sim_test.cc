/*
 * Runs a simulated USB/IP host and a driver against each other and checks the protocol from device
 * listing up to whole workloads. The fixture tests dial a host on loopback, import a device by bus
 * ID and then hand the same connection to a Driver, whose submit, wait, unlink and control calls
 * exchange URBs with it. An import holds its device until the connection ends, so tests that check
 * for release poll for it. Other tests skip the host and call ServeDevice directly on a socket
 * pair or an in-memory connection, or run the usbip-sim program in its driver, serve and list
 * roles.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "mem_conn.h"
#include "proc.h"
#include "pump/pump.h"
#include "sim.h"
#include "test_util.h"

namespace vc::sim {
namespace {

using namespace std::chrono_literals;
using vc::testing::runProgram;
using vc::testing::toolPath;
using vc::testing::waitUntil;

// The order matters: tests read the second list entry as 2-1.3 and take element 0 as the 1-1
// device. The first spec leaves out speed, subclass and protocol, so it also exercises the
// defaults, which show up as High and 02/00/00.
std::vector<VirtualDevice> testDevices() {
  auto a = ParseDeviceSpec("1-1,vid=0403,pid=6001,serial=A50285BI,class=02");
  auto b = ParseDeviceSpec("2-1.3,vid=046d,pid=c52b,speed=full,class=03,subclass=01,protocol=02");
  EXPECT_TRUE(a.ok() && b.ok());
  return {*a, *b};
}

class SimHost : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // dial() reads the real address back from the host.
  void SetUp() override { ASSERT_TRUE(host.start("127.0.0.1:0").ok()); }
  ConnPtr dial() {
    auto c = dialTcp(Context::background(), host.addr(), 10s);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // True when busid can be imported right now (the probe is closed again).
  bool importable(const std::string& busid) {
    // The probe itself takes the device when it succeeds, so it uses a connection of its own that
    // ends on return. Probing a device that a test still holds gives false.
    ConnPtr c = dial();
    return Import(*c, busid).ok();
  }
  Host host{testDevices()};
};

TEST_F(SimHost, DebianUsbipListsTheDevices) {
  const char* prog = "/usr/sbin/usbip";
  struct stat st;
  if (::stat(prog, &st) != 0) GTEST_SKIP() << prog << " is not installed (Debian package usbip)";
  auto r = runProgram({prog, "--tcp-port", std::to_string(host.port()), "list", "-r", "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* want : {"1-1: ", "(0403:6001)", "(02/00/00)", "2-1.3: ", "(046d:c52b)",
                           "(03/01/02)", "/sys/devices/platform/usbip-sim/usb2/2-1.3"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " missing in:\n" << r.out;
  }
}

TEST_F(SimHost, DeviceListAndImportRecords) {
  ConnPtr c = dial();
  auto list = ListDevices(*c);
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Fatal on purpose, since the lines below index the second entry.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].BusID, "2-1.3");
  EXPECT_EQ((*list)[1].Speed, Full);
  EXPECT_EQ((*list)[1].Interfaces, (std::vector<usbip::Interface>{{3, 1, 2}}));

  ConnPtr i = dial();
  auto d = Import(*i, "1-1");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->IDVendor, 0x0403);
  EXPECT_EQ(d->IDProduct, 0x6001);
  EXPECT_EQ(d->Speed, High);
  // The bus number comes from the part of the bus ID before the dash.
  EXPECT_EQ(d->BusNum, 1u);
  EXPECT_EQ(d->NumInterfaces, 1);
}

TEST_F(SimHost, ImportRefusals) {
  // This connection stays open through the loop, which is what makes the second import of 1-1 fail
  // with status 2, while the unknown 9-9 gets status 4.
  ConnPtr held = dial();
  ASSERT_TRUE(Import(*held, "1-1").ok());
  struct Case {
    std::string busid, err;
  } cases[] = {{"9-9", "import 9-9: refused with status 4"},
               {"1-1", "import 1-1: refused with status 2"}};
  for (const Case& k : cases) {
    ConnPtr c = dial();
    auto r = Import(*c, k.busid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), k.err);
  }
  held->close();
  // The host learns of the close on its own side and some time later, so the release has to be
  // polled for, not checked once.
  EXPECT_TRUE(waitUntil([&] { return importable("1-1"); }));
}

TEST_F(SimHost, DescriptorsOnTheControlEndpoint) {
  ConnPtr c = dial();
  auto d = Import(*c, "1-1");
  ASSERT_TRUE(d.ok());
  Driver drv(*c, d->DevID());
  // Standard GET_DESCRIPTOR request: the high byte of 0x0100 is the descriptor type (device), the
  // low byte its index. It asks for 64 bytes, and the reply must stop at the descriptor's real 18.
  auto dev = drv.control(0x80, 6, 0x0100, 0, 64);
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  ASSERT_EQ(dev->size(), 18u);
  EXPECT_EQ(dev->substr(8, 4), std::string("\x03\x04\x01\x60", 4));  // vendor, product LE
  EXPECT_EQ((*dev)[16], 3);                                          // serial string index

  // A configuration is read in two steps, as its size is not known beforehand: the 9-byte header
  // holds the total length in bytes 2 and 3, and the second request asks for exactly that much.
  auto head = drv.control(0x80, 6, 0x0200, 0, 9);
  ASSERT_TRUE(head.ok());
  ASSERT_EQ(head->size(), 9u);
  // The casts keep a byte of 0x80 or more from being sign-extended where char is signed.
  uint16_t total = static_cast<uint8_t>((*head)[2]) | static_cast<uint8_t>((*head)[3]) << 8;
  auto cfg = drv.control(0x80, 6, 0x0200, 0, total);
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->size(), total);
  // Configuration, interface and two endpoint descriptors, 32 bytes in all. They start at offsets
  // 0, 9, 18 and 25, which the checks below build on.
  EXPECT_EQ(total, 9 + 9 + 7 + 7);
  EXPECT_EQ((*cfg)[9 + 5], 0x02);                                         // interface class
  EXPECT_EQ(cfg->substr(18 + 2, 4), std::string("\x01\x02\x00\x02", 4));  // bulk OUT, 512
  EXPECT_EQ(cfg->substr(25 + 2, 2), std::string("\x81\x02", 2));          // bulk IN

  // String index 3, as named by the device descriptor above, in language 0x0409 (US English).
  auto serial = drv.control(0x80, 6, 0x0303, 0x0409, 255);
  ASSERT_TRUE(serial.ok());
  // 0x12 is the whole length: 2 header bytes plus 8 UTF-16LE characters make 18. The literal is
  // split because "\x03A" would read as one hex escape and "\05" as an octal one; the explicit 18
  // keeps the embedded zeros.
  EXPECT_EQ(*serial, std::string("\x12\x03"
                                 "A\0"
                                 "5\0"
                                 "0\0"
                                 "2\0"
                                 "8\0"
                                 "5\0"
                                 "B\0"
                                 "I\0",
                                 18));
  EXPECT_TRUE(drv.control(0x00, 9, 1, 0, 0).ok());  // SET_CONFIGURATION
  auto conf = drv.control(0x80, 8, 0, 0, 1);
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(*conf, std::string(1, '\x01'));

  auto vendor = drv.control(0xc0, 0x42, 0, 0, 4);  // unknown request: stall
  ASSERT_FALSE(vendor.ok());
  // -32 is -EPIPE, the status that stands for a stall.
  EXPECT_NE(vendor.error().text().find("status -32"), std::string::npos);
  EXPECT_FALSE(drv.control(0x80, 6, 0x0304, 0, 255).ok());  // no such string
}

TEST_F(SimHost, EchoWithPendingReadsAndUnlink) {
  ConnPtr c = dial();
  auto d = Import(*c, "1-1");
  ASSERT_TRUE(d.ok());
  Driver drv(*c, d->DevID());

  // A read before any data waits, and can be unlinked.
  auto early = drv.submit(DirIn, 1, {}, 512);
  ASSERT_TRUE(early.ok());
  // The read must be gone before the write below, or it could take the bytes meant for the next
  // read.
  auto un = drv.unlink(*early);
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(*un, -ECONNRESET);

  // A waiting read is completed by the next write, with at most its length.
  auto in = drv.submit(DirIn, 1, {}, 4);
  ASSERT_TRUE(in.ok());
  auto out = drv.submit(DirOut, 1, "abcdefgh", 0);
  ASSERT_TRUE(out.ok());
  auto outRet = drv.wait(*out);
  ASSERT_TRUE(outRet.ok());
  // The write completes with all 8 bytes although the waiting read takes just 4; the host keeps
  // "efgh" for the next read.
  EXPECT_EQ(outRet->actual, 8u);
  auto inRet = drv.wait(*in);
  ASSERT_TRUE(inRet.ok());
  EXPECT_EQ(inRet->data, "abcd");
  auto rest = drv.submit(DirIn, 1, {}, 512);
  ASSERT_TRUE(rest.ok());
  auto restRet = drv.wait(*rest);
  ASSERT_TRUE(restRet.ok());
  EXPECT_EQ(restRet->data, "efgh");  // a short read: what there is
  auto late = drv.unlink(*rest);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, 0);  // already completed

  // submit succeeds even for a missing endpoint; the refusal arrives later, as the status of the
  // reply.
  auto bad = drv.submit(DirOut, 5, "x", 0);  // no such endpoint
  ASSERT_TRUE(bad.ok());
  auto badRet = drv.wait(*bad);
  ASSERT_TRUE(badRet.ok());
  EXPECT_EQ(badRet->status, -EPIPE);
}

TEST_F(SimHost, BurstOfUrbsInOneWrite) {
  ConnPtr c = dial();
  auto d = Import(*c, "1-1");
  ASSERT_TRUE(d.ok());
  Driver drv(*c, d->DevID());

  // One write carrying a transfer larger than the host's read buffer, small
  // ones around it and reads of every size, so commands straddle reads.
  std::string big(300 * 1024, '\0');
  // i * 13 alone repeats every 256 bytes. Adding i / 997 shifts the pattern as it goes on, so data
  // moved by a multiple of 256 is still likely to be noticed.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 13 + i / 997);
  // A recycled buffer larger than the first reply must not show through.
  drv.recycle(std::string(1 << 20, 'x'));
  std::vector<uint32_t> ins;
  ASSERT_TRUE(drv.submit(DirOut, 1, "head", 0, nullptr, true, true).ok());
  ASSERT_TRUE(drv.submit(DirOut, 1, big, 0, nullptr, true, true).ok());
  for (uint32_t len : {1u, 100000u, 3u}) {
    auto in = drv.submit(DirIn, 1, {}, len, nullptr, true, true);
    ASSERT_TRUE(in.ok());
    ins.push_back(*in);
  }
  // Without more, the last one sends them all.
  auto rest = drv.submit(DirIn, 1, {}, 1 << 20);
  ASSERT_TRUE(rest.ok());
  ins.push_back(*rest);

  std::string got;
  std::vector<size_t> sizes;
  // Waiting in submission order lets the pieces be joined back into the stream that was written.
  for (uint32_t seq : ins) {
    auto r = drv.wait(seq);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->status, 0);
    sizes.push_back(r->data.size());
    got += r->data;
  }
  std::string want = "head" + big;
  // The stream is 4 + 307200 = 307204 bytes. The first three reads take 1 + 100000 + 3 = 100004,
  // which leaves 207200 for the last, less than the 1 MiB it asked for.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 100000, 3, want.size() - 100004}));
  // A plain comparison, so that a mismatch does not print hundreds of kilobytes of binary data.
  EXPECT_TRUE(got == want);
}

TEST_F(SimHost, WorkloadsThroughTwoPumps) {
  auto p1 = tcpPair();
  auto p2 = tcpPair();
  ASSERT_TRUE(p1.ok() && p2.ok());
  ConnPtr up = dial();
  pump::Stats st;
  // driver -> p1 | pump | p2 | pump -> host
  auto pumpA =
      std::async(std::launch::async, [&] { return pump::Run(*p1->second, *p2->first, &st); });
  auto pumpB = std::async(std::launch::async, [&] { return pump::Run(*p2->second, *up); });
  ConnPtr& c = p1->first;
  // The import exchange already passes through both pumps, so they have to be running before this
  // line.
  auto d = Import(*c, "2-1.3");
  ASSERT_TRUE(d.ok()) << d.error().text();
  {
    Driver drv(*c, d->DevID());
    auto rt = RunRoundTrips(drv, 64, 50);
    ASSERT_TRUE(rt.ok()) << rt.error().text();
    EXPECT_EQ(rt->iterations, 50);
    EXPECT_LE(rt->minUs, rt->p50Us);
    auto tp = RunThroughput(drv, 200ms, 16384, 4);
    ASSERT_TRUE(tp.ok()) << tp.error().text();
    EXPECT_GT(tp->bytes, 0u);
    // Throughput counts whole transfers, so the total is a multiple of the transfer size.
    EXPECT_EQ(tp->bytes % 16384, 0u);
  }  // the driver closes its end: both pumps end cleanly
  ASSERT_EQ(pumpA.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(pumpB.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(pumpA.get().ok());
  EXPECT_TRUE(pumpB.get().ok());
  // A lower bound for the driver-to-host direction: 50 round trips each send at least a 48-byte
  // URB header and 64 bytes of data, 5600 bytes together.
  EXPECT_GT(st.AtoB.load(), 50 * (48 + 64));
  EXPECT_TRUE(waitUntil([&] { return importable("2-1.3"); }));
}

// The device side writes all its replies before it reads again, as the
// simulator's host does. With socket buffers far smaller than the window, a
// driver whose reader also stopped reading to write would wait on it for
// good; the workload must go through, every byte checked, and leave the
// driver usable for the next one.
TEST(SimDriver, ThroughputWithTinySocketBuffersDoesNotStall) {
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  for (Conn* c : {pair->first.get(), pair->second.get()}) {
    // The workload below keeps up to 8 transfers of 64 KiB going, 512 KiB, far more than these
    // buffers can hold.
    int small = 32 * 1024;
    ASSERT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  VirtualDevice dev = testDevices()[0];
  // ServeDevice starts directly with URBs, so there is no import here and the driver gets a fixed
  // device ID.
  auto served = std::async(std::launch::async, [&] { return ServeDevice(*pair->second, dev); });
  {
    Driver drv(*pair->first, 0x10002);
    auto tp = RunThroughput(drv, 300ms, 64 * 1024, 8);
    ASSERT_TRUE(tp.ok()) << tp.error().text();
    // At least one full window of 8 transfers has to complete.
    EXPECT_GE(tp->bytes, 8u * 64 * 1024);
    EXPECT_EQ(tp->bytes % (64 * 1024), 0u);
    // Reply bytes left over from the first workload would upset this one on the same connection.
    auto rt = RunRoundTrips(drv, 64, 20);
    ASSERT_TRUE(rt.ok()) << rt.error().text();
    EXPECT_EQ(rt->iterations, 20);
  }
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

TEST(SimParse, RejectsBadCommandsAndSpecs) {
  // Builds a URB header with big-endian fields at their wire offsets: command at 0, direction at
  // 12, endpoint at 16, transfer length at 24, packet count at 32. The rest stays zero.
  auto header = [](uint32_t cmd, uint32_t dir, uint32_t ep, uint32_t len, uint32_t packets) {
    uint8_t h[kUrbHeaderSize] = {};
    usbip::put32(h, cmd);
    usbip::put32(h + 12, dir);
    usbip::put32(h + 16, ep);
    usbip::put32(h + 24, len);
    usbip::put32(h + 32, packets);
    return ParseCommand(h);
  };
  EXPECT_TRUE(header(CmdSubmit, DirIn, 1, 512, 0).ok());
  // A packet count of 0xffffffff marks a transfer that is not isochronous, so it is accepted just
  // like 0.
  EXPECT_TRUE(header(CmdSubmit, DirOut, 0, 0, 0xffffffff).ok());
  EXPECT_TRUE(header(CmdUnlink, 0, 0, 0, 0).ok());
  // Each header breaks one rule: an unknown command, a direction other than 0 or 1, an endpoint
  // above 15, a length one byte over the limit, and a nonzero isochronous packet count.
  for (auto r :
       {header(7, 0, 0, 0, 0), header(CmdSubmit, 2, 1, 0, 0), header(CmdSubmit, DirIn, 16, 0, 0),
        header(CmdSubmit, DirIn, 1, kMaxTransfer + 1, 0), header(CmdSubmit, DirIn, 1, 0, 3)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(usbip::ErrProtocol)) << r.error().text();
  }
  const std::string bads[] = {"",
                              "1",
                              "1-",
                              "a-1",
                              "1-1,vid=12345",
                              "1-1,speed=warp",
                              "1-1,color=red",
                              "1-1,vid",
                              "1234-1",
                              "1-1" + std::string(40, '1')};
  for (const std::string& bad : bads) {
    EXPECT_FALSE(ParseDeviceSpec(bad).ok()) << bad;
  }
  // Bus ID ports may be nested, hex digits may be upper case, and a serial may contain a space.
  auto d = ParseDeviceSpec("3-1.2.4,vid=ABCD,pid=0001,speed=super,serial=x y");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->vendor, 0xabcd);
  EXPECT_EQ(d->speed, Super);
  EXPECT_EQ(d->serial, "x y");
}

TEST(SimParse, MalformedSessionEndsWithProtocolError) {
  // An OUT transfer whose data is cut short, then garbage.
  uint8_t h[kUrbHeaderSize] = {};
  // The direction field stays zero, which means OUT, so the header promises 100 bytes of data and
  // 5 arrive.
  usbip::put32(h, CmdSubmit);
  usbip::put32(h + 16, 1);
  usbip::put32(h + 24, 100);
  vc::testing::MemConn cut(std::string(reinterpret_cast<char*>(h), sizeof h) + "short");
  EXPECT_TRUE(ServeDevice(cut, VirtualDevice{}).same(ErrUnexpectedEOF));
  vc::testing::MemConn junk(std::string(kUrbHeaderSize, '\x7f'));
  EXPECT_TRUE(ServeDevice(junk, VirtualDevice{}).is(usbip::ErrProtocol));
  // Input that ends between commands is a normal end of the session, unlike the cut inside a
  // transfer above.
  vc::testing::MemConn empty;
  EXPECT_TRUE(ServeDevice(empty, VirtualDevice{}).ok());
}

TEST_F(SimHost, ProgramRoles) {
  // Driver role, connecting by itself.
  auto r = runProgram({toolPath("usbip-sim"), "driver", "--connect", host.addr(), "--busid", "1-1",
                       "--roundtrip", "64", "--iterations", "20"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["iterations"], 20);
  EXPECT_EQ(j["busid"], "1-1");
  EXPECT_GT(j["rtt_us"]["p50"].get<double>(), 0);

  // Device role on a socket handed over as descriptor 3.
  auto pair = tcpPair();
  ASSERT_TRUE(pair.ok());
  auto proc = vc::testing::startProgram(
      {toolPath("usbip-sim"), "serve", "--fd", "3", "--device", "4-2,vid=1234"}, {},
      pair->second->fd());
  // If the test kept its copy open, the driver would not see the connection end should the program
  // die.
  pair->second->close();  // the program has its own copy
  auto served = std::async(std::launch::async, [&] { return proc.wait(); });
  {
    Driver drv(*pair->first, 0);
    auto dev = drv.control(0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    // The given vendor 1234 is read as hex and sent low byte first, at offset 8 of the device
    // descriptor.
    EXPECT_EQ(dev->substr(8, 2), std::string("\x34\x12", 2));
  }
  // The driver's end is closed when the block above ends, and the program must take that as a
  // normal end and exit with 0.
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  auto s = served.get();
  EXPECT_EQ(s.status, 0) << s.out;

  // The option is the last argument and has no value, a usage error, reported with status 2.
  auto usage = runProgram({toolPath("usbip-sim"), "driver", "--busid"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("option --busid needs a value"), std::string::npos) << usage.out;
}

// The list role prints what a host sends, even text fields that are not
// valid UTF-8, instead of dying on them.
TEST(SimProgram, ListPrintsRecordsWithBadText) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  Task serve([&] {
    auto c = (*l)->accept();
    if (!c) return;
    if (!usbip::ReadHeader(**c)) return;
    usbip::Device d;
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    d.BusID = "1-\xff\xfe";
    d.IDVendor = 0x1234;
    EXPECT_TRUE(usbip::WriteRepDevlist(**c, {d}).ok());
    // This read blocks until the program closes its end, which keeps the connection open while the
    // program reads the list.
    char b[1];
    (*c)->read(b, 1);  // until the program is done
  });
  auto r = runProgram({toolPath("usbip-sim"), "list", "--connect", (*l)->addr()});
  (*l)->close();
  ASSERT_EQ(r.status, 0) << r.out;
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_array check
  // and so prints the output.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array() && j.size() == 1) << r.out;
  EXPECT_EQ(j[0]["id"], "1234:0000");
  // Each invalid byte comes out as U+FFFD, which is EF BF BD in UTF-8, so two bad bytes give two
  // of them.
  EXPECT_EQ(j[0]["busid"], "1-\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vc::sim
