// `velcord service` against the real service control manager (wine's in
// CI): what install registers, the service running the daemon with its log
// in the state directory, stop and uninstall. Needs the rights to create
// services (an Administrator; wine's user has them).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/winstr_windows.h"
#include "cmd/service.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::readText;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;

// The program's output with its text-mode line ends as "\n".
testing::RunResult run(const std::vector<std::string>& argv) {
  auto r = testing::run(argv);
  for (std::string* s : {&r.out, &r.err}) std::erase(*s, '\r');
  return r;
}

// The C runtime reads each quoted word back as it was.
TEST(ServiceCommandLine, WindowsWordsRoundTrip) {
  const std::vector<std::string> words = {
      "daemon",    "",   "my node", "C:\\my certs\\", "a\"b",        "a\\\"b",          "a\\\\b c",
      "tab\there", "\"", "\\\\",    "trailing\\\\ x", "caf\xc3\xa9", "--web-allow=any",
  };
  std::string line = "velcord.exe";
  for (const auto& w : words) line += " " + cmd::windowsWord(w);
  auto wide = widenChecked(line);
  ASSERT_TRUE(wide);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wide->c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(words.size()) + 1) << line;
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), words[i]) << line;
  LocalFree(argv);
}

// The test program was started from a console, not by the manager.
TEST(ServiceWindows, TestProcessIsNoService) {
  EXPECT_FALSE(cmd::runningAsService());
}

class Scm {
 public:
  Scm() : h_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {}
  ~Scm() {
    if (h_) CloseServiceHandle(h_);
  }
  bool ok() const { return h_ != nullptr; }
  // The service's handle, or nullptr with GetLastError() saying why.
  SC_HANDLE open() const {
    return OpenServiceW(h_, L"velcord", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  }

 private:
  SC_HANDLE h_;
};

struct ServiceHandleCloser {
  SC_HANDLE h;
  ~ServiceHandleCloser() {
    if (h) CloseServiceHandle(h);
  }
};

// As the service command names a path: absolute, in the system's form.
std::string fullPath(const std::string& path) {
  auto w = widenChecked(path);
  if (!w) return "";
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(w->c_str(), static_cast<DWORD>(std::size(buf)), buf, nullptr);
  return n == 0 || n >= std::size(buf) ? "" : narrow(std::wstring(buf, n));
}

SERVICE_STATUS statusOf(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) st.dwCurrentState = 0;
  return st;
}

