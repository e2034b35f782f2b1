#include <malloc.h>
#include <windows.h>

#include "base/process.h"
#include "base/winstr_windows.h"

namespace vc {

// Windows has no per-process limit of open handles to raise.
Error raiseFileLimit() {
  return {};
}

// Windows raises no signal for a write to a closed pipe or socket; the
// write fails.
void ignoreSigpipe() {}

std::string getEnv(const char* name) {
  std::wstring wide = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(wide.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

void trimHeap() {
  _heapmin();
}

}  // namespace vc
