// testing::run on Windows: the program with its standard streams on pipes,
// its output as it wrote it (CRLF where it wrote text mode).
#include <windows.h>

#include <map>

#include "base/spawn.h"
#include "base/winstr_windows.h"
#include "cmd/service.h"
#include "test_util.h"

namespace vc::testing {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// A pipe whose child end alone is inherited.
bool makePipe(Handle& read, Handle& write, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read.h, &write.h, &sa, 0)) return false;
  return SetHandleInformation(childReads ? write.h : read.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

void readAll(HANDLE h, std::string* out) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

// The process's environment with the "K=V" entries of extra over it, as
// CreateProcessW takes it; empty when nothing changes.
std::wstring environmentWith(const std::vector<std::string>& extra) {
  if (extra.empty()) return {};
  std::map<std::wstring, std::wstring> vars;
  std::vector<std::wstring> order;
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring e = p;
    // Entries such as "=C:=C:\" name the drives' folders: kept as they are.
    size_t eq = e.find(L'=', 1);
    std::wstring key = e.substr(0, eq);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = e;
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& kv : extra) {
    auto w = widenChecked(kv);
    if (!w) continue;
    std::wstring key = w->substr(0, w->find(L'='));
    if (!vars.count(key)) order.push_back(key);
    vars[key] = *w;
  }
  std::wstring out;
  for (const auto& k : order) out += vars[k] + L'\0';
  return out + L'\0';
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  RunResult r;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + cmd::windowsWord(a);
  auto wline = widenChecked(line);
  if (!wline || argv.empty()) return r;
  Handle inR, inW, outR, outW, errR, errW;
  if (!makePipe(inR, inW, true) || !makePipe(outR, outW, false) || !makePipe(errR, errW, false))
    return r;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR.h;
  si.hStdOutput = outW.h;
  si.hStdError = errW.h;
  PROCESS_INFORMATION pi{};
  std::wstring envBlock = environmentWith(env);
  if (!CreateProcessW(nullptr, wline->data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si, &pi))
    return r;
  Handle process{pi.hProcess}, thread{pi.hThread};
  inR.reset();
  outW.reset();
  errW.reset();
  {
    Task out([&] { readAll(outR.h, &r.out); });
    Task err([&] { readAll(errR.h, &r.err); });
    Task in([&] {
      DWORD n = 0;
      if (!input.empty())
        WriteFile(inW.h, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
      inW.reset();
    });
    if (WaitForSingleObject(process.h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      TerminateProcess(process.h, 128 + 9);
      WaitForSingleObject(process.h, INFINITE);
      r.status = 128 + 9;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process.h, &code);
      r.status = static_cast<int>(code);
    }
  }
  return r;
}

}  // namespace vc::testing
