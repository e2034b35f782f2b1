/*
 * Checks the path functions, saving and reading against real Windows behaviour: both separators, a
 * target held open through another handle, and a named pipe in place of a file. openShared plays
 * the other program, and its share argument decides what others may still do with the file
 * meanwhile.
 */
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/winstr_windows.h"
#include "test_util.h"

namespace vc {
namespace {

using vc::testing::TempDir;

TEST(WindowsPaths, BothSeparators) {
  struct {
    std::string path, dir, base;
  } cases[] = {
      {R"(C:\ProgramData\velcord\ctl.sock)", R"(C:\ProgramData\velcord)", "ctl.sock"},
      {R"(C:\ProgramData\velcord/config.json)", R"(C:\ProgramData\velcord)", "config.json"},
      {"C:/Users/me/x", "C:/Users/me", "x"},
      {"name", ".", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath(R"(C:\ProgramData)", "velcord"), R"(C:\ProgramData\velcord)");
  // A directory that already ends in a separator, of either kind, gets no second one.
  EXPECT_EQ(joinPath(R"(C:\)", "x"), R"(C:\x)");
  EXPECT_EQ(joinPath("C:/a/", "x"), "C:/a/x");
}

HANDLE openShared(const std::string& path, DWORD share) {
  return ::CreateFileW(widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Another program holding the file without sharing it (a scanner, a
// backup agent) makes a save fail after its retries, with the old content
// and no temporary left; once it lets go, the save goes through.
TEST(WriteFileAtomic, FileHeldByAnotherProgram) {
  TempDir d;
  std::string path = joinPath(d.path(), "config.json");
  ASSERT_FALSE(writeFileAtomic(path, "old", 0600));

  // Deletion is not shared, so the replace is refused, while the temporary can still be written
  // beside it.
  HANDLE held = openShared(path, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Returns only after the retries in renameReplace, about a second.
  Error e = writeFileAtomic(path, "new", 0600);
  ::CloseHandle(held);
  ASSERT_TRUE(e);
  // The error names the temporary, the source of the rename. Its random digits vary, so only the
  // start is compared: rfind from position 0 tests for a prefix.
  EXPECT_EQ(e.text().rfind("rename " + d.path() + "\\.config.json.tmp", 0), 0u) << e.text();
  EXPECT_EQ(*readFile(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);

  e = writeFileAtomic(path, "new", 0600);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(*readFile(path), "new");
}

TEST(ReadFile, NamedPipeIsNotRead) {
  std::string name = R"(\\.\pipe\vc-readfile-test-)" + std::to_string(::GetCurrentProcessId());
  HANDLE p = ::CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0,
                                nullptr);
  ASSERT_NE(p, INVALID_HANDLE_VALUE);
  // Nothing is written to the server end, so a readFile that went on to read would hang.
  auto got = readFile(name);
  ::CloseHandle(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + name + ": not a regular file");
}

}  // namespace
}  // namespace vc
