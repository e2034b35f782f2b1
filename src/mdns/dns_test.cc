/*
 * Checks the DNS wire format in both directions: names and whole messages are read from hand-built
 * bytes, and packed messages are read back. A small chaining builder writes the packets, including
 * damaged ones, and its big-endian integers match what the reader expects. The reader tests
 * separate two outcomes: a fault in the header or a question fails the message, while a fault
 * among the records keeps what was read before it. The packing tests decode their output with the
 * same reader, so a reader fault can show up there too. Each test builds its own data, so their
 * order does not matter.
 */
#include "mdns/dns.h"

#include <gtest/gtest.h>

namespace vc::mdns {
namespace {

using namespace std::string_literals;

// Builds wire bytes from pieces: raw text, and 16-bit values.
struct Bytes {
  std::string b;
  // A plain literal converts to a view that ends at its first zero byte, so data holding zeros has
  // to arrive as a std::string or an s literal. Returning the object lets calls chain in wire
  // order.
  Bytes& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  Bytes& u16(uint16_t v) {
    // High byte first, as DNS wants it: 0x8400 becomes 84 00.
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(v & 0xFFFF); }
  // Encodes through appendName, so it suits well-formed names; tests of broken names write their
  // bytes with raw.
  Bytes& name(std::string_view n) {
    appendName(b, n);
    return *this;
  }
  Bytes& header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    // The 12 header bytes: id, flags, then four counts. The counts are written as given and need
    // not match what follows, which lets a test announce more than it sends. 0x8400 marks an
    // authoritative response.
    return u16(0x1234).u16(0x8400).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // A record's fixed part and data.
  Bytes& rr(std::string_view owner, uint16_t type, uint16_t cls, std::string_view data) {
    // The length comes from data itself, so even a record with nonsense data has a correct frame
    // and the reader can find the next one. The TTL is fixed at 120, which the parse test checks.
    return name(owner)
        .u16(type)
        .u16(cls)
        .u32(120)
        .u16(static_cast<uint16_t>(data.size()))
        .raw(data);
  }
};

std::string label(size_t n, char c = 'a') {
  // The length byte must stay at 63 or less to be a plain label, since its top two bits mark other
  // forms.
  return std::string(1, static_cast<char>(n)) + std::string(n, c);
}

TEST(DnsReadName, Table) {
  std::string longName;  // 5 labels of 63: 320 bytes in wire form
  for (int i = 0; i < 5; i++) longName += label(63);
  longName.push_back('\0');
  // 31 pointers, each to the one before it, ending at a real name.
  std::string chain31 = label(3, 'x') + std::string(1, '\0');
  // The first pointer sits at offset 5, after the 5-byte name, and points to 0. Each later one is
  // 2 bytes on and points to the one before, so the last of the 31 sits at 65 and prev ends there.
  size_t prev = 0;
  for (int i = 0; i < 31; i++) {
    size_t at = chain31.size();
    chain31 += Bytes().u16(static_cast<uint16_t>(0xC000 | prev)).b;
    prev = at;
  }
  // One more pointer, at offset 67, targets 65. Starting from it takes 32 jumps, one over what the
  // reader accepts.
  std::string chain32 = chain31 + Bytes().u16(static_cast<uint16_t>(0xC000 | prev)).b;
  struct Case {
    const char* what;
    std::string buf;
    size_t pos;
    std::string name;  // empty: an error is expected
    size_t next;
    const Error* err;
  };
  // Literals are split after a length byte where the next character is a hex digit: "\x03Foo" in
  // one piece would take the F into the escape. A zero byte is added as a std::string because a
  // literal would be cut there.
  const Case cases[] = {
      {"root", std::string(1, '\0'), 0, ".", 1, nullptr},
      {"labels keep their case",
       "\x03"
       "Foo\x05local" +
           std::string(1, '\0'),
       0, "Foo.local.", 11, nullptr},
      {"a dot inside a label is not escaped",
       "\x03"
       "a.b" +
           std::string(1, '\0'),
       0, "a.b.", 5, nullptr},
      {"pointer: next is after the pointer",
       "\x01"
       "a" +
           std::string(1, '\0') +
           "\x01"
           "b\xC0" +
           std::string(1, '\0'),
       3, "b.a.", 7, nullptr},
      {"forward pointer", "\xC0\x02\x01z" + std::string(1, '\0'), 0, "z.", 2, nullptr},
      {"31 pointers still read", chain31, prev, "xxx.", prev + 2, nullptr},
      {"32 pointers are a loop", chain32, chain32.size() - 2, "", 0, &ErrLoop},
      {"pointer to itself", "\xC0" + std::string(1, '\0'), 0, "", 0, &ErrLoop},
      {"pointer past the end", "\xC0\x10", 0, "", 0, &ErrShort},
      {"pointer cut in half",
       "\x01"
       "a\xC0",
       0, "", 0, &ErrShort},
      {"label past the end",
       "\x05"
       "ab",
       0, "", 0, &ErrShort},
      {"no terminating zero",
       "\x01"
       "a",
       0, "", 0, &ErrShort},
      {"position past the end", std::string(1, '\0'), 1, "", 0, &ErrShort},
      {"length 0x40", "\x40" + std::string(64, 'a'), 0, "", 0, &ErrBadLabel},
      {"length 0x80", "\x80", 0, "", 0, &ErrBadLabel},
      {"name over 255 bytes", longName, 0, "", 0, &ErrLongName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = readName(c.buf, c.pos);
    // The ASSERT forms end the test before a result of the wrong kind is used.
    if (c.err) {
      ASSERT_FALSE(r.ok()) << r->name;
      EXPECT_TRUE(r.error().is(*c.err)) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->next, c.next);
    }
  }
  // The longest legal name (255 bytes in wire form) still reads.
  std::string max;
  for (int i = 0; i < 3; i++) max += label(63);
  // Three labels take 3 * 64 = 192 bytes, the fourth takes 62 and the root byte 1, which gives
  // exactly 255.
  max += label(61) + std::string(1, '\0');
  ASSERT_EQ(max.size(), 255u);
  EXPECT_TRUE(readName(max, 0).ok());
}

TEST(DnsParse, HeaderAndQuestionFailures) {
  // One byte less than a header fails, while a bare header of zeros is a valid message with
  // nothing in it.
  EXPECT_TRUE(parse(std::string(11, '\0')).error().is(ErrShort));
  auto empty = parse(std::string(12, '\0'));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->questions.empty());
  EXPECT_TRUE(empty->answers.empty());