TEST(ServiceWindows, InstallRunStopUninstall) {
  Scm scm;
  ASSERT_TRUE(scm.ok()) << GetLastError();
  {
    SC_HANDLE left = scm.open();
    if (left) {
      CloseServiceHandle(left);
      GTEST_SKIP() << "a velcord service is installed here already";
    }
  }
  TempDir tmp;
  const std::string dir = tmp.file("state");
  // Always uninstalled, so that a failure here leaves no service behind.
  struct Uninstall {
    ~Uninstall() { run({velcordBin(), "service", "uninstall"}); }
  } cleanup;
  auto r = run(
      {velcordBin(), "--dir", dir, "service", "install", "--no-mdns", "--listen", "127.0.0.1:0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prefix = "Installed service velcord for ";
  ASSERT_TRUE(r.out.starts_with(prefix) && r.out.ends_with(".exe\n")) << r.out;
  const std::string exe = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);

  ServiceHandleCloser svc{scm.open()};
  ASSERT_NE(svc.h, nullptr) << GetLastError();
  // What is registered: the program with --dir and the options, starting
  // with the machine after the TCP/IP driver.
  std::vector<char> buf(8192);
  DWORD need = 0;
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(svc.h, qc, static_cast<DWORD>(buf.size()), &need))
      << GetLastError();
  const std::string absDir = fullPath(dir);
  ASSERT_FALSE(absDir.empty());
  EXPECT_EQ(narrow(qc->lpBinaryPathName), cmd::windowsWord(exe) + " --dir " +
                                              cmd::windowsWord(absDir) +
                                              " daemon --no-mdns --listen 127.0.0.1:0");
  EXPECT_EQ(qc->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(qc->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  // Wine's QueryServiceConfigW leaves the dependencies out; the manager's
  // own record of them is read on both.
  wchar_t depends[64] = {};
  DWORD size = sizeof depends;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\velcord",
                         L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, depends, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(depends, size / sizeof(wchar_t)), std::wstring(L"Tcpip\0\0", 7));
  EXPECT_EQ(narrow(qc->lpDisplayName), "velcord");

  // Wine accepts the recovery actions but neither keeps nor reports them
  // (ERROR_INVALID_LEVEL); only Windows shows them.
  std::vector<char> fbuf(8192);
  if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS,
                           reinterpret_cast<BYTE*>(fbuf.data()), static_cast<DWORD>(fbuf.size()),
                           &need)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {5000, 30000, 60000};
    for (DWORD i = 0; i < 3; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]) << i;
    }
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  }

  // The daemon runs under the dispatcher and logs to its state directory.
  // Without AF_UNIX (wine) its control socket fails, and the node's
  // failure ends the service with the service's own exit code 1.
  const std::string logPath = dir + "/velcord.log";
  ASSERT_TRUE(waitUntil([&] {
    DWORD s = statusOf(svc.h).dwCurrentState;
    return s == SERVICE_RUNNING || s == SERVICE_STOPPED;
  }));
  ASSERT_TRUE(waitUntil([&] {
    return std::filesystem::exists(logPath) &&
           readText(logPath).find("level=") != std::string::npos;
  }));
  if (statusOf(svc.h).dwCurrentState == SERVICE_RUNNING &&
      readText(logPath).find("control socket") == std::string::npos) {
    r = run({velcordBin(), "service", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(waitUntil([&] { return statusOf(svc.h).dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(statusOf(svc.h).dwWin32ExitCode, 0u);
    EXPECT_NE(readText(logPath).find("msg=stopped why=\"service stop\""), std::string::npos)
        << readText(logPath);
  } else {
    ASSERT_TRUE(waitUntil([&] { return statusOf(svc.h).dwCurrentState == SERVICE_STOPPED; }));
    SERVICE_STATUS st = statusOf(svc.h);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
    EXPECT_NE(readText(logPath).find("control socket"), std::string::npos) << readText(logPath);
  }

  // A stopped service starts again on `service start`, as the manager runs
  // it: one more run ends in the log.
  auto runs = [&] {
    std::string log = readText(logPath);
    size_t n = 0;
    for (size_t at = log.find("msg=stopped"); at != std::string::npos;
         at = log.find("msg=stopped", at + 1))
      ++n;
    return n;
  };
  const size_t before = runs();
  r = run({velcordBin(), "service", "start"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Where the node can run (Windows), it runs until `service stop`; under
  // wine it may already be ending, so only the end is checked.
  ASSERT_TRUE(waitUntil(
      [&] { return runs() > before || statusOf(svc.h).dwCurrentState == SERVICE_RUNNING; }));
  if (runs() == before) run({velcordBin(), "service", "stop"});
  ASSERT_TRUE(waitUntil([&] {
    return runs() > before && statusOf(svc.h).dwCurrentState == SERVICE_STOPPED;
  })) << readText(logPath);

  // Installed already: the manager's refusal, nothing changed.
  r = run({velcordBin(), "--dir", dir, "service", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("velcord: create service velcord: ")) << r.err;

  CloseServiceHandle(svc.h);
  svc.h = nullptr;
  r = run({velcordBin(), "service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_TRUE(waitUntil([&] {
    SC_HANDLE h = scm.open();
    if (h) CloseServiceHandle(h);
    return !h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }));

  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;
  } cases[] = {
      {{"service", "uninstall"}, "velcord: open service velcord: "},
      {{"service", "start"}, "velcord: open service velcord: "},
      {{"service", "restart"}, "velcord: unknown service command \"restart\"\n"},
      {{"service"},
       "velcord: usage: velcord service install [daemon options] | uninstall | start | stop\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {velcordBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    r = run(argv);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
  }
}

}  // namespace
}  // namespace vc
