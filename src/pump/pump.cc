#include "pump/pump.h"

#include <malloc.h>

#include <memory>
#include <mutex>

#include "base/spawn.h"

namespace vc::pump {

namespace {

constexpr size_t kBufSize = 128 * 1024;
// A direction quiet this long gives its buffers back until data comes again.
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
Error copy(Conn& src, counter dst) {
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      if (Error e = src.waitReadable(TimePoint{})) return e;
      buf = std::make_unique_for_overwrite<char[]>(kBufSize);
    }
    IoResult r = src.read(buf.get(), kBufSize);
    if (r.n > 0) {
      IoResult w = dst.write(buf.get(), r.n);
      if (w.err) return w.err;
    }
    if (r.err) return r.err.same(ErrEOF) ? Error() : r.err;
    // A short read drained the source; when nothing follows for a while,
    // an attached but idle device should not keep bulk-sized buffers.
    if (r.n < kBufSize && src.waitReadable(Clock::now() + kQuiet).same(ErrTimeout)) {
      buf.reset();
      src.trimRead();
      dst.w.trimWrite();
      malloc_trim(0);
    }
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
    Task ab([&] { report(copy(a, counter{b, st.AtoB})); });
    report(copy(b, counter{a, st.BtoA}));
  }
  // The copies' buffers were freed in their threads' arenas, which glibc
  // keeps resident; hand the free pages back once a session is over.
  malloc_trim(0);
  return first;
}

}  // namespace vc::pump
