// The runtime guarantees that the rest of the system builds on: prompt
// wake-ups on close and deadlines, full-duplex TLS, hard closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "identity/identity.h"
#include "sock_test_util.h"
#include "test_tls.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  ConnPtr a, b;
};

Pair pair() {
  auto p = tcpPair();
  EXPECT_TRUE(p.ok()) << p.error().text();
  return {std::move(p->first), std::move(p->second)};
}

// Runs op in a task and returns how long it took and its error once it ends
// after trigger() has been called.
template <class Op, class Trigger>
std::pair<Duration, Error> blockedThen(Op op, Trigger trigger) {
  std::atomic<long> tid{0};
  Error got;
  TimePoint ended;
  Task t([&] {
    tid = testing::currentThreadId();
    got = op();
    ended = Clock::now();
  });
  // Trigger once the task sleeps in the kernel, that is, blocks in op.
  EXPECT_TRUE(testing::waitUntil([&] { return tid != 0 && testing::threadSleeps(tid); }));
  TimePoint fired = Clock::now();
  trigger();
  t.join();
  return {ended - fired, got};
}

TEST(Runtime, CloseFromAnotherThreadWakesBlockedCalls) {
  {
    Pair p = pair();
    char buf[16];
    auto [took, err] =
        blockedThen([&] { return p.a->read(buf, sizeof buf).err; }, [&] { p.a->close(); });
    EXPECT_TRUE(err.is(ErrClosed)) << err.text();
    EXPECT_LT(took, 10s);  // woken, not left blocked
  }
  {
    Pair p = pair();
    // Fill the socket buffers so write blocks: nobody reads the other end.
    std::string big(64 << 20, 'x');
    auto [took, err] =
        blockedThen([&] { return p.a->write(big.data(), big.size()).err; }, [&] { p.a->close(); });
    EXPECT_TRUE(err.is(ErrClosed)) << err.text();
    EXPECT_LT(took, 10s);  // woken, not left blocked
  }
  {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto [took, err] = blockedThen([&] { return (*l)->accept().error(); }, [&] { (*l)->close(); });
    EXPECT_TRUE(err.is(ErrClosed)) << err.text();
    EXPECT_LT(took, 10s);  // woken, not left blocked
  }
}

TEST(Runtime, PastDeadlineWakesBlockedReadWithTimeout) {
  Pair p = pair();
  char buf[16];
  auto [took, err] = blockedThen([&] { return p.a->read(buf, sizeof buf).err; },
                                 [&] { p.a->setReadDeadline(Clock::now() - 1s); });
  EXPECT_TRUE(err.is(ErrTimeout)) << err.text();
  EXPECT_LT(took, 10s);  // woken, not left blocked
  // Clearing the deadline makes the connection usable again.
  p.a->setReadDeadline({});
  ASSERT_FALSE(p.b->writeAll("hi"));
  EXPECT_FALSE(p.a->readFull(buf, 2));
}

// A writer that must not stop reading for long writes what the other end
// takes within its wait and keeps the rest; nothing is lost or reordered.
TEST(Runtime, WriteWithinStopsAtItsWaitAndLosesNothing) {
  Pair p = pair();
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  TimePoint t0 = Clock::now();
  IoResult r = p.a->writeWithin(big.data(), big.size(), 20ms);
  EXPECT_TRUE(r.err.is(ErrTimeout)) << r.err.text();
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
  EXPECT_GE(Clock::now() - t0, 20ms);
  EXPECT_LT(Clock::now() - t0, 10s);
  std::string got(big.size(), '\0');
  Task reader([&] { EXPECT_FALSE(p.b->readFull(got.data(), got.size())); });
  size_t at = r.n;
  while (at < big.size()) {
    IoResult more = p.a->writeWithin(big.data() + at, big.size() - at, 1s);
    ASSERT_TRUE(!more.err || more.err.is(ErrTimeout)) << more.err.text();
    at += more.n;
  }
  reader.join();
  EXPECT_TRUE(got == big);
}