  // In the loop case the pointer's offset 0x0C is 12, the first byte after the header, so it
  // points to itself. The count case holds one question but announces three.
  const std::string bad[] = {
      Bytes().header(1, 0).raw("\x40").b,                     // bad label
      Bytes().header(1, 0).raw("\xC0\x0C").u16(1).u16(1).b,   // loop
      Bytes().header(1, 0).name("a.local.").u16(1).b,         // class missing
      Bytes().header(3, 0).name("a.local.").u16(1).u16(1).b,  // count over the packet
      Bytes().header(1, 0).raw(label(63) + label(63) + label(63) + label(63)).raw("\0").b,
  };
  for (const auto& b : bad) {
    auto r = parse(b);
    ASSERT_FALSE(r.ok());
    // Whatever broke the question, parse reports the same short message error, not the ErrLoop or
    // ErrBadLabel that readName gives.
    EXPECT_EQ(r.error().text(), "mdns: short message");
  }
}

TEST(DnsParse, RecordsAreReadLeniently) {
  // The explicit length keeps the two zero bytes inside the address.
  std::string ip4("\x0a\x00\x00\x05", 4);
  // Four strings: a normal one, an empty one, another normal one, and one that claims 9 bytes but
  // has 3. Only the two normal ones are expected back.
  std::string txt =
      "\x05"
      "a=b c" +
      std::string(1, '\0') +
      "\x03"
      "k=v" +
      "\x09"
      "cut";
  Bytes b;
  b.header(1, 3, 2, 60000);  // far more records announced than present
  b.name("Lab-PC._Velcord._TCP.local.").u16(kTypeTXT).u16(1);
  b.rr("_velcord._tcp.local.", kTypePTR, 1, Bytes().name("Lab-PC._velcord._tcp.local.").b);
  b.rr("Host.Local.", kTypeA, 0x8001, ip4);
  b.rr("host.local.", kTypeA, 0x8001, std::string(16, '\1'));  // wrong size
  b.rr("x.local.", 99, 1, "opaque data");                      // unknown type
  b.rr("x.local.", kTypePTR, 1, "\x40");                       // bad name: dropped
  b.rr("Lab-PC._velcord._tcp.local.", kTypeTXT, 0x8001, txt);
  b.rr("Lab-PC._velcord._tcp.local.", kTypeSRV, 0x8001,
       Bytes().u16(0).u16(0).u16(3241).name("Velcord-Lab-PC.local.").b);
  b.rr("short.local.", kTypeSRV, 1, "\0\0\0\0\0\0"s);                     // no target
  b.name("trunc.local.").u16(kTypeA).u16(1).u32(120).u16(4).raw("\x0a");  // data cut

  auto m = parse(b.b);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "lab-pc._velcord._tcp.local.");
  EXPECT_EQ(m->questions[0].qtype, kTypeTXT);

