// Bulk traffic both ways through a node-like link (plain TCP, pump, TLS,
// TLS, pump, plain TCP) with small socket buffers, as a USB disk makes it.
// A link that stops moving fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/conn.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "pump/pump.h"
#include "sock_test_util.h"
#include "test_tls.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

ConnPtr take(Result<std::pair<ConnPtr, ConnPtr>>& p, bool first) {
  return std::move(first ? p->first : p->second);
}

void smallBuffers(Conn& c) {
  // The kernel doubles these; a slow link has buffers of this order.
  int size = 32 * 1024;
  testing::setIntOption(c.fd(), SOL_SOCKET, SO_SNDBUF, size);
  testing::setIntOption(c.fd(), SOL_SOCKET, SO_RCVBUF, size);
}

// A client on x and a server on y that finished their handshake.
struct TlsPair {
  std::unique_ptr<TlsConn> client, server;
  Error err;  // the handshake's, the client's first
};

TlsPair handshaken(ConnPtr x, ConnPtr y) {
  TlsPair t;
  auto cctx = TlsContext::make(testing::nodeTlsConfig(false, "a"));
  auto sctx = TlsContext::make(testing::nodeTlsConfig(true, "b"));
  if (!cctx || !sctx) {
    t.err = !cctx ? cctx.error() : sctx.error();
    return t;
  }
  t.client = std::make_unique<TlsConn>(std::move(x), *cctx);
  t.server = std::make_unique<TlsConn>(std::move(y), *sctx);
  Error serr;
  Task s([&] { serr = t.server->handshake(Context::background()); });
  Error cerr = t.client->handshake(Context::background());
  s.join();
  t.err = cerr ? cerr : serr;
  return t;
}

TlsPair handshakenOverLoopback() {
  auto p = tcpPair();
  if (!p) return TlsPair{nullptr, nullptr, p.error()};
  return handshaken(take(p, true), take(p, false));
}

struct Link {
  ConnPtr outerA, a, outerB, b;
  std::unique_ptr<TlsConn> client, server;
};

Link makeLink() {
  Link l;
  auto p1 = tcpPair(), p2 = tcpPair(), p3 = tcpPair();
  EXPECT_TRUE(p1.ok() && p2.ok() && p3.ok());
  l.outerA = take(p1, true);
  l.a = take(p1, false);
  l.b = take(p3, true);
  l.outerB = take(p3, false);
  ConnPtr x = take(p2, true), y = take(p2, false);
  smallBuffers(*x);
  smallBuffers(*y);
  TlsPair t = handshaken(std::move(x), std::move(y));
  EXPECT_FALSE(t.err) << t.err.text();
  l.client = std::move(t.client);
  l.server = std::move(t.server);
  return l;
}

TEST(TlsDuplex, BulkBothWaysThroughPumpsNeverStalls) {
  constexpr size_t kTotal = 24 << 20;
  // Either direction standing still this long is a stall.
  constexpr auto kStall = 10s;
  for (int round = 0; round < 3; ++round) {
    Link l = makeLink();
    std::atomic<size_t> got[2] = {0, 0};
    std::atomic<int> finished{0};
    Error errs[4];
    auto writer = [&](Conn& c, Error& err) {
      std::vector<char> buf(64 << 10, 'x');
      for (size_t sent = 0; sent < kTotal; sent += buf.size()) {
        if ((err = c.write(buf.data(), buf.size()).err)) break;
      }
    };
    auto reader = [&](Conn& c, std::atomic<size_t>& n, Error& err) {
      std::vector<char> buf(64 << 10);
      while (n < kTotal) {
        IoResult r = c.read(buf.data(), buf.size());
        n += r.n;
        if ((err = r.err)) break;
      }
      ++finished;
    };
    int stalled = -1;
    {
      Task pa([&] { pump::Run(*l.a, *l.client); });
      Task pb([&] { pump::Run(*l.server, *l.b); });
      Task wa([&] { writer(*l.outerA, errs[0]); });
      Task wb([&] { writer(*l.outerB, errs[1]); });
      Task ra([&] { reader(*l.outerA, got[0], errs[2]); });
      Task rb([&] { reader(*l.outerB, got[1], errs[3]); });
      size_t last[2] = {0, 0};
      TimePoint moved[2] = {Clock::now(), Clock::now()};
      while (finished < 2 && stalled < 0) {
        testing::waitUntil([&] { return finished == 2; }, 100ms);
        for (int d = 0; d < 2; ++d) {
          size_t now = got[d];
          if (now != last[d] || now >= kTotal) {
            last[d] = now;
            moved[d] = Clock::now();
          } else if (Clock::now() - moved[d] > kStall) {
            stalled = d;
          }
        }
      }
      // Ends every task, stalled or not.
      l.outerA->close();
      l.outerB->close();
      l.a->close();
      l.b->close();
      l.client->hardClose();
      l.server->hardClose();
    }
    ASSERT_LT(stalled, 0) << "round " << round << ": direction " << stalled
                          << " stopped for 10s after " << got[stalled] << " bytes";
    for (const Error& e : errs) EXPECT_FALSE(e) << e.text();
  }
}

