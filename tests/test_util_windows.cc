// The Windows side of the test helpers: temporary folders, processes and
// their output through Win32 calls. Strings are UTF-8 here and UTF-16 at
// every Windows call.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "test_util.h"

namespace vc::testing {

namespace {

std::wstring wide(const std::string& s) {
  // Going through char8_t makes path decode the bytes as UTF-8, whatever the system's code page
  // is.
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}

std::string narrow(const std::wstring& s) {
  std::u8string u = std::filesystem::path(s).u8string();
  return std::string(u.begin(), u.end());
}

// What a killed program's status reads as, as on Linux for SIGKILL.
constexpr DWORD kKilledStatus = 128 + 9;

class Handle {
 public:
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null. Storing both as null
  // lets one test of get() cover them.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that return a handle through a pointer. The old handle is closed first, as the call
  // overwrites it.
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument needs the quotes too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  // Backslashes are special to the parser only in front of a quote, so each run of them is counted
  // before deciding how many to write. The loop has no end test because the end is handled inside,
  // after a possible trailing run.
  for (auto it = a.begin();; ++it) {
    size_t slashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == a.end()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubled for the backslashes themselves and one more for the quote: a\"b, with one
      // backslash before the quote, gets three.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// The process environment with extra "K=V" entries replacing same keys
// (compared without case, as Windows does), as a CreateProcessW block.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  // The search starts at 1 because entries such as "=C:=C:\" begin with '='; their key is "=C:".
  auto key = [](const std::wstring& kv) { return kv.substr(0, kv.find(L'=', 1)); };
  std::vector<std::wstring> add;
  for (const auto& x : extra) add.push_back(wide(x));
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    bool replaced = false;
    for (const auto& x : add) replaced = replaced || _wcsicmp(key(x).c_str(), key(kv).c_str()) == 0;
    if (!replaced) block += kv + L'\0';
  }
  if (env) ::FreeEnvironmentStringsW(env);
  for (const auto& x : add) block += x + L'\0';
  // An empty string ends the block, so "A=1" and "B=2" are stored as A=1, null, B=2, null, null.
  block += L'\0';
  return block;
}

// Starts argv suspended in a job (so that a time limit ends what it started
// too), with exactly the given handles as its standard ones.
bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, HANDLE in,
           HANDLE out, HANDLE err, PROCESS_INFORMATION& pi, DWORD flags = 0) {
  std::wstring cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(wide(a));
  std::wstring envBlock = environmentBlock(env);
  HANDLE inherit[3] = {in, out, err};
  // Proc passes its log as both out and err. The handle is then listed once, as a count of 2
  // leaves off the third entry.
  size_t count = out == err ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The call above, given no list, only reports the size needed; the list is built in this buffer
  // by the next one.
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  // The list keeps a pointer to inherit and not a copy, so the array has to outlive the
  // CreateProcessW call.
  bool ok = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                        count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;
  // Inheritance must be on for the handle list to apply; the list then narrows it to those
  // handles. CreateProcessW may write into the command line, hence the mutable cmd.data().
  ok = ok && ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                              flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                              envBlock.data(), nullptr, &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(list);
  return ok;
}

// An inheritable handle for one end of a pipe, the other end not.
bool pipe(Handle& read, Handle& write, bool childReads) {
  // Both ends start out inheritable, then the parent's end loses the flag: the write end when the
  // child reads, else the read end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(read.out(), write.out(), &sa, 0)) return false;
  return ::SetHandleInformation(childReads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
}

// A job whose programs all end when its last handle closes.
HANDLE killingJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
  li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &li, sizeof li);
  return job;
}

// When the last write end closes, ReadFile fails with a broken pipe, which ends the loop as end of
// file would.
void readAll(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // For a buffer that is too small the call returns the length it needs, so a value above MAX_PATH
  // is a failure as well.
  if (n == 0 || n > MAX_PATH) std::abort();
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    // GetTempPathW ends its result with a backslash, so none is added here.
    std::wstring dir = std::wstring(base) + L"velcord-test-" + std::to_wstring(rd());
    if (::CreateDirectoryW(dir.c_str(), nullptr)) {
      path_ = narrow(dir);
      return;
    }
    // Only a name already taken is worth another random number; any other error would repeat.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  std::abort();
}

