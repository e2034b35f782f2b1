// The Windows halves of the test helpers that the socket and TLS tests use.
#include <windows.h>

#include <cstdlib>
#include <random>

#include "base/winstr_windows.h"
#include "test_util.h"

namespace vc::testing {

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) std::abort();
  std::string dir = narrow(std::wstring(base, n));
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/velcord-test-%08x", static_cast<unsigned>(rd()));
    std::string p = dir + name;
    if (CreateDirectoryW(widen(p).c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

long currentThreadId() {
  return static_cast<long>(GetCurrentThreadId());
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool threadSleeps(long) {
  return true;
}

}  // namespace vc::testing