TEST(Runtime, EveryTcpSocketHasNoDelay) {
  Pair p = pair();
  for (Conn* c : {p.a.get(), p.b.get()})
    EXPECT_GT(testing::intOption(c->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
}

struct TlsPair {
  std::unique_ptr<TlsConn> client, server;
};

TlsPair tlsPair() {
  Pair p = pair();
  auto sctx = TlsContext::make(vc::testing::nodeTlsConfig(true, "srv"));
  auto cctx = TlsContext::make(vc::testing::nodeTlsConfig(false, "cli"));
  EXPECT_TRUE(sctx.ok() && cctx.ok());
  TlsPair t{std::make_unique<TlsConn>(std::move(p.a), *cctx),
            std::make_unique<TlsConn>(std::move(p.b), *sctx)};
  Error serr;
  Task s([&] { serr = t.server->handshake(Context::background()); });
  Error cerr = t.client->handshake(Context::background());
  s.join();
  EXPECT_FALSE(cerr) << cerr.text();
  EXPECT_FALSE(serr) << serr.text();
  return t;
}

TEST(Runtime, TlsCarriesDataBothWaysAtOnce) {
  TlsPair t = tlsPair();
  EXPECT_EQ(t.client->version(), TLS1_3_VERSION);
  EXPECT_EQ(t.client->alpnSelected(), "velcord/1");
  constexpr size_t kTotal = 8 << 20;
  // Each side writes and reads at the same time from two tasks; with a lock
  // held across socket waits this would deadlock once buffers fill.
  auto pump = [&](TlsConn& c, char tag, std::atomic<size_t>& got, Error& werr, Error& rerr) {
    Task w([&] {
      std::string chunk(64 << 10, tag);
      for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        if ((werr = c.write(chunk.data(), chunk.size()).err)) return;
      }
    });
    std::vector<char> buf(32 << 10);
    char other = tag == 'c' ? 's' : 'c';
    while (got < kTotal) {
      IoResult r = c.read(buf.data(), buf.size());
      if (r.err) {
        rerr = r.err;
        break;
      }
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != other) {
          rerr = Error::make("corrupted byte");
          return;
        }
      }
      got += r.n;
    }
  };
  std::atomic<size_t> gotC{0}, gotS{0};
  Error we1, re1, we2, re2;
  Task a([&] { pump(*t.client, 'c', gotC, we1, re1); });
  Task b([&] { pump(*t.server, 's', gotS, we2, re2); });
  a.join();
  b.join();
  EXPECT_FALSE(we1 || re1 || we2 || re2) << we1.text() << re1.text() << we2.text() << re2.text();
  EXPECT_EQ(gotC.load(), kTotal);
  EXPECT_EQ(gotS.load(), kTotal);
}

// What reaches the raw socket of the other side after each kind of close.
std::string bytesAfterClose(bool hard) {
  TlsPair t = tlsPair();
  Conn& raw = t.server->transport();
  if (hard)
    t.client->hardClose();
  else
    t.client->close();
  std::string seen;
  char buf[256];
  raw.setReadDeadline(Clock::now() + 10s);
  for (;;) {
    IoResult r = raw.read(buf, sizeof buf);
    if (r.err) break;
    seen.append(buf, r.n);
  }
  return seen;
}

TEST(Runtime, HardCloseSendsNoClosingAlert) {
  EXPECT_TRUE(bytesAfterClose(true).empty());
  // An orderly close sends one encrypted alert record (type 23 in TLS 1.3).
  std::string orderly = bytesAfterClose(false);
  ASSERT_FALSE(orderly.empty());
  EXPECT_EQ(orderly[0], 23);
}

TEST(Runtime, TlsCloseWakesBlockedRead) {
  TlsPair t = tlsPair();
  char buf[16];
  auto [took, err] = blockedThen([&] { return t.server->read(buf, sizeof buf).err; },
                                 [&] { t.server->hardClose(); });
  EXPECT_TRUE(err) << "read should fail";
  EXPECT_LT(took, 10s);  // woken, not left blocked
}

// Addresses are read while another thread closes the connection (a node
// stopping while a connection task logs its peer); ThreadSanitizer checks.
TEST(Runtime, AddressesWhileClosing) {
  Pair p = pair();
  EXPECT_EQ(p.b->remoteAddr(), p.a->localAddr());
  std::atomic<bool> go{false};
  Task reader([&] {
    while (!go) {
    }
    for (int i = 0; i < 2000; ++i) {
      (void)p.b->remoteAddr();
      (void)p.b->localAddr();
      (void)p.b->fd();
    }
  });
  go = true;
  p.b->close();
  reader.join();
  EXPECT_EQ(p.b->remoteAddr(), "");
  EXPECT_EQ(p.b->fd(), kNoSocket);
}

