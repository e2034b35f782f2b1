#include "base/spawn.h"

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

pthread_t startThread(std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Running out of threads leaves no sane way to go on.
    std::fprintf(stderr, "velcord: cannot start a task (error %d)\n", rc);
    std::abort();
  }
  return th;
}

}  // namespace

Task::Task(std::function<void()> fn) : th_(startThread(std::move(fn), false)), started_(true) {}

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

void WaitGroup::spawn(std::function<void()> fn) {
  add();
  startThread(
      [this, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // destroy captures before the owner may go away
        done();
      },
      true);
}

}  // namespace vc