// Records that one receive brought in come back from one read, and the
// peer's closing alert behind them ends the stream only after them.
TEST(TlsRead, BufferedRecordsInOneReadThenTheEnd) {
  TlsPair t = handshakenOverLoopback();
  ASSERT_FALSE(t.err) << t.err.text();
  TlsConn &client = *t.client, &server = *t.server;
  // Three records (16 KiB, 16 KiB and the rest), then close_notify.
  std::string sent(40000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(server.write(sent.data(), sent.size()).err);
  server.close();
  // Each record adds 22 bytes, the alert takes 24.
  const int kOnTheWire = 40000 + 3 * 22 + 24;
  ASSERT_TRUE(testing::waitUntil([&] { return testing::bytesWaiting(client.fd()) >= kOnTheWire; }));
  std::vector<char> buf(64 << 10);
  IoResult r = client.read(buf.data(), buf.size());
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.n, sent.size());
  EXPECT_EQ(std::string(buf.data(), r.n), sent);
  r = client.read(buf.data(), buf.size());
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.same(ErrEOF)) << r.err.text();
}

// A stream that ends inside a record was cut short; one that ends between
// records without the closing alert (a hard close) still ends in order.
TEST(TlsRead, EndInsideARecordIsNotAnOrderlyEnd) {
  struct Case {
    const char* name;
    std::string tail;  // raw bytes after the data, before the end
    bool cut;
  };
  // A record header for 64 bytes of application data and 5 of them.
  const std::string part("\x17\x03\x03\x00\x40\x01\x02\x03\x04\x05", 10);
  for (const Case& c : {Case{"between records", "", false}, Case{"inside a record", part, true}}) {
    SCOPED_TRACE(c.name);
    TlsPair t = handshakenOverLoopback();
    ASSERT_FALSE(t.err) << t.err.text();
    ASSERT_FALSE(t.server->write("data", 4).err);
    if (!c.tail.empty()) {
      ASSERT_FALSE(t.server->transport().writeAll(c.tail));
    }
    ASSERT_TRUE(static_cast<SocketConn&>(t.server->transport()).closeWrite().ok());
    char four[4];
    ASSERT_FALSE(t.client->readFull(four, 4));
    EXPECT_EQ(std::string(four, 4), "data");
    char b[100];
    IoResult r = t.client->read(b, sizeof b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.same(c.cut ? ErrUnexpectedEOF : ErrEOF)) << r.err.text();
  }
}

// waitReadable counts records already received as readable although the
// socket is drained, times out on a quiet stream, wakes for new data and on
// close; trimming both sides between transfers loses nothing.
TEST(TlsRead, WaitReadableAndTrim) {
  TlsPair t = handshakenOverLoopback();
  ASSERT_FALSE(t.err) << t.err.text();
  TlsConn &client = *t.client, &server = *t.server;
  EXPECT_TRUE(client.waitReadable(Clock::now() + 50ms).same(ErrTimeout));

  std::string sent(40000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(server.write(sent.data(), sent.size()).err);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::bytesWaiting(client.fd()) >= 40000; }));
  std::string got(100, '\0');
  ASSERT_FALSE(client.read(got.data(), got.size()).err);
  // The socket is empty now; the rest waits in the connection's buffers.
  EXPECT_FALSE(client.waitReadable(Clock::now()));
  std::vector<char> buf(64 << 10);
  while (got.size() < sent.size()) {
    IoResult r = client.read(buf.data(), buf.size());
    ASSERT_FALSE(r.err) << r.err.text();
    got.append(buf.data(), r.n);
  }
  EXPECT_EQ(got.substr(100), sent.substr(100));
  EXPECT_TRUE(client.waitReadable(Clock::now() + 50ms).same(ErrTimeout));

  for (TlsConn* c : {&client, &server}) {
    c->trimRead();
    c->trimWrite();
  }
  {
    Error waited = ErrTimeout;
    Task w([&] { waited = client.waitReadable(TimePoint{}); });
    std::string more(200000, 'm');
    ASSERT_FALSE(server.write(more.data(), more.size()).err);
    w.join();
    EXPECT_FALSE(waited) << waited.text();
    std::string back;
    while (back.size() < more.size()) {
      IoResult r = client.read(buf.data(), buf.size());
      ASSERT_FALSE(r.err) << r.err.text();
      back.append(buf.data(), r.n);
    }
    EXPECT_EQ(back, more);
    ASSERT_FALSE(client.write("pong", 4).err);
    char four[4];
    ASSERT_FALSE(server.readFull(four, 4));
    EXPECT_EQ(std::string(four, 4), "pong");
  }
  {
    Error waited;
    Task w([&] { waited = client.waitReadable(TimePoint{}); });
    client.hardClose();
    w.join();
    EXPECT_TRUE(waited.is(ErrClosed)) << waited.text();
  }
}

}  // namespace
}  // namespace vc
