/*
 * Checks the JSON line format, its size limit, and the handshake and request of a peer link. The
 * record and line tests run on plain strings, socket pairs and in-memory streams. The TLS tests
 * make identities in a temporary directory, start a OneServer with a gate and a handler, then go
 * through ClientTLS, Dial and, where a request matters, RequestContext. Handlers write to
 * variables captured by reference, so those are declared before the server that uses them.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/spawn.h"
#include "mem_conn.h"
#include "test_tls.h"
#include "test_util.h"
#include "wire_server.h"

namespace vc::wire {
namespace {

using namespace std::chrono_literals;
using vc::testing::makeIdentity;
using vc::testing::OneServer;
using vc::testing::TempDir;
using vc::testing::waitUntil;

// An empty Error is the gate's yes. Used where the client's key is not what the test is about.
Gate allowAll() {
  return [](const std::string&) { return Error(); };
}

TEST(Wire, RecordsLeaveOutEmptyFields) {
  Hello h;
  h.V = 1;
  h.Op = "list";
  // Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(json::encode(toJson(h)), R"({"v":1,"op":"list"})");
  h.Name = "a";
  h.Proof = "p";
  h.Device = "1-1";
  h.Mode = "raw";
  EXPECT_EQ(json::encode(toJson(h)),
            R"({"v":1,"op":"list","name":"a","proof":"p","device":"1-1","mode":"raw"})");

  Reply r;
  // OK is written even when false, so a reply does not encode to an empty object.
  EXPECT_EQ(json::encode(toJson(r)), R"({"ok":false})");
  RemoteDevice d;
  d.Key = "0403:6001";
  r.Devices.push_back(d);
  // In a device the identifying strings, the speed and the two flags stay when empty, zero or
  // false; the descriptive strings drop out.
  EXPECT_EQ(json::encode(toJson(r)),
            R"({"ok":false,"devices":[{"busid":"","key":"0403:6001","vid":"","pid":"","speed":0,)"
            R"("in_use":false,"present":false}]})");

  // Every field survives a round trip.
  RemoteDevice full{"3-1", "0403:6001:A1", "0403", "6001", "FTDI", "FT232 <UART>", "A1",
                    3,     "vendor",       true,   true,   "you",  "serial"};
  // The initialisers go by position, so a field added to Reply or RemoteDevice has to be placed
  // here in member order. Pairing the full device with the nearly empty d checks that left-out
  // keys come back as defaults.
  Reply all{true, "", "node-a", "proof", {full, d}};
  Reply back;
  ASSERT_FALSE(DecodeLine(json::encode(toJson(all)), back));
  EXPECT_EQ(back, all);
}

TEST(Wire, DecodeRejectsWrongTypes) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {R"({"v":"1","op":"list"})", "json: cannot unmarshal string into field v of type int"},
      {R"({"v":1.5,"op":"list"})", "json: cannot unmarshal number into field v of type int"},
      {R"({"v":1,"op":7})", "json: cannot unmarshal number into field op of type string"},
      // Beyond the signed 64-bit range, where a cast would give a negative
      // version.
      {R"({"v":9223372036854775808,"op":"list"})",
       "json: cannot unmarshal number 9223372036854775808 into field v of type int"},
      {R"({"v":18446744073709551615,"op":"list"})",
       "json: cannot unmarshal number 18446744073709551615 into field v of type int"},
      {R"([1])", "json: cannot unmarshal array into hello"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    // A new Hello for each case, because a failed decode can leave fields set: the case with op 7
    // has already stored V = 1.
    Hello h;
    Error e = DecodeLine(c.line, h);
    EXPECT_EQ(e.text(), c.err) << c.line;
  }
  Reply r;
  // The error of the nested device comes back unchanged, so it names the field speed and not the
  // list it sits in.
  EXPECT_EQ(DecodeLine(R"({"ok":true,"devices":[{"speed":-1}]})", r).text(),
            "json: cannot unmarshal number into field speed of type uint32");
  // Unknown keys from newer nodes are ignored.
  EXPECT_FALSE(DecodeLine(R"({"ok":true,"later":1})", r));
  EXPECT_TRUE(r.OK);
}

// A hello whose JSON text is exactly n bytes.
Hello helloOfSize(size_t n) {
  Hello h;
  h.V = 1;
  h.Op = "x";
  h.Name = "";
  // Worked out without a name, since an empty one is left out: 16 bytes for the bare record plus
  // 10 for the empty name field make 26. For n = 262143 the name gets 262117 letters, one byte
  // each as 'a' needs no escape. n has to be above 26: at 26 the name would be empty and drop out,
  // and below that the subtraction wraps round.
  size_t base = json::encode(toJson(h)).size() + std::string(R"(,"name":"")").size();
  h.Name.assign(n - base, 'a');
  EXPECT_EQ(json::encode(toJson(h)).size(), n);
  return h;
}

TEST(Wire, LineLimitOnBothSidesAndBytesAfterTheLineStay) {
  auto p = tcpPair();
  ASSERT_TRUE(p.ok());
  Conn* a = p->first.get();
  Conn* b = p->second.get();

  Hello max = helloOfSize(kMaxLine);
  Error writeErr;
  // The writer needs its own task: 262144 bytes may not fit in the socket buffers, and the write
  // would then block before the read below began.
  Task w([&] { writeErr = WriteLine(*a, max); });
  Hello got;
  ASSERT_FALSE(ReadLine(*b, got));
  // writeErr is set in the task, so it may be read only after the join.
  w.join();
  ASSERT_FALSE(writeErr);
  EXPECT_EQ(got, max);

  // Refused before anything is sent, so the next check starts at a line boundary.
  EXPECT_TRUE(WriteLine(*a, helloOfSize(kMaxLine + 1)).same(ErrLineTooLong));

  // A reader refuses one byte more, without reading past the limit.
  std::string over(kMaxLine + 1, ' ');
  // These are 262144 spaces and no line feed. The error has to come from the length, as nothing is
  // decoded until a whole line has been read.
  Task w2([&] { a->write(over.data(), over.size()); });
  EXPECT_TRUE(ReadLine(*b, got).same(ErrLineTooLong));
  w2.join();

  // After a reply line the next bytes are the next reader's.
  auto q = tcpPair();
  ASSERT_TRUE(q.ok());
  Reply ok;
  ok.OK = true;
  std::string tail = "\x00\x00\x80\x03usbip";
  std::string wire = json::encode(toJson(ok)) + "\n" + tail;
  ASSERT_FALSE(q->first->writeAll(wire));
  Reply r;
  ASSERT_FALSE(ReadLine(*q->second, r));
  EXPECT_TRUE(r.OK);
  std::string rest(tail.size(), '\0');
  ASSERT_FALSE(q->second->readFull(rest.data(), rest.size()));
  EXPECT_EQ(rest, tail);

  // End of stream: nothing read, or inside a line.
  ASSERT_FALSE(q->first->writeAll("{\"ok\":"));
  q->first->close();
  // The first read takes the six bytes and then meets the end, so the line was cut short. The
  // second finds the end at once with an empty line.
  EXPECT_TRUE(ReadLine(*q->second, r).same(ErrUnexpectedEOF));
  EXPECT_TRUE(ReadLine(*q->second, r).same(ErrEOF));
}

// Counts the reads that reach the stream beneath.
class CountingConn : public vc::testing::MemConn {
 public:
  using MemConn::MemConn;
  IoResult read(void* buf, size_t n) override {
    // Counted before the call, so a read that returns an error or the end of the stream counts as
    // well.
    ++reads;
    return MemConn::read(buf, n);
  }
  int reads = 0;
};

TEST(Wire, BufferedLinesCostFewReadsAndHandOnWhatFollows) {
  // Two lines and the start of a USB/IP stream arrive in one piece.
  const std::string tail = std::string("\x00\x00\x80\x03usbip", 9);
  CountingConn raw(R"({"v":1,"op":"usbip"})"
                   "\n"
                   R"({"ok":true})"
                   "\n" +
                   tail);
  raw.chunk = 64 * 1024;
  BufferedConn in(raw);
  Hello h;
  ASSERT_FALSE(ReadLine(in, h));
  EXPECT_EQ(h.Op, "usbip");
  Reply r;
  ASSERT_FALSE(ReadLine(in, r));
  EXPECT_TRUE(r.OK);
  std::string rest(tail.size(), '\0');
  ASSERT_FALSE(in.readFull(rest.data(), rest.size()));
  EXPECT_EQ(rest, tail);
  // The stream holds 21 + 12 + 9 = 42 bytes, and one read brought them in; both lines and the tail
  // were then served from the buffer. This has to stand before the next ReadLine, which goes back
  // to the stream to find its end.
  EXPECT_EQ(raw.reads, 1);
  EXPECT_TRUE(ReadLine(in, h).same(ErrEOF));

  // A line without its line feed is refused after the limit, in a few
  // reads rather than one per byte.
  CountingConn big(std::string(300000, 'x'));
  big.chunk = 64 * 1024;
  BufferedConn bin(big);
  std::string line;
  EXPECT_TRUE(ReadRawLine(bin, line).same(ErrLineTooLong));
  // More than 262143 bytes have to be seen before the line can be refused, so 20 reads means at
  // least some 13000 bytes a read on average.
  EXPECT_LE(big.reads, 20);

  // Exactly the limit passes; the stream ending inside a line is an error.
  CountingConn edge(json::encode(toJson(helloOfSize(kMaxLine))) + "\n{");
  edge.chunk = 64 * 1024;
  BufferedConn ein(edge);
  ASSERT_FALSE(ReadLine(ein, h));
  EXPECT_EQ(h, helloOfSize(kMaxLine));
  // The lone brace after the full line is what is left, and the stream ends before a line feed.
  EXPECT_TRUE(ReadLine(ein, h).same(ErrUnexpectedEOF));
}

TEST(Wire, DialPinsTheServerAndNegotiatesTheProtocol) {
  TempDir d;
  auto server = makeIdentity(d, "server");
  auto client = makeIdentity(d, "client");
  std::string seenFP;
  OneServer srv(
      server,
      [&](const std::string& fp) {
        // Written on the server's side. The client looks at it after the reply has arrived, and
        // the gate ran before that reply could be sent.
        seenFP = fp;
        return Error();
      },
      [&](TlsConn& c, Error e) {
        EXPECT_FALSE(e) << e.text();
        Hello h;
        // Without a reply the client's RequestContext fails, so an error here still fails the
        // test.
        if (ReadLine(c, h)) return;
        Reply r;
        r.OK = true;
        r.Name = "server";
        WriteLine(c, r);
      });
  auto s = ClientTLS(client, server.fp);
  ASSERT_TRUE(s.ok());
  auto c = Dial(Context::background(), srv.addr(), *s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->version(), TLS1_3_VERSION);
  // The name is spelled out instead of using kProtocol, so a change of the constant, which would
  // cut off nodes that use the old name, shows up here.
  EXPECT_EQ((*c)->alpnSelected(), "velcord/1");
  auto fp = PeerFP(**c);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->fp, server.fp);

  Reply r;
  Hello h;
  h.Op = "list";
  ASSERT_FALSE(RequestContext(Context::background(), **c, h, r));
  EXPECT_EQ(r.Name, "server");
  // Together with the PeerFP check above, this shows that both sides see the other's real
  // fingerprint.
  EXPECT_EQ(seenFP, client.fp);
}

TEST(Wire, DialRefusesAnotherServerKey) {
  TempDir d;
  auto server = makeIdentity(d, "server");
  auto other = makeIdentity(d, "other");
  auto client = makeIdentity(d, "client");
  // The handler does nothing: the refusal is the client's, made by CheckServer once its handshake
  // is done.
  OneServer srv(server, allowAll(), [](TlsConn&, Error) {});
  // Expects the fingerprint of a key that the server does not hold.
  auto s = ClientTLS(client, other.fp);
  ASSERT_TRUE(s.ok());
  auto c = Dial(Context::background(), srv.addr(), *s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "server key changed: got " + identity::ShortFP(server.fp) +
                                  ", paired with " + identity::ShortFP(other.fp));
}

TEST(Wire, RefusedKeyShowsAsOneErrorWhereverItArrives) {
  TempDir d;
  auto server = makeIdentity(d, "server");
  auto client = makeIdentity(d, "client");
  auto s = ClientTLS(client, server.fp);
  ASSERT_TRUE(s.ok());

  // After the handshake: the gate's refusal is read with the reply.
  {
    OneServer srv(
        server, [](const std::string&) { return Error::make("no"); },
        [](TlsConn& c, Error e) {
          EXPECT_TRUE(e);
          // The client's hello may still lie unread in the socket. A plain close could then reset
          // the connection and lose the alert the client has to read.
          lingerClose(c);
        });
    auto c = Dial(Context::background(), srv.addr(), *s);
    // Dial succeeds although the gate refuses: in TLS 1.3 the client is done once it has sent its
    // certificate and Finished, before it hears the server's verdict.
    ASSERT_TRUE(c.ok()) << c.error().text();
    Reply r;
    Hello h;
    h.Op = "list";
    Error e = RequestContext(Context::background(), **c, h, r);
    EXPECT_TRUE(e.same(ErrRefusedKey)) << e.text();
  }

  // In the handshake: a server that answers the client hello with the
  // alert at once.
  {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    // A plain TCP peer without TLS, so the client gets the alert while its handshake still waits
    // for an answer. The answer does not depend on the client hello, so one read is enough and
    // lingerClose drains the rest.
    Task t([&] {
      auto c = (*l)->accept();
      if (!c) return;
      char buf[512];
      (*c)->read(buf, sizeof buf);
      const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x2a};
      (*c)->write(alert, sizeof alert);
      lingerClose(**c);
    });
    auto c = Dial(Context::background(), (*l)->addr(), *s);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().same(ErrRefusedKey)) << c.error().text();
  }

  // In the write of the hello: a stream that reports the alert there.
  struct AlertOnWrite : Conn {
    // If RequestContext went on to read after the failed write, it would meet this end of stream
    // and return a different error.
    IoResult read(void*, size_t) override { return {0, ErrEOF}; }
    IoResult write(const void*, size_t) override { return {0, ErrTlsBadCertificate}; }
    Error close() override { return {}; }
    void setReadDeadline(TimePoint) override {}
    void setWriteDeadline(TimePoint) override {}
  } conn;
  Reply r;
  Hello h;
  h.Op = "list";
  EXPECT_TRUE(RequestContext(Context::background(), conn, h, r).same(ErrRefusedKey));
  // Other failures keep their own text.
  EXPECT_FALSE(refusedKey(ErrEOF));
  // A wrapped alert still counts, so adding context to a read error does not hide the refusal.
  EXPECT_TRUE(refusedKey(Error::wrap("read", ErrTlsBadCertificate)));
}

TEST(Wire, RequestReportsThePeersWordsAndEndsOnCancel) {
  TempDir d;
  auto server = makeIdentity(d, "server");
  auto client = makeIdentity(d, "client");
  auto s = ClientTLS(client, server.fp);
  ASSERT_TRUE(s.ok());
  {
    OneServer srv(server, allowAll(), [](TlsConn& c, Error) {
      Hello h;
      if (ReadLine(c, h)) return;
      Reply r;
      // OK stays false by default, which is what turns this reply into a RemoteError.
      r.Err = "too many sessions";
      WriteLine(c, r);
    });
    auto c = Dial(Context::background(), srv.addr(), *s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Reply r;
    Hello h;
    h.Op = "usbip";
    Error e = RequestContext(Context::background(), **c, h, r);
    EXPECT_EQ(e.text(), "peer: too many sessions");
    EXPECT_TRUE(e.is(ErrRemote));
    EXPECT_EQ(RemoteMsg(e), "too many sessions");
    // The reply is filled in even though the request returned an error.
    EXPECT_EQ(r.Err, "too many sessions");
    // Whoever answers may be no node of ours: its control codes do not
    // reach a terminal, and an empty reason still reads as one.
    EXPECT_EQ(RemoteError("\x1b]0;title\a\x1b[2Jrevoked").text(),
              "peer: \\x1b]0;title\\a\\x1b[2Jrevoked");
    EXPECT_EQ(RemoteError("").text(), "peer: no reason given");
  }
  {
    // The server reads the hello and never answers.
    std::atomic<bool> gotHello{false};
    // Holds the handler in wait() with the connection open, so the request cannot end because the
    // server hung up.
    Context serverDone = Context::background().child();
    OneServer srv(server, allowAll(), [&](TlsConn& c, Error) {
      Hello h;
      if (ReadLine(c, h)) return;
      gotHello = true;
      serverDone.wait();
    });
    auto c = Dial(Context::background(), srv.addr(), *s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Context ctx = Context::background().child();
    Task canceller([&] {
      // Waiting for the hello puts the cancel after the write, when the client has nothing left
      // but to wait for the reply.
      waitUntil([&] { return gotHello.load(); });
      ctx.cancel();
    });
    Reply r;
    Hello h;
    h.Op = "list";
    Error e = RequestContext(ctx, **c, h, r);
    // The cancel closes the connection, and the read fails because of it; the caller must still
    // see the cancel and not that read error.
    EXPECT_TRUE(e.same(ErrCanceled)) << e.text();
    char b;
    EXPECT_TRUE((*c)->read(&b, 1).err) << "the connection is closed";
    // Lets the handler return; without it, it would stay in wait() while the server goes out of
    // scope.
    serverDone.cancel();
  }
}

}  // namespace
}  // namespace vc::wire
