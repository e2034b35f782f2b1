// Cancellation tokens with parent/child links and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace vc {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

namespace detail {
struct CtxState;
}

// Handle to a callback registered with Context::afterCancel.
class AfterCancel {
 public:
  AfterCancel() = default;
  AfterCancel(std::weak_ptr<detail::CtxState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  // Unregisters the callback; true when that prevented the call (it had
  // neither run nor started).
  bool stop();

 private:
  std::weak_ptr<detail::CtxState> st_;
  uint64_t id_ = 0;
};

// A shared handle; copies refer to the same token.
class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  // A child that is cancelled with this one, or on its own.
  Context child() const;
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

  void cancel() const;
  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded, or empty while running.
  Error err() const;
  // Zero time_point when there is none.
  TimePoint deadline() const;

  // Blocks until done or until timeout passes; true when done.
  bool wait() const;
  bool waitFor(Duration timeout) const;

  // Runs fn once when the token is cancelled (at once when it already is),
  // on the cancelling thread. fn must not block for long.
  AfterCancel afterCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::CtxState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::CtxState> st_;
};

}  // namespace vc
