#include "pump/pump.h"
#include "pump/test_joint.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/spawn.h"
#include "sock_test_util.h"
#include "test_util.h"

namespace vc::pump {
namespace {

using namespace std::chrono_literals;

// Passes everything to a real connection but fails writes after `limit`
// bytes, with its own error.
class LimitedWriter : public Conn {
 public:
  LimitedWriter(Conn& inner, size_t limit) : inner_(inner), limit_(limit) {}
  IoResult read(void* buf, size_t n) override { return inner_.read(buf, n); }
  IoResult write(const void* buf, size_t n) override {
    size_t room = limit_ - written_;
    if (n <= room) {
      IoResult r = inner_.write(buf, n);
      written_ += r.n;
      return r;
    }
    IoResult r = inner_.write(buf, room);
    written_ += r.n;
    return {r.n, r.err ? r.err : failure};
  }
  Error close() override { return inner_.close(); }
  void setReadDeadline(TimePoint t) override { inner_.setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_.setWriteDeadline(t); }

  const Error failure = Error::make("write: injected failure");

 private:
  Conn& inner_;
  size_t limit_;
  size_t written_ = 0;
};

// Passes everything to a real connection and counts the trims asked of it.
class TrimCounter : public Conn {
 public:
  explicit TrimCounter(Conn& inner) : inner_(inner) {}
  IoResult read(void* buf, size_t n) override { return inner_.read(buf, n); }
  IoResult write(const void* buf, size_t n) override { return inner_.write(buf, n); }
  Error waitReadable(TimePoint limit) override { return inner_.waitReadable(limit); }
  void trimRead() override { ++reads; }
  void trimWrite() override { ++writes; }
  Error close() override { return inner_.close(); }
  void setReadDeadline(TimePoint t) override { inner_.setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_.setWriteDeadline(t); }

  std::atomic<int> reads{0}, writes{0};

 private:
  Conn& inner_;
};

std::string readN(Conn& c, size_t n) {
  std::string s(n, '\0');
  Error e = c.readFull(s.data(), n);
  EXPECT_TRUE(e.ok()) << e.text();
  return s;
}

// Bytes read until the stream stops; the error that stopped it.
Error drain(Conn& c) {
  char buf[4096];
  for (;;) {
    IoResult r = c.read(buf, sizeof buf);
    if (r.err) return r.err;
  }
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

TEST(Pump, CopiesBothWaysAndEndOfStreamIsClean) {
  Joint j;
  Stats st;
  auto done = std::async(std::launch::async, [&] { return pump::Run(*j.a, *j.b, &st); });

  // Both directions at once, large enough to fill the socket buffers.
  const std::string up = pattern(3 << 20, 1), down = pattern(2 << 20, 7);
  std::string gotUp, gotDown;
  {
    Task w1([&] { EXPECT_TRUE(j.outerA->writeAll(up).ok()); });
    Task w2([&] { EXPECT_TRUE(j.outerB->writeAll(down).ok()); });
    Task r1([&] { gotUp = readN(*j.outerB, up.size()); });
    gotDown = readN(*j.outerA, down.size());
  }
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // The A side ends its stream: the pump tears everything down and reports
  // no error although the other direction then fails on a closed connection.
  ASSERT_TRUE(static_cast<SocketConn&>(*j.outerA).closeWrite().ok());
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(st.AtoB.load(), static_cast<int64_t>(up.size()));
  EXPECT_EQ(st.BtoA.load(), static_cast<int64_t>(down.size()));
  EXPECT_TRUE(drain(*j.outerB).same(ErrEOF));
  char c;
  EXPECT_TRUE(j.a->read(&c, 1).err.same(ErrClosed));
  EXPECT_TRUE(j.b->read(&c, 1).err.same(ErrClosed));
}

TEST(Pump, WriteFailureIsReturnedAndClosesTheOtherSide) {
  Joint j;
  LimitedWriter b(*j.b, 1000);
  Stats st;
  auto done = std::async(std::launch::async, [&] { return pump::Run(*j.a, b, &st); });
  ASSERT_TRUE(j.outerA->writeAll(pattern(5000, 3)).ok());
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().same(b.failure));
  EXPECT_EQ(st.AtoB.load(), 1000);  // what b accepted, counted despite the failure
  EXPECT_EQ(readN(*j.outerB, 1000), pattern(1000, 3));
  // a was closed too: an orderly end, or a reset when bytes the pump never
  // read were still waiting on it.
  Error e = drain(*j.outerA);
  EXPECT_TRUE(e.same(ErrEOF) || e.text().find("connection reset") != std::string::npos) << e.text();
}

TEST(Pump, OutsideCloseEndsRunPromptly) {
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which);
    Joint j;
    auto done = std::async(std::launch::async, [&] { return pump::Run(*j.a, *j.b); });
    // Let data flow first, so the copying tasks are certainly running.
    ASSERT_TRUE(j.outerA->writeAll("ping").ok());
    EXPECT_EQ(readN(*j.outerB, 4), "ping");
    (which == 0 ? j.a : j.b)->close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get().is(ErrClosed));
    EXPECT_TRUE(drain(*j.outerA).same(ErrEOF));
    EXPECT_TRUE(drain(*j.outerB).same(ErrEOF));
  }
}

