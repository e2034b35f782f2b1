#include <windows.h>

#include <mutex>

#include "cmd/stop_signal.h"

namespace vc::cmd {

namespace {

// The console handler finds the watch here; one watch at a time. The lock
// keeps a handler that is running from outliving the watch it found.
std::mutex watchMu;
StopSignal* watch = nullptr;

}  // namespace

StopSignal::StopSignal(Context ctx) : ctx_(std::move(ctx)) {
  {
    std::lock_guard lock(watchMu);
    watch = this;
  }
  SetConsoleCtrlHandler(&StopSignal::onConsole, TRUE);
}

StopSignal::~StopSignal() {
  SetConsoleCtrlHandler(&StopSignal::onConsole, FALSE);
  std::lock_guard lock(watchMu);
  watch = nullptr;
}

// received_ holds the event number plus one.
std::string StopSignal::received() const {
  switch (received_.load()) {
    case 0:
      return "";
    case CTRL_C_EVENT + 1:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT + 1:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT + 1:
      return "console closed";
    case CTRL_SHUTDOWN_EVENT + 1:
      return "shutdown";
    default:
      return "console event " + std::to_string(received_.load() - 1);
  }
}

int __stdcall StopSignal::onConsole(unsigned long event) {
  // A service process hears every user's logoff: no reason to stop.
  if (event == CTRL_LOGOFF_EVENT) return FALSE;
  std::lock_guard lock(watchMu);
  if (!watch) return FALSE;
  watch->received_.store(static_cast<int>(event) + 1);
  watch->ctx_.cancel();
  return TRUE;
}

}  // namespace vc::cmd
