/*
 * Checks on Windows how programs are started, stopped and found: command-line quoting against the
 * system's own parser, runTool against a real process, and findExe against files in a temporary
 * directory. The real process is this test binary itself: runChildMode starts it again with a
 * filter that selects ToolChild.Main, and the environment variable VC_TOOL_CHILD tells that test
 * which part to play. In an ordinary run the variable is unset and ToolChild.Main skips itself.
 */
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/tool.h"
#include "backend/tool_sys.h"
#include "base/file.h"
#include "base/winstr_windows.h"

namespace vc::backend {
namespace {

using namespace std::chrono_literals;

// Arguments no Windows program may get back changed: spaces, quotes,
// backslashes before a quote and at the end, empty, non-ASCII.
const std::vector<std::string> kHostileArgs = {
    "plain",          "",
    "two words",      "tab\there",
    R"(say "hi")",    R"(C:\dir\)",
    R"(a b\)",        R"(a b\\)",
    R"(back\"quote)", R"(\\")",
    R"(")",           R"(\\server\share\)",
    "ünïcode ✓",      "--busid=3-1",
    R"("quoted")",    "a\"b\"c",
    "x\\\\\\",        " ",
};

// Splits the line as a Windows program would and drops argv[0], so the result compares directly
// with the arguments that went in.
std::vector<std::string> parseBack(const std::string& line) {
  bool ok = false;
  std::wstring wide = widen(line, &ok);
  EXPECT_TRUE(ok);
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; i++) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, SystemParserReadsBackEveryArgument) {
  // One argument at a time first, so that a failure names the argument that broke.
  for (const auto& a : kHostileArgs)
    EXPECT_EQ(parseBack(sys::windowsCommandLine(R"(C:\Program Files\t.exe)", {a})),
              std::vector<std::string>{a})
        << a;
  // All of them on one line: the quoting of one argument must not swallow or split its neighbours.
  EXPECT_EQ(parseBack(sys::windowsCommandLine(R"(C:\t.exe)", kHostileArgs)), kHostileArgs);
}

std::string selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return narrow(std::wstring(buf, n));
}

