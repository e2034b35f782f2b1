#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "paths/paths.h"
#include "test_util.h"

namespace vc::paths {
namespace {

using vc::testing::TempDir;

TEST(WindowsPaths, DefaultUnderProgramData) {
  const char* old = std::getenv("ProgramData");
  std::string kept = old ? old : "";
  _putenv_s("ProgramData", R"(D:\Data)");
  EXPECT_EQ(Default().dir, R"(D:\Data\velcord)");
  EXPECT_EQ(Default().socket, R"(D:\Data\velcord\ctl.sock)");
  _putenv_s("ProgramData", "");
  EXPECT_EQ(Default().dir, R"(C:\ProgramData\velcord)");
  // Outside the system's code page: read as UTF-16, kept as UTF-8.
  ::SetEnvironmentVariableW(L"ProgramData", L"D:\\Dat\u00e4");
  EXPECT_EQ(Default().dir, "D:\\Dat\u00e4\\velcord");
  _putenv_s("ProgramData", kept.c_str());
}

// Made with its parents and protected, again on every start; the owner
// check takes this process's own folders while it runs as an
// administrator (wine keeps no owner but the user's).
TEST(WindowsPaths, StateDirectoryIsMadeAndTakenAgain) {
  TempDir d;
  std::string dir = joinPath(joinPath(d.path(), "a"), "velcord");
  Error e = secureDir(dir);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(fileExists(dir));
  e = secureDir(dir);
  EXPECT_FALSE(e) << e.text();
  ASSERT_FALSE(writeFileAtomic(joinPath(dir, "config.json"), "{}\n", 0600));
  e = checkStateFiles(dir);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(velcordGroup(), -1);
}

TEST(WindowsPaths, SecondLockIsRefusedUntilTheFirstGoes) {
  TempDir d;
  auto first = LockState(d.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = LockState(d.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "another velcord daemon is running with the state directory " + d.path() +
                " (stop it first, or give this one its own: velcord --dir DIR daemon)");
  first->reset();
  auto third = LockState(d.path());
  EXPECT_TRUE(third.ok()) << third.error().text();
}

}  // namespace
}  // namespace vc::paths
