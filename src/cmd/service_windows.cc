// The service on the Windows service control manager.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>

#include "base/file.h"
#include "base/winstr_windows.h"
#include "cmd/service.h"

namespace vc::cmd {

namespace {

constexpr wchar_t kName[] = L"velcord";
// A double-null-terminated list of one: the TCP/IP driver.
constexpr wchar_t kDependencies[] = L"Tcpip\0";
// Restart after the first, second and later failures; the count of
// failures starts again after a day without one.
constexpr DWORD kRestartDelaysMs[] = {5000, 30000, 60000};
constexpr DWORD kFailureResetSeconds = 86400;
// How long uninstall waits for the stopped service, and how often it looks.
constexpr auto kUninstallWait = std::chrono::seconds(30);
constexpr DWORD kUninstallPollMs = 200;

// A service opened for one command, closed with it.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

Error lastError(const std::string& op) {
  return winError(op, GetLastError());
}

Result<std::string> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    // Cut short: the longest path Windows has is 32767 characters.
    if (buf.size() > 32768) return winError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

// The service runs in the system folder, so every path it is given must be
// absolute.
Result<std::string> absolutePath(const std::string& path) {
  if (path.empty()) return path;
  auto w = widenChecked(path);
  if (!w) return w.error();
  DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastError("GetFullPathName " + path);
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w->c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return lastError("GetFullPathName " + path);
  out.resize(n);
  return narrow(out);
}

// The manager expands %NAME% in the command line it keeps, and offers no
// escape for it: a word it would change is refused rather than changed.
Error checkUnexpanded(const std::string& word) {
  auto w = widenChecked(word);
  if (!w) return w.error();
  DWORD n = ExpandEnvironmentStringsW(w->c_str(), nullptr, 0);
  if (n == 0) return lastError("ExpandEnvironmentStrings");
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(w->c_str(), out.data(), n);
  if (n == 0) return lastError("ExpandEnvironmentStrings");
  out.resize(n - 1);
  if (out == *w) return {};
  return Error::make("argument " + quote(word) +
                     " would be changed by the service manager, which replaces %NAME% with "
                     "environment variables");
}

Result<std::wstring> commandLine(const std::string& exe, const std::string& dir,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> words = {exe};
  if (!dir.empty()) words.insert(words.end(), {"--dir", dir});
  words.push_back("daemon");
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  for (const auto& w : words) {
    if (Error e = checkUnexpanded(w)) return e;
    line += (line.empty() ? "" : " ") + windowsWord(w);
  }
  return widenChecked(line);
}

void say(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

Error configure(SC_HANDLE svc) {
  std::wstring description = *widenChecked(kServiceDescription);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d))
    return lastError("set description");
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i)
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = kFailureResetSeconds;
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return lastError("set recovery actions");
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    DWORD code = GetLastError();
    // A manager that does not know the setting at all (wine's) is told
    // about; Windows has it since Vista, so any other refusal is a failure.
    if (code != ERROR_INVALID_LEVEL) return winError("set recovery on non-crash failures", code);
    say(stderr, "velcord: warning: " + winError("set recovery on non-crash failures", code).text() +
                    " (the service is restarted after a crash only)\n");
  }
  return {};
}

}  // namespace

Result<ServiceManager> ServiceManager::connect() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm) return lastError("service manager (run as Administrator)");
  ServiceManager m;
  m.scm_ = scm;
  return m;
}

ServiceManager::ServiceManager(ServiceManager&& o) noexcept : scm_(o.scm_) {
  o.scm_ = nullptr;
}

ServiceManager::~ServiceManager() {
  if (scm_) CloseServiceHandle(scm_);
}

Error ServiceManager::install(const std::string& given, const std::vector<std::string>& daemonArgs,
                              const std::string& note) {
  auto exe = exePath();
  if (!exe) return exe.error();
  auto dir = absolutePath(given);
  if (!dir) return dir.error();
  std::vector<std::string> args = daemonArgs;
  for (OptionValue v : fileOptionValues(args)) {
    std::string& w = args[v.word];
    auto abs = absolutePath(w.substr(v.offset));
    if (!abs) return abs.error();
    w = w.substr(0, v.offset) + *abs;
  }
  auto line = commandLine(*exe, *dir, args);
  if (!line) return line.error();
  ServiceHandle svc(CreateServiceW(
      scm_, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_IGNORE, line->c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr));
  if (!svc.get()) return lastError("create service velcord");
  // Left created but not started when refused, as the manager's own tools do.
  if (Error e = configure(svc.get())) return e;
  say(stdout, "Installed service " + std::string(kServiceName) + " for " + *exe + "\n");
  say(stderr, note);
  if (!StartServiceW(svc.get(), 0, nullptr)) return lastError("start service velcord");
  return {};
}

