// The serial attachment tests' fixture: a node paired with the stand-in
// board, a range of free local ports and a watcher driven by hand.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>

#include "board.h"
#include "node_fixture.h"

namespace vc::testing {

using serialboard::Board;
using serialboard::Script;

using namespace std::string_literals;
using backend::Attached;
using serialboard::Board;
using serialboard::Script;

// Drives the watcher's passes by hand instead of every 60 s.
class Ticker {
 public:
  bool wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    back_ = consumed_;
    cv_.notify_all();
    while (pending_ == 0) {
      if (ctx.done()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
    pending_--;
    consumed_++;
    return true;
  }
  // One pass; returns once the watcher has made it and is waiting again
  // (or stop fired).
  void tickAndWait(const Context& stop) {
    std::unique_lock lk(mu_);
    const int want = consumed_ + pending_ + 1;
    pending_++;
    cv_.notify_all();
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (back_ < want && !stop.done() && Clock::now() < limit)
      cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
  // One pass, without waiting for it (for a pass that ends the watcher).
  void tick() {
    std::lock_guard lk(mu_);
    pending_++;
    cv_.notify_all();
  }
  std::function<bool(const Context&)> fn() {
    return [this](const Context& c) { return wait(c); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;   // passes asked for, not yet begun
  int consumed_ = 0;  // passes begun
  int back_ = 0;      // passes finished when the watcher last came back
};

// A base port with the next few ports free now, away from 7000 which other
// programs on the machine may hold.
inline int freePortRange(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 200; tries++) {
    int base = 20000 + static_cast<int>(rng() % 30000);
    bool ok = true;
    for (int p = base; p < base + n && ok; p++) ok = bool(listenTcp(strprintf("127.0.0.1:%d", p)));
    if (ok) return base;
  }
  throw std::runtime_error("no free port range");
}

inline std::string portOf(backend::Attached& a) {
  std::string w = a.Where();
  const std::string pre = "serial port tcp://";
  EXPECT_EQ(w.rfind(pre, 0), 0u) << w;
  EXPECT_NE(w.find(" (also rfc2217://)"), std::string::npos) << w;
  return w.substr(pre.size(), w.find(' ', pre.size()) - pre.size());
}

inline ConnPtr connect(const std::string& addr) {
  auto c = dialTcp(Context::background(), addr, std::chrono::seconds(10));
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// Reads exactly n bytes within a bound.
inline std::string readN(Conn& c, size_t n) {
  std::string s(n, '\0');
  c.setReadDeadline(Clock::now() + std::chrono::seconds(20));
  Error e = c.readFull(s.data(), n);
  c.setReadDeadline(TimePoint{});
  if (e) return "<" + e.text() + ">";
  return s;
}

// True when the other side ends the connection (within a bound).
inline bool closedByPeer(Conn& c) {
  c.setReadDeadline(Clock::now() + std::chrono::seconds(20));
  char b;
  for (;;) {
    IoResult r = c.read(&b, 1);
    if (r.err) return !r.err.is(ErrTimeout);
  }
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Board::Start(boardDir_.path(), "board");
    ASSERT_TRUE(b) << b.error().text();
    board_ = std::move(*b);
    node_ = std::make_unique<Node>("desk");
    auto code = board_->issueCode();
    ASSERT_TRUE(code);
    auto name = node_->d().Pair(Context::background(), board_->addr(), *code, false);
    ASSERT_TRUE(name) << name.error().text();
    ASSERT_EQ(*name, "board");
    base_ = freePortRange(4);
    settings_.firstPort = base_;
    settings_.lastPort = base_ + 3;
    settings_.watchTick = ticker_.fn();
    node_->d().SetSerialSettings(settings_);
  }

  void addAttachment(const std::string& spec, const std::string& listen = "") {
    ASSERT_FALSE(node_->store().Update([&](config::Config& c) {
      c.attach.push_back({"board", spec, listen});
      return Error();
    }));
  }
  std::string storedListen(config::Store& s, const std::string& spec) {
    for (const auto& a : s.Get().attach)
      if (a.device == spec) return a.listen;
    return "<none>";
  }
  std::unique_ptr<backend::Attached> attach(const std::string& spec = "1-1",
                                            const std::string& busid = "1-1") {
    auto a = node_->d().serialAttach(attempt_, "board", spec, busid);
    if (!a) throw std::runtime_error(a.error().text());
    return std::move(*a);
  }
  std::string at(int off) { return strprintf("127.0.0.1:%d", base_ + off); }

  TempDir boardDir_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<Node> node_;
  Ticker ticker_;
  daemon::Daemon::SerialSettings settings_;
  int base_ = 0;
  Context attempt_ = Context::background().child();
};

}  // namespace vc::testing
