/*
 * Checks the encoders and decoders against hand-written bytes, and device records also by round
 * trip. A MemConn plays the peer: tests seed it with input, or inspect its out text and its writes
 * count, which shows whether a message left in one piece or not at all. Devices start from
 * sample() and change just the fields under test. Failures are compared by identity as well as by
 * text where callers need to tell them apart.
 */
#include "usbip/usbip.h"

#include <gtest/gtest.h>

#include "mem_conn.h"

namespace vc::usbip {
namespace {

using vc::testing::MemConn;

// Unsigned char matters here: a signed char would be sign-extended, and 0xef would print as
// ffffffef.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += strprintf("%02x", c);
  return out;
}

// The three 32-bit fields differ from one another, as do the three 16-bit ones, so a swap among
// them shows in the layout test. Interfaces stays empty because decoding leaves it empty and the
// round trip compares it too.
Device sample() {
  Device d;
  d.Path = "/sys/devices/pci0000:00/usb1/1-1";
  d.BusID = "1-1";
  d.BusNum = 1;
  d.DevNum = 2;
  d.Speed = 3;
  d.IDVendor = 0x0403;
  d.IDProduct = 0x6001;
  d.BCDDevice = 0x0600;
  d.DeviceClass = 0xEF;
  d.DeviceSubClass = 2;
  d.DeviceProtocol = 1;
  d.ConfigurationValue = 1;
  d.NumConfigurations = 1;
  d.NumInterfaces = 1;
  return d;
}

TEST(UsbipCodec, DeviceRecordLayoutAndRoundTrip) {
  Device d = sample();
  auto m = MarshalDevice(d);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->size(), kDeviceSize);
  EXPECT_EQ(m->substr(0, d.Path.size()), d.Path);
  // The whole rest of the path field must be zero, not just the byte after the text.
  EXPECT_EQ(m->substr(d.Path.size(), 256 - d.Path.size()), std::string(256 - d.Path.size(), '\0'));
  // The explicit length keeps the terminator in the expected string; building it from the literal
  // alone would stop at the zero.
  EXPECT_EQ(m->substr(256, 4), std::string("1-1\0", 4));
  // The last 24 bytes are the numbers: three of 4 bytes, three of 2 and six of 1.
  EXPECT_EQ(hex(m->substr(288)),
            "00000001"
            "00000002"
            "00000003"
            "0403"
            "6001"
            "0600"
            "ef"
            "02"
            "01"
            "01"
            "01"
            "01");
  // Bus 1 shifted left by 16 bits, combined with device 2.
  EXPECT_EQ(d.DevID(), 0x00010002u);

  uint8_t rec[kDeviceSize];
  std::memcpy(rec, m->data(), kDeviceSize);
  EXPECT_EQ(UnmarshalDevice(rec), d);
}

