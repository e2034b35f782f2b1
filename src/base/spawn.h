// Tasks are threads with a small fixed stack; every task is joined by
// its owner (Task's destructor joins) or counted by a WaitGroup.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace vc {

inline constexpr size_t kTaskStackSize = 512 * 1024;

class Task {
 public:
  Task() = default;
  // Starts fn; a failure to start aborts the process, for tasks the
  // program cannot go on without.
  explicit Task(std::function<void()> fn);
  // Starts fn, or gives the error when no task can be started (fn is then
  // destroyed unrun).
  static Result<Task> start(std::function<void()> fn);
  Task(Task&& o) noexcept;
  Task& operator=(Task&& o) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { join(); }

  bool joinable() const { return started_; }
  void join();

 private:
  pthread_t th_{};
  bool started_ = false;
};

// Counts running work; wait() returns once every add() is matched by done().
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // Runs fn as a task counted by this group; the task detaches and signals
  // done() as its last act, so the group's owner must wait() before dying.
  // When no task can be started (the process's thread or memory limit), fn
  // is destroyed unrun and the error says so; the caller gives up that one
  // piece of work.
  Error spawn(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace vc
