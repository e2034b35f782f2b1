#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fake_usbip.h"

namespace fakeusbip {

namespace {

// Mandatory on Windows: a lock on the content would keep detach from
// reading the holder's id, so the lock is on a byte far past it.
constexpr DWORD kLockOffset = 1u << 30;

std::wstring wide(const std::string& s) {
  return std::filesystem::u8path(s).wstring();
}

}  // namespace

std::unique_ptr<PortFile> PortFile::open(const std::string& path, bool create) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<PortFile>(new PortFile(h));
}

PortFile::~PortFile() {
  ::CloseHandle(h_);
}

bool PortFile::tryLock() {
  OVERLAPPED ov{};
  ov.Offset = kLockOffset;
  return ::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

bool PortFile::lock() {
  OVERLAPPED ov{};
  ov.Offset = kLockOffset;
  return ::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
}

bool PortFile::put(const std::string& text) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h_)) return false;
  DWORD wrote = 0;
  return ::WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
         wrote == text.size();
}

std::string PortFile::content() {
  char buf[32] = {0};
  DWORD got = 0;
  OVERLAPPED ov{};
  if (!::ReadFile(h_, buf, sizeof buf - 1, &got, &ov)) return {};
  return std::string(buf, got);
}

long selfPid() {
  return static_cast<long>(::GetCurrentProcessId());
}

void endProcess(long pid) {
  HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!p) return;
  ::TerminateProcess(p, 1);
  ::CloseHandle(p);
}

namespace {

// The holder's word to the attach that started it: "port N" or
// "error TEXT".
void report(HANDLE to, const std::string& text) {
  DWORD wrote = 0;
  ::WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  ::CloseHandle(to);
}

[[noreturn]] void runHolder(const AttachRequest& req, HANDLE to) {
  Imported im = connectAndImport(req);
  if (!im.error.empty()) {
    report(to, "error " + im.error);
    std::_Exit(1);
  }
  report(to, "port " + std::to_string(im.port));
  hold(std::move(im));
}

// Starts this program again, as the holder, outside the caller's job (a
// runner that kills what its command left behind would end the device
// with it) and without its console or output.
HANDLE startHolder(HANDLE statusWrite) {
  ::SetEnvironmentVariableW(L"FAKE_USBIP_HOLDER",
                            std::to_wstring(reinterpret_cast<uintptr_t>(statusWrite)).c_str());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE inherit[] = {null, statusWrite};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = null;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring line = ::GetCommandLineW();
  BOOL ok = FALSE;
  // Outside the job where the job lets it, else inside.
  for (DWORD away : {DWORD{CREATE_BREAKAWAY_FROM_JOB}, DWORD{0}}) {
    ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          away | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                          &si.StartupInfo, &pi);
    if (ok) break;
  }
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(null);
  if (!ok) return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

// Windows cannot fork: attach starts itself again as the holder, which
// dials and imports and then says which port it holds.
int attachAndHold(const AttachRequest& req) {
  std::string holder = env("FAKE_USBIP_HOLDER");
  if (!holder.empty())
    runHolder(req, reinterpret_cast<HANDLE>(std::strtoull(holder.c_str(), nullptr, 10)));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) fail("cannot make a pipe");
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  HANDLE proc = startHolder(w);
  ::CloseHandle(w);
  if (!proc) fail("cannot start the holder");
  ::CloseHandle(proc);
  std::string status;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(r, buf, sizeof buf, &got, nullptr) && got > 0) status.append(buf, got);
  ::CloseHandle(r);
  if (status.rfind("port ", 0) == 0) {
    printAttached(req, std::atoi(status.c_str() + 5));
    return 0;
  }
  if (status.rfind("error ", 0) == 0) fail(status.substr(6));
  fail("the holder ended without saying why");
}

}  // namespace fakeusbip