Error ServiceManager::uninstall() {
  ServiceHandle svc(OpenServiceW(scm_, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc.get()) return lastError("open service velcord");
  SERVICE_STATUS st{};
  // One that is not running is no reason to stay.
  (void)ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
  auto until = std::chrono::steady_clock::now() + kUninstallWait;
  while (QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < until)
    Sleep(kUninstallPollMs);
  if (!DeleteService(svc.get())) return lastError("delete service velcord");
  return {};
}

Error ServiceManager::start() {
  ServiceHandle svc(OpenServiceW(scm_, kName, SERVICE_START));
  if (!svc.get()) return lastError("open service velcord");
  if (!StartServiceW(svc.get(), 0, nullptr)) return lastError("start service velcord");
  return {};
}

Error ServiceManager::stop() {
  ServiceHandle svc(OpenServiceW(scm_, kName, SERVICE_STOP));
  if (!svc.get()) return lastError("open service velcord");
  SERVICE_STATUS st{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st))
    return lastError("stop service velcord");
  return {};
}

std::string shellWord(const std::string& word) {
  return windowsWord(word);
}

// --- Running as a service ---------------------------------------------

// The manager starts every service process itself: its parent is the
// system's services.exe.
bool runningAsService() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  if (parent == 0) return false;
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!p) return false;
  wchar_t image[MAX_PATH];
  DWORD n = MAX_PATH;
  BOOL ok = QueryFullProcessImageNameW(p, 0, image, &n);
  CloseHandle(p);
  if (!ok) return false;
  wchar_t system[MAX_PATH];
  UINT m = GetSystemDirectoryW(system, MAX_PATH);
  if (m == 0 || m >= MAX_PATH) return false;
  std::wstring services = std::wstring(system, m) + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(n), services.c_str(),
                              static_cast<int>(services.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// What the dispatcher's service entry needs; it takes no argument of ours.
struct Dispatch {
  NodeFunc node;
  Context parent;
  Error err;
};
Dispatch* dispatch = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto* h = static_cast<ServiceHandler*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      h->control(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      h->control(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      h->control(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD stateCode(ServiceState s) {
  switch (s) {
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::Running:
      return SERVICE_RUNNING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
  }
  return SERVICE_RUNNING;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch& d = *dispatch;
  ServiceHandler handler(d.node, d.parent);
  SERVICE_STATUS_HANDLE sh = RegisterServiceCtrlHandlerExW(kName, onControl, &handler);
  if (!sh) {
    d.err = lastError("register service control handler");
    return;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ServiceExit end = handler.execute([&](const ServiceStatus& s) {
    st.dwCurrentState = stateCode(s.state);
    st.dwControlsAccepted = s.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    st.dwWaitHint = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.waitHint).count());
    st.dwCheckPoint = s.state == ServiceState::Running ? 0 : st.dwCheckPoint + 1;
    SetServiceStatus(sh, &st);
  });
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwControlsAccepted = 0;
  st.dwWaitHint = 0;
  st.dwCheckPoint = 0;
  st.dwWin32ExitCode = end.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : end.exitCode;
  st.dwServiceSpecificExitCode = end.serviceSpecific ? end.exitCode : 0;
  SetServiceStatus(sh, &st);
  // The node still runs on what it was given: end the process before any
  // of that goes.
  if (end.abandoned) ExitProcess(0);
}

}  // namespace

Error runAsService(NodeFunc node, const Context& parent) {
  Dispatch d{std::move(node), parent, {}};
  dispatch = &d;
  wchar_t name[] = L"velcord";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  dispatch = nullptr;
  if (!ok) return lastError("service dispatcher");
  return d.err;
}

Result<ServiceLog> ServiceLog::open(const std::string& dir) {
  std::string path = joinPath(dir, "velcord.log");
  auto w = widenChecked(path);
  if (!w) return w.error();
  // Inherits the state directory's protected access list: SYSTEM and the
  // Administrators only.
  HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  ServiceLog l;
  l.h_ = h;
  return l;
}

ServiceLog::ServiceLog(ServiceLog&& o) noexcept : h_(o.h_) {
  o.h_ = INVALID_HANDLE_VALUE;
}

ServiceLog::~ServiceLog() {
  if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
}

Sink ServiceLog::sink() {
  HANDLE h = h_;
  return [h](std::string_view s) {
    while (!s.empty()) {
      DWORD n = 0;
      if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
      s.remove_prefix(n);
    }
  };
}

}  // namespace vc::cmd