// A direction gives back its buffers (and asks both ends to) once when bulk
// data stops, whether it goes quiet or turns to small messages, and not
// again for each small message; data goes through intact all along.
TEST(Pump, BuffersGoBackOnceBulkDataStops) {
  Joint j;
  TrimCounter a(*j.a), b(*j.b);
  auto done = std::async(std::launch::async, [&] { return pump::Run(a, b); });
  auto bulk = [&](size_t n, int seed) {
    const std::string data = pattern(n, seed);
    Task w([&] { EXPECT_TRUE(j.outerA->writeAll(data).ok()); });
    EXPECT_TRUE(readN(*j.outerB, data.size()) == data);
  };
  auto smallOnes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string msg = pattern(100, i);
      ASSERT_TRUE(j.outerA->writeAll(msg).ok());
      ASSERT_EQ(readN(*j.outerB, msg.size()), msg);
    }
  };
  bulk(300 << 10, 5);
  // Quiet: given back after a second.
  ASSERT_TRUE(testing::waitUntil([&] { return a.reads > 0 && b.writes > 0; }, 20s));
  smallOnes(20);
  EXPECT_EQ(a.reads.load(), 1);
  EXPECT_EQ(b.writes.load(), 1);
  // The B to A direction has moved nothing and holds nothing to give back.
  EXPECT_EQ(b.reads.load(), 0);
  EXPECT_EQ(a.writes.load(), 0);

  bulk(200 << 10, 9);
  smallOnes(20);
  EXPECT_EQ(a.reads.load(), 2);
  EXPECT_EQ(b.writes.load(), 2);
  ASSERT_TRUE(j.outerB->writeAll("back").ok());
  EXPECT_EQ(readN(*j.outerA, 4), "back");
  j.outerA->close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

// Bulk data that ends on a buffer edge, or with a small message behind it,
// is still given back once the direction goes quiet.
TEST(Pump, BuffersGoBackWhenBulkEndsOnAnEdgeOrWithASmallTail) {
  struct Case {
    const char* name;
    size_t bulk, tail;
  };
  for (const Case& c : {Case{"exactly the small buffer", 4096, 0},
                        Case{"a small message after bulk", 300 << 10, 100}}) {
    SCOPED_TRACE(c.name);
    Joint j;
    TrimCounter a(*j.a), b(*j.b);
    auto done = std::async(std::launch::async, [&] { return pump::Run(a, b); });
    const std::string data = pattern(c.bulk, 3), tail = pattern(c.tail, 4);
    {
      Task w([&] { EXPECT_TRUE(j.outerA->writeAll(data).ok()); });
      EXPECT_TRUE(readN(*j.outerB, data.size()) == data);
    }
    if (!tail.empty()) {
      ASSERT_TRUE(j.outerA->writeAll(tail).ok());
      EXPECT_EQ(readN(*j.outerB, tail.size()), tail);
    }
    EXPECT_TRUE(testing::waitUntil([&] { return a.reads > 0 && b.writes > 0; }, 20s));
    ASSERT_TRUE(j.outerA->writeAll("more").ok());
    EXPECT_EQ(readN(*j.outerB, 4), "more");
    j.outerA->close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  }
}

TEST(Pump, ReadErrorIsReturned) {
  if (testing::underWine()) GTEST_SKIP() << "wine ends a socket closed with a zero linger in order";
  Joint j;
  // A reset (not an orderly end) on the A side is an error, not a clean end.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(j.outerA->fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg),
                       sizeof lg),
            0);
  auto done = std::async(std::launch::async, [&] { return pump::Run(*j.a, *j.b); });
  ASSERT_TRUE(j.outerA->writeAll("x").ok());
  EXPECT_EQ(readN(*j.outerB, 1), "x");
  j.outerA->close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  Error e = done.get();
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.text().find("connection reset"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace vc::pump
