// What the terminal interface's loop waits on: keys at the terminal,
// wake-ups from its background requests, and the stops (SIGTERM, SIGHUP and
// SIGINT on Linux; Ctrl+Break and the console's close on Windows, where
// Ctrl+C is a key like the others in raw mode). One per process at a time.
#pragma once

#include "base/error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace vc::tui {

// Whether standard input and output are both a terminal.
bool onTerminal();

class TermWait {
 public:
  TermWait();
  ~TermWait();
  TermWait(const TermWait&) = delete;
  TermWait& operator=(const TermWait&) = delete;

  // Why the wake-up could not be set up; empty when it is.
  Error error() const { return err_; }
  // From any thread.
  void wake();

  struct Ready {
    bool input = false;   // keys (or events) to read
    bool woken = false;   // wake() was called; reset by this wait
    bool hangup = false;  // the terminal went away
  };
  // Up to timeoutMs (negative: no limit), or until a stop.
  Result<Ready> wait(int timeoutMs);
  // A stop came: the loop ends.
  bool stopped() const;

 private:
  Error err_;
#ifdef _WIN32
  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
#else
  int fd_[2] = {-1, -1};
  struct sigaction old_[3];
#endif
};

}  // namespace vc::tui
