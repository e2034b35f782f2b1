#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <utility>

#include "backend/tool_sys.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "base/winstr_windows.h"

namespace vc::backend::sys {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring lowerW(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The name of an environment entry; entries such as "=C:=C:\dir" keep
// their leading "=".
std::wstring envName(std::wstring_view kv) {
  size_t eq = kv.find(L'=', 1);
  return lowerW(std::wstring(kv.substr(0, eq)));
}

// The process's environment with the entries of extra set on top, as the
// block CreateProcessW takes (names compare without case, as Windows has
// them).
Result<std::wstring> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::wstring> add;
  for (const auto& kv : extra) {
    bool ok = false;
    std::wstring w = widen(kv, &ok);
    if (!ok) return Error::make("environment " + kv + ": not valid UTF-8");
    add.push_back(std::move(w));
  }
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view kv(e);
    std::wstring name = envName(kv);
    bool replaced = std::any_of(add.begin(), add.end(),
                                [&](const std::wstring& x) { return envName(x) == name; });
    if (!replaced) block.append(kv).push_back(L'\0');
  }
  if (env) ::FreeEnvironmentStringsW(env);
  for (const auto& kv : add) block.append(kv).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The read end of an overlapped pipe and the inheritable write end the
// child gets as standard output and error: anonymous pipes cannot be read
// with a time limit, a named one with a unique name can.
struct OutPipe {
  Handle read, write;
};

Result<OutPipe> makeOutPipe() {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\velcord-tool-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(serial++);
  Handle r(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!r) return winError("create pipe", ::GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle w(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!w) return winError("open pipe", ::GetLastError());
  return OutPipe{std::move(r), std::move(w)};
}

// A started child in a job of its own, so that what it starts goes with
// it; whatever is still in the job when this goes is killed, on every path.
struct Child {
  Handle job, process;
};

Result<Child> startChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, HANDLE out) {
  // An argument the system cannot be given as it is must not reach the
  // program changed or dropped.
  bool appOk = false, lineOk = false;
  std::wstring app = widen(program, &appOk);
  std::wstring line = widen(windowsCommandLine(program, args), &lineOk);
  if (!appOk || !lineOk) return Error::make("fork/exec " + program + ": not valid UTF-8");
  auto block = childEnv(env);
  if (!block) return block.error();

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return winError("create job", ::GetLastError());
  // A program that means to outlive the run (a stand-in keeping a device)
  // may break away; everything else ends with the run.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return winError("set job limits", ::GetLastError());

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr));
  if (!in) return winError("open NUL", ::GetLastError());

  // Only these two handles are inherited: another run starting at the same
  // moment must not get this one's pipe, which would keep it open.
  HANDLE inherit[] = {in.get(), out};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<char[]> attrBuf(new char[attrSize]);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return winError("fork/exec " + program, ::GetLastError());
  struct AttrsGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrsGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof inherit, nullptr, nullptr))
    return winError("fork/exec " + program, ::GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                            EXTENDED_STARTUPINFO_PRESENT,
                        block->data(), nullptr, &si.StartupInfo, &pi))
    return winError("fork/exec " + program, ::GetLastError());
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error e = winError("fork/exec " + program, ::GetLastError());
    ::TerminateProcess(process.get(), 1);
    return e;
  }
  ::ResumeThread(thread.get());
  return Child{std::move(job), std::move(process)};
}

}  // namespace