TEST(UsbipCodec, TextFieldLimits) {
  struct Case {
    std::string busid, path;
    bool ok;
    std::string err;
  };
  // The first row fills both fields to their limit; each of the others exceeds one field by a
  // single byte.
  const Case cases[] = {
      {std::string(31, 'b'), std::string(255, 'p'), true, ""},
      {std::string(32, 'b'), "", false,
       "usbip: protocol error: \"" + std::string(32, 'b') + "\" longer than 31 bytes"},
      {"1-1", std::string(256, 'p'), false,
       "usbip: protocol error: \"" + std::string(256, 'p') + "\" longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busid.size());
    Device d = sample();
    d.BusID = c.busid;
    d.Path = c.path;
    MemConn list, import, req;
    // Both replies encode through MarshalDevice, so they must fail with the same text.
    Error e1 = WriteRepDevlist(list, {d});
    Error e2 = WriteRepImport(import, StatusOK, &d);
    for (const Error& e : {e1, e2}) {
      EXPECT_EQ(e.ok(), c.ok) << e.text();
      if (!c.ok) {
        EXPECT_TRUE(e.is(ErrProtocol));
        EXPECT_EQ(e.text(), c.err);
      }
    }
    if (!c.ok) {
      // Encoding fails before anything reaches the connection.
      EXPECT_EQ(list.writes + import.writes, 0);
    }
    // An import request carries no path, so the row with the overlong path is left out: its valid
    // bus id would succeed although ok is false.
    if (c.path.size() < 256) {
      Error e3 = WriteReqImport(req, c.busid);
      EXPECT_EQ(e3.ok(), c.ok);
      EXPECT_EQ(req.writes, c.ok ? 1 : 0);
      if (c.ok) {
        // An 8-byte header plus the 32-byte bus id field.
        EXPECT_EQ(req.out.size(), 40u);
      }
    }
  }
}

TEST(UsbipCodec, DeviceListSizesAndInterfaceCount) {
  MemConn empty;
  ASSERT_TRUE(WriteRepDevlist(empty, {}).ok());
  EXPECT_EQ(hex(empty.out),
            "0111"
            "0005"
            "00000000"
            "00000000");

  Device a = sample();
  a.NumInterfaces = 7;  // ignored: the list counts what follows
  a.Interfaces = {{3, 1, 1}, {3, 0, 0}, {0xFF, 0x42, 1}};
  Device b = sample();
  b.BusID = "1-2";
  MemConn two;
  ASSERT_TRUE(WriteRepDevlist(two, {a, b}).ok());
  EXPECT_EQ(two.writes, 1);
  // Header and count take 12 bytes, then come a's record, its three 4-byte interfaces, and b's
  // record with none.
  ASSERT_EQ(two.out.size(), 12u + 312 + 12 + 312);
  EXPECT_EQ(hex(two.out.substr(8, 4)), "00000002");
  EXPECT_EQ(static_cast<uint8_t>(two.out[12 + 311]), 3);
  EXPECT_EQ(hex(two.out.substr(12 + 312, 12)),
            "03010100"
            "03000000"
            "ff420100");
  // b starts at 336: 12 bytes, then 324 for a's record and interfaces. Its bus id lies 256 bytes
  // further on.
  EXPECT_EQ(two.out.substr(12 + 324 + 256, 4), std::string("1-2\0", 4));
  // sample() sets the count to 1, but b has no interfaces, so 0 is sent.
  EXPECT_EQ(static_cast<uint8_t>(two.out[12 + 324 + 311]), 0);
}

TEST(UsbipCodec, ImportReply) {
  MemConn refused;
  ASSERT_TRUE(WriteRepImport(refused, StatusNoDevice, nullptr).ok());
  EXPECT_EQ(hex(refused.out),
            "0111"
            "0003"
            "00000004");

  Device d = sample();
  // The held count and the vector disagree, so the byte checked below shows which of them an
  // import reply sends.
  d.NumInterfaces = 2;
  d.Interfaces = {{3, 1, 1}};
  MemConn ok;
  ASSERT_TRUE(WriteRepImport(ok, StatusOK, &d).ok());
  ASSERT_EQ(ok.out.size(), 8u + 312);
  EXPECT_EQ(hex(ok.out.substr(0, 8)),
            "0111"
            "0003"
            "00000000");
  EXPECT_EQ(static_cast<uint8_t>(ok.out[8 + 311]), 2);  // as held, no interface records

  MemConn failed;
  // The write itself fails here, and same() requires the connection's own error back instead of
  // one built on ErrProtocol.
  failed.writeLimit = 3;
  Error e = WriteRepImport(failed, StatusOK, &d);
  EXPECT_TRUE(e.same(failed.writeError));
}

TEST(UsbipCodec, ReadHeaderAndImportBody) {
  // One stream holds a header and two bodies, so each read must consume exactly its size for the
  // next to line up. Version 0x0222 differs from kVersion and must still be returned, and the "zz"
  // after the zero must be cut off.
  MemConn in(std::string("\x02\x22\x80\x03\x00\x00\x00\x07", 8) + std::string(32, 'x') +
             std::string("3-1\0zz", 6) + std::string(26, '\0'));
  auto h = ReadHeader(in);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->version, 0x0222);
  EXPECT_EQ(h->code, OpReqImport);
  EXPECT_EQ(h->status, 7u);
  auto full = ReadReqImportBody(in);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, std::string(32, 'x'));
  auto shortid = ReadReqImportBody(in);
  ASSERT_TRUE(shortid.ok());
  EXPECT_EQ(*shortid, "3-1");
  // Ending before the first byte gives ErrEOF; ending partway, as in the two cases below, gives
  // ErrUnexpectedEOF.
  EXPECT_TRUE(ReadHeader(in).error().same(ErrEOF));

  MemConn cut(std::string("\x01\x11\x80", 3));
  EXPECT_TRUE(ReadHeader(cut).error().same(ErrUnexpectedEOF));
  MemConn cutBody(std::string(20, 'y'));
  EXPECT_TRUE(ReadReqImportBody(cutBody).error().same(ErrUnexpectedEOF));
}

TEST(UsbipCodec, RequestsOnTheWire) {
  MemConn c;
  ASSERT_TRUE(WriteHeader(c, OpReqDevlist, 0).ok());
  ASSERT_TRUE(WriteReqImport(c, "3-1").ok());
  // The three bytes of "3-1" leave 29 zero bytes in the 32-byte field, hence 58 hex zeros.
  EXPECT_EQ(hex(c.out),
            "0111"
            "8005"
            "00000000"
            "0111"
            "8003"
            "00000000"
            "332d31" +
                std::string(58, '0'));
}

}  // namespace
}  // namespace vc::usbip