  // Eight records are complete and one of them, the PTR with a bad name, is dropped, leaving 7.
  // That is more than the 3 + 2 of the first two sections, so additional records land in answers
  // as well.
  ASSERT_EQ(m->answers.size(), 7u);
  const auto& a = m->answers;
  EXPECT_EQ(a[0].target, "Lab-PC._velcord._tcp.local.");  // data names keep their case
  EXPECT_EQ(a[1].name, "host.local.");
  EXPECT_EQ(a[1].cls, 0x8001);
  EXPECT_EQ(a[1].ip, ip4);
  // An address of the wrong size keeps its record but leaves ip empty, which collect relies on to
  // skip it.
  EXPECT_EQ(a[2].ip, "");
  EXPECT_EQ(a[3].rtype, 99);
  EXPECT_EQ(a[3].ttl, 120u);
  EXPECT_EQ(a[4].name, "lab-pc._velcord._tcp.local.");
  EXPECT_EQ(a[4].txt, (std::vector<std::string>{"a=b c", "k=v"}));
  EXPECT_EQ(a[5].srv.port, 3241);
  EXPECT_EQ(a[5].srv.target, "Velcord-Lab-PC.local.");
  EXPECT_EQ(a[6].name, "short.local.");
  EXPECT_EQ(a[6].srv, Srv{});
}

TEST(DnsParse, AFaultyThirdRecordKeepsTheFirstTwo) {
  std::string ip4("\x0a\x00\x00\x05", 4);
  // The bytes of d.local. follow each fault. In the third case they fill the missing fields: "oc"
  // is taken as a length, 0x6F63 = 28515, which runs past the end.
  const std::string faults[] = {
      "\x40",                                    // bad label in the owner
      "\xFF\xFF",                                // owner points past the end
      Bytes().name("c.local.").u16(1).u16(1).b,  // fixed part cut
      Bytes().name("c.local.").u16(1).u16(1).u32(1).u16(200).raw("xx").b,  // data cut
  };
  for (const auto& f : faults) {
    Bytes b;
    b.header(0, 4).rr("a.local.", kTypeA, 1, ip4).rr("b.local.", kTypeA, 1, ip4).raw(f);
    b.rr("d.local.", kTypeA, 1, ip4);
    auto m = parse(b.b);
    ASSERT_TRUE(m.ok());
    // After such a fault the start of the next record is unknown, so the intact d.local. is not
    // read. A bad name inside complete data is different: its length still leads to the next
    // record.
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(m->answers[1].name, "b.local.");
  }
}

