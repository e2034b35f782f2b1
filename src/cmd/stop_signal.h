// The foreground daemon's stop: SIGINT and SIGTERM on Linux, Ctrl+C,
// Ctrl+Break and the console's close, logoff and shutdown events on
// Windows. Each cancels the token it watches; nothing else is done there.
#pragma once

#include <atomic>
#include <string>

#include "base/context.h"
#include "base/spawn.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace vc::cmd {

class StopSignal {
 public:
  // Watches from here on. On Linux the signals are blocked in this thread,
  // so it must come before any other task exists: every task inherits the
  // mask and only the watch sees them.
  explicit StopSignal(Context ctx);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The name of what stopped the node ("SIGTERM", "Ctrl+C", ...); empty
  // while nothing came.
  std::string received() const;

 private:
  Context ctx_;
  std::atomic<int> received_{0};
#ifdef _WIN32
  // Runs on a thread of the system's own for each console event.
  static int __stdcall onConsole(unsigned long event);
#else
  void loop();
  sigset_t old_;
  int sfd_ = -1;
  int stop_ = -1;
  Task task_;
#endif
};

}  // namespace vc::cmd
