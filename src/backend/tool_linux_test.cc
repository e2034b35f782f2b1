/*
 * Exercises findExe and runTool against small shell scripts written to temporary directories, so
 * no real tool is needed. The scripts print, fail, flood, hang or leave processes behind, and the
 * tests compare the kept output and the exact error text. The time limits asserted are far below
 * the sleeps in the scripts, so a run that wrongly waited for a sleep would fail.
 */
#include "backend/tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "test_util.h"

namespace vc::backend {
namespace {

using namespace std::chrono_literals;
using vc::testing::TempDir;
using vc::testing::writeText;

std::string script(const TempDir& dir, const std::string& name, const std::string& body,
                   mode_t mode = 0755) {
  std::string path = dir.file(name);
  writeText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(FindExe, SearchPathThenFallbacks) {
  TempDir a, b, c;
  script(a, "tool.exe", "true", 0644);  // not executable: passed over
  std::string inB = script(b, "tool.exe", "true");
  std::string fallback = script(c, "other.exe", "true");

  // The "::" yields an empty entry and "relative/dir" is not absolute; both are skipped, so the
  // search goes from a, where the file lacks the execute bit, to b.
  auto found = findExe("tool.exe", {fallback}, a.path() + "::relative/dir:" + b.path());
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, inB);

  found = findExe("tool.exe", {c.file("missing"), fallback}, a.path());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, fallback);

  found = findExe("tool.exe", {c.file("missing")}, a.path());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "tool.exe not found");
  EXPECT_TRUE(found.error().is(ErrToolNotFound));
}

TEST(FindExe, LooksAgainOnEveryCall) {
  TempDir d;
  EXPECT_FALSE(findExe("late.exe", {}, d.path()).ok());
  script(d, "late.exe", "true");
  EXPECT_TRUE(findExe("late.exe", {}, d.path()).ok());
}

TEST(RunTool, BothStreamsTrimmedAndTheEnvironment) {
  TempDir d;
  std::string p = script(d, "t.sh", "echo \"  out $1 $VC_TOOL_TEST\"; echo err >&2; echo last");
  ToolOutput r = runTool(Context::background(), p, {"arg"}, {"VC_TOOL_TEST=set"});
  EXPECT_FALSE(r.err) << r.err.text();
  // Both streams share one pipe, so the lines keep the order in which they were written. Trimming
  // removes only the outer blanks: the two leading spaces and the last newline.
  EXPECT_EQ(r.output, "out arg set\nerr\nlast");
}

TEST(RunTool, FailureTexts) {
  TempDir d;
  std::string fails = script(d, "usbipd.exe", "echo \"usbipd: error: no such device\" >&2; exit 1");
  ToolOutput r = runTool(Context::background(), fails, {"bind", "--busid", "3-1"});
  EXPECT_EQ(r.output, "usbipd: error: no such device");
  EXPECT_EQ(r.err.text(),
            "usbipd.exe bind --busid 3-1: exit status 1: usbipd: error: no such device");

  std::string quiet = script(d, "quiet.exe", "exit 7");
  // With no output the text still ends in the ": " that would precede it.
  EXPECT_EQ(runTool(Context::background(), quiet, {"x"}).err.text(),
            "quiet.exe x: exit status 7: ");

  // "$$" is the shell itself, so the program ends by a signal and not with an exit status.
  std::string crashes = script(d, "crash.exe", "echo partial; kill -TERM $$");
  EXPECT_EQ(runTool(Context::background(), crashes, {"y"}).err.text(),
            "crash.exe y: signal: terminated: partial");

  ToolOutput missing = runTool(Context::background(), d.file("absent.exe"), {"z"});
  // Only the start is compared, because the system's own wording for the failure follows it.
  EXPECT_EQ(missing.err.text().rfind("absent.exe z: fork/exec " + d.file("absent.exe") + ": ", 0),
            0u)
      << missing.err.text();
}