RunOutcome runChild(const Context& run, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto pipe = makeOutPipe();
  if (!pipe) return {{}, pipe.error()};
  auto child = startChild(program, args, env, pipe->write.get());
  pipe->write.reset();  // the child's copy is the only writer now
  if (!child) return {{}, child.error()};

  // The callback may outlive this frame's view of the event, so it shares it.
  auto wake = std::make_shared<Handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*wake || !readDone) return {{}, winError("create event", ::GetLastError())};
  AfterCancel onCancel = run.afterCancel([wake] { ::SetEvent(wake->get()); });

  std::string output;
  bool overflow = false;  // read on, but not kept
  bool outOpen = true, exited = false, killed = false, woken = false, pending = false;
  TimePoint exitedAt{};
  Error ioErr;
  char buf[4096];
  OVERLAPPED ov{};
  ov.hEvent = readDone.get();
  while (outOpen || !exited) {
    if (outOpen && !pending) {
      ::ResetEvent(readDone.get());
      ov = OVERLAPPED{};
      ov.hEvent = readDone.get();
      if (::ReadFile(pipe->read.get(), buf, sizeof buf, nullptr, &ov) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else {
        outOpen = false;  // broken pipe: every writer is gone
        continue;
      }
    }
    HANDLE waits[3];
    DWORD n = 0;
    int iRead = -1, iExit = -1, iWake = -1;
    if (pending) iRead = static_cast<int>(n), waits[n++] = readDone.get();
    if (!exited) iExit = static_cast<int>(n), waits[n++] = child->process.get();
    if (!woken) iWake = static_cast<int>(n), waits[n++] = wake->get();
    DWORD timeout = INFINITE;
    if (exited) {
      auto left = exitedAt + kOutputGrace - Clock::now();
      if (left <= Duration::zero()) break;
      timeout = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (r == WAIT_TIMEOUT) break;
    if (r == WAIT_FAILED) {
      ioErr = winError("wait", ::GetLastError());
      break;
    }
    int i = static_cast<int>(r - WAIT_OBJECT_0);
    if (i == iWake) {
      woken = true;
      if (!exited) {
        ::TerminateJobObject(child->job.get(), 1);
        killed = true;
      }
    } else if (i == iExit) {
      exited = true;
      exitedAt = Clock::now();
    } else if (i == iRead) {
      pending = false;
      DWORD got = 0;
      if (::GetOverlappedResult(pipe->read.get(), &ov, &got, FALSE)) {
        size_t take = std::min(static_cast<size_t>(got), kOutputLimit - output.size());
        output.append(buf, take);
        overflow = overflow || take < got;
      } else {
        outOpen = false;
      }
    }
  }
  if (pending) {
    // The buffer must not be written once this frame is gone.
    DWORD got = 0;
    ::CancelIoEx(pipe->read.get(), &ov);
    ::GetOverlappedResult(pipe->read.get(), &ov, &got, TRUE);
  }
  onCancel.stop();
  if (ioErr) return {output, ioErr};  // the job's handle kills what is left
  if (!exited) ::WaitForSingleObject(child->process.get(), INFINITE);  // killed above
  DWORD code = 0;
  ::GetExitCodeProcess(child->process.get(), &code);
  if (killed) return {output, Error::withCause("signal: killed", run.err())};
  if (code != 0) return {output, Error::make(strprintf("exit status %lu", code))};
  if (overflow)
    return {output, Error::make(strprintf("more than %zu MiB of output", kOutputLimit >> 20))};
  return {output, {}};
}

namespace {

bool hasSeparator(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

bool isAbsoluteDir(const std::string& dir) {
  bool drive = dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) &&
               dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  bool unc = dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && dir[1] == dir[0];
  return drive || unc;
}

// The programs CreateProcessW starts itself. A batch file would go through
// cmd.exe, which reads its arguments by other rules than the quoting here.
bool runnableExtension(const std::string& path) {
  std::string base = baseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = asciiLower(base.substr(dot));
  return ext == ".exe" || ext == ".com";
}

std::vector<std::string> extensions(const std::string& name) {
  if (baseName(name).find('.') != std::string::npos) return {""};
  std::string list = getEnv("PATHEXT");
  if (list.empty()) list = ".COM;.EXE";
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find(';', start), list.size());
    std::string ext = list.substr(start, end - start);
    start = end + 1;
    if (!ext.empty() && ext[0] == '.') out.push_back(ext);
  }
  return out;
}

}  // namespace

std::vector<std::string> searchCandidates(const std::string& name, const std::string& searchPath) {
  std::vector<std::string> out;
  const std::vector<std::string> exts = extensions(name);
  if (hasSeparator(name)) {
    for (const auto& ext : exts) out.push_back(name + ext);
    return out;
  }
  std::string path = searchPath.empty() ? getEnv("PATH") : searchPath;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find(';', start), path.size());
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // A relative entry would run whatever sits in the working directory.
    if (!isAbsoluteDir(dir)) continue;
    for (const auto& ext : exts) out.push_back(joinPath(dir, name + ext));
  }
  return out;
}

bool isExecutable(const std::string& path) {
  if (!runnableExtension(path)) return false;
  DWORD attr = ::GetFileAttributesW(widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace vc::backend::sys
