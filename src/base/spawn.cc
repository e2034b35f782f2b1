#include "base/spawn.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vc {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Starts fn on a new thread; on failure fn is destroyed unrun.
Result<pthread_t> tryStart(std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return sysError("cannot start a task", rc);
  }
  return th;
}

pthread_t startThread(std::function<void()> fn, bool detached) {
  auto th = tryStart(std::move(fn), detached);
  if (!th) {
    // A task its owner joins is part of the program's structure; without it
    // there is no sane way to go on.
    std::fprintf(stderr, "velcord: %s\n", th.error().text().c_str());
    std::abort();
  }
  return *th;
}

}  // namespace

Task::Task(std::function<void()> fn) : th_(startThread(std::move(fn), false)), started_(true) {}

Result<Task> Task::start(std::function<void()> fn) {
  auto th = tryStart(std::move(fn), false);
  if (!th) return th.error();
  Task t;
  t.th_ = *th;
  t.started_ = true;
  return t;
}

Task::Task(Task&& o) noexcept : th_(o.th_), started_(o.started_) {
  o.started_ = false;
}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    join();
    th_ = o.th_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

void Task::join() {
  if (started_) {
    pthread_join(th_, nullptr);
    started_ = false;
  }
}

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

Error WaitGroup::spawn(std::function<void()> fn) {
  add();
  auto th = tryStart(
      [this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // destroy captures before the owner may go away
        // OpenSSL's per-thread state goes now rather than at the thread's
        // exit, after done(): by then the process may be in OpenSSL's
        // exit-time cleanup, which frees the locks that state needs.
        OPENSSL_thread_stop();
        done();
      },
      true);
  if (!th) {
    done();
    return th.error();
  }
  return {};
}

}  // namespace vc