// A tool that prints without end: what is kept is bounded, the tool still
// runs to its end, and an error quotes only the end of what it said.
TEST(RunTool, OutputIsBounded) {
  TempDir d;
  std::string flood = script(d, "flood.exe", "head -c 6000000 /dev/zero | tr '\\0' x; echo");
  ToolOutput r = runTool(Context::background(), flood, {});
  // The script writes 6000001 bytes and exits with 0, so exactly 4194304 are kept and the overflow
  // itself becomes the error.
  EXPECT_EQ(r.output.size(), size_t{4} << 20);
  EXPECT_EQ(r.err.text().rfind("flood.exe : more than 4 MiB of output: ...xxx", 0), 0u)
      << r.err.text().substr(0, 100);
  EXPECT_LT(r.err.text().size(), 2200u);

  std::string loud =
      script(d, "loud.exe", "head -c 100000 /dev/zero | tr '\\0' y; echo ' why'; exit 1");
  r = runTool(Context::background(), loud, {"state"});
  // 100000 times "y" plus the four characters of " why"; the newline is trimmed. This is under the
  // limit, so the output is whole and only the quote in the error is shortened.
  EXPECT_EQ(r.output.size(), 100004u);
  EXPECT_EQ(r.err.text().rfind("loud.exe state: exit status 1: ...yyy", 0), 0u);
  EXPECT_TRUE(r.err.text().ends_with("y why")) << r.err.text().substr(r.err.text().size() - 20);
  EXPECT_LT(r.err.text().size(), 2100u);
}

TEST(RunTool, CancelKillsTheProgram) {
  TempDir d;
  // exec puts sleep in place of the shell, so the hanging process is the direct child.
  std::string hangs = script(d, "hang.exe", "echo started; exec sleep 60");
  TimePoint start = Clock::now();
  ToolOutput r = runTool(Context::background().withTimeout(300ms), hangs, {"a"});
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(r.err.text(), "hang.exe a: signal: killed: started");
  EXPECT_TRUE(r.err.is(ErrDeadlineExceeded));

  Context ctx = Context::background().child();
  ctx.cancel();
  r = runTool(ctx, hangs, {"b"});
  // The context is cancelled before the start, so the script may be killed before it prints; the
  // full text is therefore not compared.
  EXPECT_TRUE(r.err.is(ErrCanceled)) << r.err.text();

  // What the tool started goes with it.
  std::string forks =
      script(d, "fork.exe", "sleep 60 & echo $! >" + d.file("child") + "; echo started; wait");
  // A background job of a non-interactive shell stays in the shell's process group, so killing the
  // group reaches this sleep as well.
  r = runTool(Context::background().withTimeout(300ms), forks, {"c"});
  EXPECT_EQ(r.err.text(), "fork.exe c: signal: killed: started");
  pid_t child = std::stoi(vc::testing::readText(d.file("child")));
  // Gone, or a zombie waiting for init to reap it.
  EXPECT_TRUE(vc::testing::waitUntil([&] {
    std::string stat;
    if (::kill(child, 0) != 0) return true;
    stat = vc::testing::readText("/proc/" + std::to_string(child) + "/stat");
    // In /proc stat the state letter follows the name in parentheses, and Z marks a zombie.
    return stat.find(") Z ") != std::string::npos;
  }));
  ::kill(child, SIGKILL);
}

// A process left behind by the tool keeps the output pipe open; the run
// still ends soon after the tool itself.
TEST(RunTool, LeftoverChildDoesNotHoldTheRun) {
  TempDir d;
  // The background sleep inherits the output pipe, so end of file would take 30 seconds; the run
  // ends by the 2 second grace period instead.
  std::string p = script(d, "bg.exe", "sleep 30 & echo $! >" + d.file("pid") + "; echo done");
  TimePoint start = Clock::now();
  ToolOutput r = runTool(Context::background(), p, {});
  EXPECT_LT(Clock::now() - start, 20s);
  ::kill(std::stoi(vc::testing::readText(d.file("pid"))), SIGKILL);
  // Running out of grace is no error. The leftover process is not killed by the run, which is why
  // the test does it.
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "done");
}

}  // namespace
}  // namespace vc::backend