std::string withoutNewThreads(const std::function<bool()>&) {
  // A non-empty result counts as failure to the caller, so check is reported as not held instead
  // of being skipped silently.
  return "needs a forked child, which Windows has not";
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  RunResult r;
  Handle inR, inW, outR, outW, errR, errW;
  if (!pipe(inR, inW, true) || !pipe(outR, outW, false) || !pipe(errR, errW, false)) std::abort();
  // Closed when run returns, which ends whatever the program started and left behind.
  Handle job(killingJob());
  PROCESS_INFORMATION pi{};
  // Suspended until it has been put into the job, so that it cannot start anything outside the job
  // first.
  if (!start(argv, env, inR.get(), outW.get(), errW.get(), pi, CREATE_SUSPENDED)) {
    // The system's code, to tell a missing program from a refused start.
    r.err = "spawn failed: error " + std::to_string(::GetLastError());
    return r;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // The child has its own copies now. While outW or errW stayed open here, the readers would wait
  // for ever.
  inR.reset();
  outW.reset();
  errW.reset();
  // Each pipe has its own thread, since the program may block on any one of them while another
  // needs service.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      DWORD n = 0;
      // WriteFile takes a 32-bit length, so input goes in pieces of at most 1 MiB: 2.5 MiB is sent
      // as 1, 1 and 0.5.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - off, 1 << 20));
      if (!::WriteFile(inW.get(), input.data() + off, chunk, &n, nullptr) || n == 0) break;
      off += n;
    }
    // Ends the program's input; without it a program reading to the end would hang until the
    // limit.
    inW.reset();
  });
  std::thread errReader([&] { readAll(errR.get(), r.err); });
  std::thread outReader([&] { readAll(outR.get(), r.out); });
  bool killed = false;
  // Ending the whole job also closes the pipe ends held by the program's children, which lets the
  // readers finish.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
    ::TerminateJobObject(job.get(), kKilledStatus);
    ::WaitForSingleObject(process.get(), INFINITE);
    killed = true;
  }
  // The threads write into r and use the handles above, so they must be done before r is returned.
  outReader.join();
  errReader.join();
  writer.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Exit codes are unsigned here: a crash with 0xC0000005 comes out as -1073741819.
  r.status = killed ? static_cast<int>(kKilledStatus) : static_cast<int>(code);
  return r;
}

RunResult sh(const std::string& cmd, const std::string&) {
  RunResult r;
  // 127 is what a POSIX shell gives for a command it cannot find. The command is not run and the
  // input is ignored.
  r.status = 127;
  r.err = "no POSIX shell on Windows for: " + cmd;
  return r;
}

bool haveProgram(const std::string& name) {
  wchar_t found[MAX_PATH];
  // The ".exe" is added only when name has no extension of its own.
  return ::SearchPathW(nullptr, wide(name).c_str(), L".exe", MAX_PATH, found, nullptr) != 0;
}

Proc::Proc(const std::vector<std::string>& argv, const std::string& logPath,
           const std::vector<std::string>& env)
    : logPath_(logPath) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Inheritable through sa, so the program can write to it. The sharing flags let log() read the
  // file, and others delete it, while it is open for writing.
  Handle log(::CreateFileW(wide(logPath).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  // On this and the next early return process_ stays null, so running() is false and stop()
  // returns -1.
  if (!log.get() || !nul.get()) return;
  PROCESS_INFORMATION pi{};
  // A process group of its own, so that Ctrl+Break reaches it alone.
  if (!start(argv, env, nul.get(), log.get(), log.get(), pi,
             CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED))
    return;
  // Kept open for the object's lifetime, because closing the last handle would kill the program.
  job_ = killingJob();
  ::AssignProcessToJobObject(static_cast<HANDLE>(job_), pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  // The open handle keeps the exit code readable after the program ends and its process id from
  // being reused.
  process_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

Proc::~Proc() {
  // Ctrl+Break gets the default 20 s to work; a result below 0 leads to termination.
  if (running() && stop(15) < 0) stop(9);
  // Closing the job ends what the program left running, which would keep
  // the log file open.
  if (job_) ::CloseHandle(static_cast<HANDLE>(job_));
  if (process_) ::CloseHandle(static_cast<HANDLE>(process_));
}

bool Proc::running() {
  if (!process_ || status_ >= 0) return false;
  // A wait of 0 ms only asks. Judging by the exit code instead would confuse a program that exits
  // with 259, the value reported for one still running.
  if (::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  status_ = static_cast<int>(code);
  return false;
}

int Proc::stop(int sig, std::chrono::milliseconds limit) {
  if (running()) {
    // Only 9 terminates, and it takes the whole job. Any other sig is sent as Ctrl+Break to the
    // group whose id is pid_, as the program was started as leader of its own group.
    if (sig == 9) {
      ::TerminateJobObject(static_cast<HANDLE>(job_), kKilledStatus);
    } else {
      ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
    }
  }
  waitUntil([&] { return !running(); }, limit);
  return status_;
}

long currentThreadId() {
  return static_cast<long>(GetCurrentThreadId());
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool threadSleeps(long) {
  return true;
}

}  // namespace vc::testing