TEST(DnsPack, CutsAndFillsAsWritten) {
  Message m;
  m.answers.resize(3);
  m.answers[0].name = std::string(70, 'x') + ".local.";
  m.answers[0].rtype = kTypeTXT;
  m.answers[0].txt = {std::string(300, 's')};
  m.answers[1].name = "e.local.";
  m.answers[1].rtype = kTypeTXT;
  m.answers[2].name = "v.local.";
  m.answers[2].rtype = kTypeA;
  m.answers[2].ip = std::string(5, '\1');  // wrong size: no data
  std::string b = pack(m);

  // With no questions, the first owner name starts right after the 12-byte header.
  auto n = readName(b, 12);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->name, std::string(63, 'x') + ".local.");
  // Type, class and TTL take 8 bytes after the name, so the data length is at 8 and 9 and the data
  // starts at 10. The 300-character text is cut to 255, plus its length byte: 256.
  size_t len = static_cast<uint8_t>(b[n->next + 8]) << 8 | static_cast<uint8_t>(b[n->next + 9]);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(static_cast<uint8_t>(b[n->next + 10]), 255);

  auto m2 = parse(b);
  ASSERT_TRUE(m2.ok());
  ASSERT_EQ(m2->answers.size(), 3u);
  EXPECT_EQ(m2->answers[0].txt[0].size(), 255u);
  EXPECT_TRUE(m2->answers[1].txt.empty());  // the one empty string is skipped
  // A TXT record without strings is packed as one zero byte of data, hence length 1. The search
  // looks at the raw bytes because parse skips that empty string.
  std::string e = Bytes().name("e.local.").u16(kTypeTXT).u16(0).u32(0).u16(1).raw("\0"s).b;
  EXPECT_NE(b.find(e), std::string::npos);
  EXPECT_EQ(m2->answers[2].ip, "");
}

TEST(DnsPack, RoundTrip) {
  std::string ip4("\xC0\xA8\x01\x02", 4);
  std::string mapped = std::string(10, '\0') + "\xFF\xFF" + ip4;
  std::string ip6 = "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x05";
  Message m;
  m.id = 77;
  m.flags = kFlagsResponse;
  m.questions.push_back({"Lab-PC._velcord._tcp.local.", kTypeANY});
  // The returned reference points into m.answers, so it must be used before the next add, which
  // may move the vector.
  auto add = [&](std::string name, uint16_t type, uint16_t cls) -> Record& {
    Record r;
    r.name = std::move(name);
    r.rtype = type;
    r.cls = cls;
    r.ttl = 4500;
    m.answers.push_back(r);
    return m.answers.back();
  };
  add("_velcord._tcp.local.", kTypePTR, 1).target = "Lab-PC._velcord._tcp.local.";
  add("Lab-PC._velcord._tcp.local.", kTypeTXT, 0x8001).txt = {"name=Lab.PC", "fp=sha256:ab"};
  Record& srv = add("Lab-PC._velcord._tcp.local.", kTypeSRV, 0x8001);
  srv.srv = {1, 2, 3241, "velcord-lab-pc.local."};
  add("velcord-lab-pc.local.", kTypeA, 0x8001).ip = mapped;
  add("velcord-lab-pc.local.", kTypeAAAA, 0x8001).ip = ip6;
  add("velcord-lab-pc.local.", kTypeAAAA, 0x8001).ip = ip4;
  add("root.", kTypePTR, 1).target = ".";

  auto got = parse(pack(m));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, 77);
  EXPECT_EQ(got->flags, kFlagsResponse);
  ASSERT_EQ(got->questions.size(), 1u);
  EXPECT_EQ(got->questions[0].name, "lab-pc._velcord._tcp.local.");
  // Expected differences are patched in one by one, and everything else must survive unchanged.
  // Owner names come back lowercased, while the PTR target and the TXT values keep their case.
  std::vector<Record> want = m.answers;
  want[1].name = want[2].name = "lab-pc._velcord._tcp.local.";
  want[3].ip = ip4;                                       // an A record carries 4 bytes
  want[5].ip = std::string(10, '\0') + "\xFF\xFF" + ip4;  // AAAA: mapped
  EXPECT_EQ(got->answers, want);
}

}  // namespace
}  // namespace vc::mdns
