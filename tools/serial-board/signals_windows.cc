#include <windows.h>

#include "signals.h"

namespace vc::serialboard {

namespace {

// Signalled by Ctrl+C, Ctrl+Break or the console closing.
HANDLE stopEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent());
  return TRUE;
}

}  // namespace

Signals::Signals() {
  stopEvent();
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// Windows has no hang-up signal to re-read the control file on: the only
// control is stop.
bool Signals::nextIsReload() {
  WaitForSingleObject(stopEvent(), INFINITE);
  return false;
}

}  // namespace vc::serialboard