// Whoever connects to the temporary listener first is not taken for the
// dialled end.
TEST(Runtime, LoopbackPairTakesOnlyTheDialledEnd) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto stranger = dialTcp(Context::background(), (*l)->addr(), 5s);
  ASSERT_TRUE(stranger.ok());
  auto p = pairThrough(**l);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->second->remoteAddr(), p->first->localAddr());
  ASSERT_FALSE(p->first->writeAll("ok"));
  char b[2];
  ASSERT_FALSE(p->second->readFull(b, 2));
  // The stranger's connection was closed.
  (*stranger)->setReadDeadline(Clock::now() + 10s);
  IoResult r = (*stranger)->read(b, 1);
  EXPECT_TRUE(r.err && !r.err.is(ErrTimeout)) << r.err.text();
}

// A refused address is closed inside accept, before it becomes a
// connection; the next one from another address is handed out, tuned.
TEST(Runtime, AcceptDropsRefusedAddresses) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::vector<std::string> seen;
  std::mutex mu;
  auto drop = [&](const std::string& ip) {
    std::lock_guard lk(mu);
    seen.push_back(ip);
    return ip == "127.0.0.9";
  };
  auto blocked = dialTcp(Context::background(), (*l)->addr(), 5s, "127.0.0.9");
  ASSERT_TRUE(blocked.ok()) << blocked.error().text();
  auto good = dialTcp(Context::background(), (*l)->addr(), 5s, "127.0.0.10");
  ASSERT_TRUE(good.ok()) << good.error().text();
  auto c = (*l)->accept(drop);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->remoteAddr(), (*good)->localAddr());
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.9", "127.0.0.10"}));
  EXPECT_GT(testing::intOption((*c)->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
  char b;
  (*blocked)->setReadDeadline(Clock::now() + 10s);
  IoResult r = (*blocked)->read(&b, 1);
  EXPECT_TRUE(r.err && !r.err.is(ErrTimeout)) << r.err.text();
}

// The looks that do not wait: a connection queued on a listener, bytes
// queued on a connection, and a watch that notices the peer hang up while
// a request is being handled.
TEST(Runtime, PendingInputAndHangupAreSeenWithoutReading) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE((*l)->pending());
  auto c = dialTcp(Context::background(), (*l)->addr(), 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE(testing::waitUntil([&] { return (*l)->pending(); }));
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok()) << s.error().text();

  EXPECT_FALSE(inputWaiting(**s));
  ASSERT_FALSE((*c)->writeAll("x"));
  EXPECT_TRUE(testing::waitUntil([&] { return inputWaiting(**s); }));
  char b;
  ASSERT_FALSE((*s)->readFull(&b, 1));

  {
    // Bytes of a next request are no hang-up.
    Context ctx = Context::background().child();
    HangupWatch watch(**s, ctx);
    ASSERT_FALSE((*c)->writeAll("y"));
    EXPECT_TRUE(testing::waitUntil([&] { return inputWaiting(**s); }));
    EXPECT_FALSE(ctx.done());
  }
  ASSERT_FALSE((*s)->readFull(&b, 1));
  {
    Context ctx = Context::background().child();
    HangupWatch watch(**s, ctx);
    (*c)->close();
    EXPECT_TRUE(testing::waitUntil([&] { return ctx.done(); }));
  }
  // Without a peer that hangs up, the watch ends with its scope.
  auto p = tcpPair();
  ASSERT_TRUE(p.ok());
  Context quiet = Context::background().child();
  { HangupWatch watch(*p->second, quiet); }
  EXPECT_FALSE(quiet.done());
}

// Nothing listening is its own error, which the peer link turns into
// advice; the text is the same on every system.
TEST(Runtime, DialToAClosedPortIsRefused) {
  auto l = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->addr();
  l->reset();
  auto c = dialTcp(Context::background(), addr, 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(ErrConnRefused)) << c.error().text();
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: connection refused");
}

// A closed listener's port refuses at once, while the object lives on,
// whether or not an accept was waiting on it.
TEST(Runtime, ClosedListenerRefusesNewConnections) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "accept waiting" : "no accept");
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    const std::string addr = (*l)->addr();
    if (waiting) {
      auto [took, err] =
          blockedThen([&] { return (*l)->accept().error(); }, [&] { (*l)->close(); });
      EXPECT_TRUE(err.is(ErrClosed)) << err.text();
    } else {
      EXPECT_FALSE((*l)->close());
    }
    EXPECT_EQ((*l)->addr(), addr);
    auto c = dialTcp(Context::background(), addr, 10s);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is(ErrConnRefused)) << c.error().text();
  }
}

}  // namespace
}  // namespace vc
