#include <windows.h>
// After windows.h, which they need.
#include <io.h>

#include <cstdio>

#include "base/winstr_windows.h"
#include "cmd/web_input.h"

namespace vc::cmd {

namespace {

HANDLE handleOf(int in) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(in));
}

}  // namespace

Error checkStateDirPresent(const std::string& dir) {
  auto w = widenChecked(dir);
  if (!w) return w.error();
  if (GetFileAttributesW(w->c_str()) == INVALID_FILE_ATTRIBUTES)
    return winError("GetFileAttributes", GetLastError());
  return {};
}

// A console, not just a character device: the NUL device is one of those.
bool isTerminal(int in) {
  DWORD mode = 0;
  return GetConsoleMode(handleOf(in), &mode) != 0;
}

Result<std::string> readAll(int in, size_t limit) {
  std::string out;
  std::string buf(limit, '\0');
  while (out.size() < limit) {
    int n = _read(in, buf.data(), static_cast<unsigned>(limit - out.size()));
    if (n < 0) return sysError("read standard input", errno);
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The console gives UTF-16 whatever its code page; the line is kept as
// UTF-8 like every other text.
Result<std::string> readHidden(int in, const char* prompt, size_t limit) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  HANDLE h = handleOf(in);
  DWORD old = 0;
  bool quiet = GetConsoleMode(h, &old) != 0 &&
               SetConsoleMode(h, (old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                     ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) != 0;
  struct Restore {
    HANDLE h;
    bool on;
    DWORD mode;
    ~Restore() {
      if (on) SetConsoleMode(h, mode);
    }
  } restore{h, quiet, old};
  std::wstring line;
  std::string text;
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!ReadConsoleW(h, &c, 1, &n, nullptr))
      return winError("read standard input", GetLastError());
    if (n == 0 || c == L'\n') break;
    if (c == L'\r') continue;
    line += c;
    text = narrow(line);
    if (text.size() >= limit) break;
  }
  // The line break was not echoed either.
  if (quiet) std::fputs("\n", stderr);
  return text;
}

}  // namespace vc::cmd
