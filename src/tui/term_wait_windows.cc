#include <atomic>
#include <mutex>

#include "base/winstr_windows.h"
#include "tui/term_wait.h"

namespace vc::tui {

namespace {

// The console's handler runs on a thread of the system's own; the lock
// keeps it from using an event that is being closed.
std::mutex gMu;
HANDLE gEvent = nullptr;
std::atomic<bool> gStop{false};

BOOL WINAPI onConsole(DWORD event) {
  // Ctrl+C is a key in raw mode; a logoff is any user's.
  if (event == CTRL_C_EVENT || event == CTRL_LOGOFF_EVENT) return FALSE;
  gStop = true;
  std::lock_guard lock(gMu);
  if (gEvent) SetEvent(gEvent);
  return TRUE;
}

// Whether the console's queue holds a key press or a resize at its front;
// the other events (focus, menu, key releases) are dropped from it, so
// that they do not keep the queue signalled while there is nothing to read.
bool keysQueued(HANDLE in) {
  for (;;) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!PeekConsoleInputW(in, &rec, 1, &n) || n == 0) return false;
    if ((rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown) ||
        rec.EventType == WINDOW_BUFFER_SIZE_EVENT || rec.EventType == MOUSE_EVENT)
      return true;
    if (!ReadConsoleInputW(in, &rec, 1, &n)) return false;
  }
}

}  // namespace

bool onTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

TermWait::TermWait() : in_(GetStdHandle(STD_INPUT_HANDLE)) {
  event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event_) {
    err_ = winError("CreateEvent", GetLastError());
    return;
  }
  gStop = false;
  {
    std::lock_guard lock(gMu);
    gEvent = event_;
  }
  SetConsoleCtrlHandler(onConsole, TRUE);
}

TermWait::~TermWait() {
  if (!event_) return;
  SetConsoleCtrlHandler(onConsole, FALSE);
  {
    std::lock_guard lock(gMu);
    gEvent = nullptr;
  }
  CloseHandle(event_);
}

void TermWait::wake() {
  SetEvent(event_);
}

bool TermWait::stopped() const {
  return gStop.load();
}

Result<TermWait::Ready> TermWait::wait(int timeoutMs) {
  HANDLE hs[2] = {in_, event_};
  DWORD r = WaitForMultipleObjects(2, hs, FALSE,
                                   timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  Ready ready;
  if (r == WAIT_FAILED) return winError("wait for the console", GetLastError());
  if (r == WAIT_OBJECT_0) ready.input = keysQueued(in_);
  if (r == WAIT_OBJECT_0 + 1) ready.woken = true;
  return ready;
}

}  // namespace vc::tui
