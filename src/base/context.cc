/*
 * Keeps cancellation state in a shared CtxState and passes it from parent to child. child()
 * registers a callback on the parent that cancels the child with the parent's reason;
 * withDeadline() also queues the new state with a single timer thread. CtxState::cancel() records
 * the reason, wakes waiters, then runs callbacks one by one with the mutex released.
 * AfterCancel::stop() takes the same mutex to withdraw a callback or to wait for its end.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vc {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  TimePoint deadline{};
  // Ids start at 1, so running == 0 matches no registered callback.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // id of the callback being run, for stop()
  // Link to the parent: our registration there, dropped when we die.
  AfterCancel parentLink;

  // When the last reference goes away inside the parent's callback, this runs on the parent's
  // runner thread. stop() does not wait there, since it would be waiting for itself.
  ~CtxState() { parentLink.stop(); }

  std::thread::id runner;

  // Callbacks are taken one at a time, so stop() can tell "not run yet"
  // from "running" and wait for the latter.
  void cancel(const Error& why) {
    std::unique_lock lk(mu);
    // The first reason stays: a deadline that passes after cancel() changes nothing.
    if (done) return;
    done = true;
    err = why;
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      // Destroys the captures before running is cleared, so a waiting stop() returns only once
      // they are gone. The mutex is free here because their destructors may need it.
      fn = nullptr;
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One process-wide thread fires deadlines; it holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(TimePoint when, std::weak_ptr<CtxState> st) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.emplace(when, std::move(st));
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto st = it->second.lock();
      queue_.erase(it);
      if (!st) continue;
      // cancel() runs callbacks on this thread, and one that calls withDeadline() may take mu_
      // again in add().
      lk.unlock();
      st->cancel(ErrDeadlineExceeded);
      st.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<CtxState>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::CtxState;

bool AfterCancel::stop() {
  auto st = st_.lock();
  if (!st) return false;
  std::unique_lock lk(st->mu);
  if (st->callbacks.erase(id_) > 0) return true;
  // Running on another thread: wait, so the caller may free what it uses.
  if (st->runner != std::this_thread::get_id()) st->cv.wait(lk, [&] { return st->running != id_; });
  return false;
}

Context Context::background() {
  static const std::shared_ptr<CtxState> root = std::make_shared<CtxState>();
  return Context(root);
}

Context Context::child() const {
  auto c = std::make_shared<CtxState>();
  TimePoint parentDeadline;
  {
    std::lock_guard lk(st_->mu);
    parentDeadline = st_->deadline;
  }
  c->deadline = parentDeadline;
  std::weak_ptr<CtxState> weak = c;
  std::shared_ptr<CtxState> parent = st_;
  // The callback holds the child weakly, so the registration does not keep it alive, and the
  // parent strongly, to read its reason. The child's destructor removes the callback. If the
  // parent is already done, it runs at once and the child starts out cancelled.
  c->parentLink = Context(parent).afterCancel([weak, parent] {
    if (auto s = weak.lock()) {
      Error why;
      {
        std::lock_guard lk(parent->mu);
        why = parent->err;
      }
      s->cancel(why);
    }
  });
  return Context(c);
}

Context Context::withDeadline(TimePoint deadline) const {
  Context c = child();
  {
    std::lock_guard lk(c.st_->mu);
    // The earlier deadline wins: under a parent due in 1 s, asking for 1 h keeps 1 s.
    if (c.st_->deadline == TimePoint{} || deadline < c.st_->deadline) c.st_->deadline = deadline;
    deadline = c.st_->deadline;
  }
  if (deadline <= Clock::now()) {
    c.st_->cancel(ErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::get().add(deadline, c.st_);
  }
  return c;
}

void Context::cancel() const {
  st_->cancel(ErrCanceled);
}

bool Context::done() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

Error Context::err() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

TimePoint Context::deadline() const {
  std::lock_guard lk(st_->mu);
  return st_->deadline;
}

bool Context::wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  return true;
}

bool Context::waitFor(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}

AfterCancel Context::afterCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->done) {
      uint64_t id = st_->nextId++;
      st_->callbacks.emplace(id, std::move(fn));
      return AfterCancel(st_, id);
    }
  }
  // Already cancelled: fn runs on the caller's thread without the mutex, so it may use this
  // context. The empty handle's stop() returns false.
  fn();
  return AfterCancel();
}

}  // namespace vc
