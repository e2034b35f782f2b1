#include "pump/pump.h"

#include <memory>
#include <mutex>

#include "base/process.h"
#include "base/spawn.h"

namespace vc::pump {

namespace {

constexpr size_t kBufSize = 128 * 1024;
// Small messages are read through a buffer of this size on the stack.
constexpr size_t kSmallRead = 4 * 1024;
// This many small reads in a row: the direction has turned to small
// messages (one among bulk data is the head of the next burst).
constexpr int kSmallRun = 4;
// A direction quiet this long after bulk data gives its buffers back.
constexpr Duration kQuiet = std::chrono::seconds(1);

// Counts what the inner writer accepted, also on a failed write.
struct counter {
  Conn& w;
  std::atomic<int64_t>& n;
  IoResult write(const void* buf, size_t len) {
    IoResult r = w.write(buf, len);
    n.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    return r;
  }
};

// Copies until the source ends or a read or write fails; no error means
// the source reached the end of its stream.
//
// Bulk data goes through a 128 KiB buffer, taken when a read fills the
// small one. An attached but idle device should not keep it, nor the
// connections' buffers of that size: a direction gives them back when it
// turns to small messages, or a second after bulk data stops, so no read
// blocks for good while it holds them. Small messages never wait with a
// time limit, which would cost each round trip a timer.
Error copy(Conn& src, counter dst) {
  char small[kSmallRead];
  // Held, buffers of bulk size may be kept on either end too.
  std::unique_ptr<char[]> big;
  int smallRun = 0;
  auto release = [&] {
    big.reset();
    src.trimRead();
    dst.w.trimWrite();
    trimHeap();
    smallRun = 0;
  };
  for (;;) {
    if (big && src.waitReadable(Clock::now() + kQuiet).same(ErrTimeout)) release();
    char* buf = big ? big.get() : small;
    size_t cap = big ? kBufSize : kSmallRead;
    IoResult r = src.read(buf, cap);
    if (r.n > 0) {
      IoResult w = dst.write(buf, r.n);
      if (w.err) return w.err;
    }
    if (r.err) return r.err.same(ErrEOF) ? Error() : r.err;
    if (r.n == cap) {
      if (!big) big = std::make_unique_for_overwrite<char[]>(kBufSize);
      smallRun = 0;
      continue;
    }
    if (r.n < kSmallRead) {
      if (big && ++smallRun >= kSmallRun) release();
      continue;
    }
    // Only the big buffer takes a read this size without filling it.
    smallRun = 0;
  }
}

}  // namespace

Error Run(Conn& a, Conn& b, Stats* stats) {
  Stats own;
  Stats& st = stats ? *stats : own;
  std::once_flag once;
  Error first;
  auto report = [&](Error e) {
    std::call_once(once, [&] {
      first = std::move(e);
      // Closing both ends wakes the other direction; what it reports then
      // (typically a use of a closed connection) is dropped.
      a.close();
      b.close();
    });
  };
  {
    // One direction on a task of its own, the other on the caller's thread.
    // Without that task this joint fails; the node goes on.
    auto ab = Task::start([&] { report(copy(a, counter{b, st.AtoB})); });
    if (!ab) {
      report(ab.error());
      return first;
    }
    report(copy(b, counter{a, st.BtoA}));
  }
  // The copies' buffers were freed in their threads' arenas, which glibc
  // keeps resident; hand the free pages back once a session is over.
  trimHeap();
  return first;
}

}  // namespace vc::pump