// This test program run again as the child of a run: VC_TOOL_CHILD names
// what it does. Its arguments come back on one line, each in brackets.
TEST(ToolChild, Main) {
  const char* mode = std::getenv("VC_TOOL_CHILD");
  if (!mode) GTEST_SKIP() << "only as the child of the runner's tests";
  std::string m = mode;
  if (m == "echo") {
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // The brackets keep an empty argument visible: it prints as "[]".
    std::string line = "ARGS";
    for (int i = 2; i < n; i++) line += "[" + narrow(argv[i]) + "]";  // after the filter
    std::printf("%s\n", line.c_str());                                // "\r\n" in text mode
    std::fprintf(stderr, "to stderr %s\n", std::getenv("VC_TOOL_EXTRA"));
    // ExitProcess skips the C runtime's normal exit, so buffered output is written out first. It
    // also keeps gtest from printing its result after the stderr line, which the test expects to
    // come last.
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(std::atoi(std::getenv("VC_TOOL_EXIT"))));
  }
  if (m == "tree") {
    // A grandchild that would outlive the run, its pid in a file.
    std::string pidFile = std::getenv("VC_TOOL_PIDFILE");
    ::SetEnvironmentVariableW(L"VC_TOOL_CHILD", L"hang");
    // The grandchild inherits the environment changed just above, because CreateProcessW gets a
    // null environment. It runs this same test in mode "hang", matches neither branch and sleeps.
    // CreateProcessW may write into the command line, hence the mutable buffer.
    std::wstring line =
        widen(sys::windowsCommandLine(selfPath(), {"--gtest_filter=ToolChild.Main"}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
      ::ExitProcess(99);
    std::ofstream(pidFile) << pi.dwProcessId << "\n";
  }
  // Reached by "tree" and "hang". Flushed before the endless sleep, since a killed process writes
  // out no buffers.
  std::printf("started\n");
  std::fflush(nullptr);
  ::Sleep(INFINITE);
}

ToolOutput runChildMode(const Context& ctx, const std::string& mode,
                        const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  // The filter goes first: the echo child skips the program name and this one argument and reports
  // the rest.
  std::vector<std::string> all{"--gtest_filter=ToolChild.Main"};
  all.insert(all.end(), args.begin(), args.end());
  env.push_back("VC_TOOL_CHILD=" + mode);
  return runTool(ctx, selfPath(), all, env);
}

// The line the echo child printed (gtest prints its own lines around it).
std::string argsLine(const std::string& output) {
  size_t at = output.find("ARGS");
  if (at == std::string::npos) return "(none in: " + output + ")";
  // Without a line end the count becomes huge and substr takes all that is left.
  return output.substr(at, output.find_first_of("\r\n", at) - at);
}

TEST(RunTool, ArgumentsOutputAndExitStatusOfARealProgram) {
  ToolOutput r = runChildMode(Context::background(), "echo", {"two words", R"(end\)", ""},
                              {"VC_TOOL_EXTRA=set", "VC_TOOL_EXIT=0"});
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(argsLine(r.output), R"(ARGS[two words][end\][])");
  EXPECT_NE(r.output.find("]\r\n"), std::string::npos) << r.output;  // as it came
  EXPECT_TRUE(r.output.ends_with("\nto stderr set")) << r.output;    // both streams, trimmed

  // A non-zero exit becomes an error made of the program's base name, its arguments, the status
  // and the end of its output. rfind with position 0 tests for a prefix.
  r = runChildMode(Context::background(), "echo", {"bind"}, {"VC_TOOL_EXTRA=x", "VC_TOOL_EXIT=3"});
  EXPECT_TRUE(
      r.err.text().rfind(
          baseName(selfPath()) + " --gtest_filter=ToolChild.Main bind: exit status 3: ", 0) == 0)
      << r.err.text();
  EXPECT_TRUE(r.err.text().ends_with("to stderr x")) << r.err.text();
}

TEST(RunTool, AProgramThatCannotStart) {
  ToolOutput r = runTool(Context::background(), R"(C:\no\such\tool.exe)", {"z"});
  // What follows the prefix is the reason for the failed start, which is not compared.
  EXPECT_EQ(r.err.text().rfind(R"(tool.exe z: fork/exec C:\no\such\tool.exe: )", 0), 0u)
      << r.err.text();
}

// An id that cannot be opened counts as gone. An ended process can still be opened while someone
// holds a handle to it, so a wait of zero length then tells whether it has ended.
bool processGone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

// At the time limit the program and what it started are killed.
TEST(RunTool, TimeLimitKillsTheWholeTree) {
  // The process id in the name keeps test runs at the same time apart.
  auto dir = std::filesystem::temp_directory_path() /
             ("vc-tool-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::string pidFile = (dir / "pid").string();
  // Within the 3 seconds the child must start, launch the grandchild and write its pid, or the
  // checks below find nothing.
  ToolOutput r = runChildMode(Context::background().withTimeout(3s), "tree", {"c"},
                              {"VC_TOOL_PIDFILE=" + pidFile});
  EXPECT_TRUE(r.err.is(ErrDeadlineExceeded)) << r.err.text();
  EXPECT_NE(r.err.text().find(" c: signal: killed: "), std::string::npos) << r.err.text();
  EXPECT_NE(r.output.find("started"), std::string::npos);
  DWORD pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_NE(pid, 0u);
  // Killed with the job; a bounded wait, since the kill is asynchronous.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h) {
    EXPECT_EQ(::WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    ::CloseHandle(h);
  }
  EXPECT_TRUE(processGone(pid));

  // Cancelled before the start, so the error must be ErrCanceled and not the deadline's. A child
  // in mode "hang" never ends by itself, so returning at all shows that the cancel is heeded.
  Context ctx = Context::background().child();
  ctx.cancel();
  r = runChildMode(ctx, "hang", {});
  EXPECT_TRUE(r.err.is(ErrCanceled)) << r.err.text();
  std::filesystem::remove_all(dir);
}

TEST(FindExe, PathAndPathext) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vc-find-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::ofstream(dir / "a" / "tool.bat") << "@echo off\r\n";  // not run: cmd.exe's rules
  std::ofstream(dir / "b" / "tool.exe") << "MZ";
  std::ofstream(dir / "b" / "other.com") << "MZ";
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  // An empty entry, a relative one and a quoted one: the search has to pass the first two and
  // strip the quotes to reach b.
  std::string path = a + ";;relative\\dir;\"" + b + "\"";

  auto found = findExe("tool.exe", {}, path);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, joinPath(b, "tool.exe"));
  const char* oldExt = std::getenv("PATHEXT");
  // Copied, because changing the environment may invalidate the pointer getenv returned.
  std::string keptExt = oldExt ? oldExt : "";
  _putenv_s("PATHEXT", ".BAT;.COM;.EXE");
  found = findExe("tool", {}, path);
  ASSERT_TRUE(found.ok()) << found.error().text();
  // Both the directory order and PATHEXT favour a\tool.bat, yet b's program is expected, so batch
  // files are passed over. The extension keeps the spelling of PATHEXT: "tool.EXE" for the file
  // tool.exe.
  EXPECT_EQ(*found, joinPath(b, "tool.EXE"));
  found = findExe("other", {}, path);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, joinPath(b, "other.COM"));
  EXPECT_FALSE(findExe("tool.bat", {}, path).ok());
  EXPECT_TRUE(findExe("missing.exe", {}, path).error().is(ErrToolNotFound));

  _putenv_s("PATHEXT", keptExt.c_str());

  const char* oldPf = std::getenv("ProgramFiles");
  std::string keptPf = oldPf ? oldPf : "";
  _putenv_s("ProgramFiles", b.c_str());
  // No such file exists under b: the fallback lists candidates without looking at the disk.
  EXPECT_EQ(programFilesFallback("usbipd-win", "usbipd.exe"),
            std::vector<std::string>{b + "\\usbipd-win\\usbipd.exe"});
  _putenv_s("ProgramFiles", keptPf.c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vc::backend
