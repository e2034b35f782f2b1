#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_util.h"

namespace vc {
namespace {

using vc::testing::TempDir;

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// The second save of a file replaces it (Windows refuses a plain rename
// onto an existing file), and neither save leaves its temporary behind.
TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir d;
  std::string dir = joinPath(d.path(), "made");
  std::string path = joinPath(dir, "config.json");
  ASSERT_FALSE(writeFileAtomic(path, "first", 0600));
  Error e = writeFileAtomic(path, "second\n", 0600);
  ASSERT_FALSE(e) << e.text();
  auto got = readFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "second\n");
  EXPECT_EQ(names(dir), std::set<std::string>{"config.json"});
}

// Only names the write itself makes are taken for its leftovers.
TEST(RemoveAtomicLeftovers, OnlyThisFilesTemporaries) {
  TempDir d;
  std::string path = joinPath(d.path(), "config.json");
  for (const char* f : {".config.json.tmp0123456789ab", ".config.json.tmp0123456789",
                        ".config.json.tmpnot-ours-123", ".node.key.tmpabcdef012345", "config.json"})
    ASSERT_FALSE(writeFileAtomic(joinPath(d.path(), f), "x", 0600));
  removeAtomicLeftovers(path);
  EXPECT_EQ(names(d.path()),
            (std::set<std::string>{".config.json.tmp0123456789", ".config.json.tmpnot-ours-123",
                                   ".node.key.tmpabcdef012345", "config.json"}));
}

TEST(ReadFile, MissingFile) {
  TempDir d;
  auto got = readFile(joinPath(d.path(), "absent"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrNotExist));
  EXPECT_EQ(got.error().text(),
            "open " + joinPath(d.path(), "absent") + ": no such file or directory");
}

// As the key replacement uses it: an earlier copy at the target goes.
TEST(RenameReplace, ReplacesAnEarlierTarget) {
  TempDir d;
  std::string from = joinPath(d.path(), "node.key"), to = from + ".old";
  ASSERT_FALSE(writeFileAtomic(to, "older", 0600));
  ASSERT_FALSE(writeFileAtomic(from, "old", 0600));
  ASSERT_FALSE(renameReplace(from, to));
  EXPECT_EQ(*readFile(to), "old");
  EXPECT_FALSE(fileExists(from));
  Error e = renameReplace(from, to);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("rename " + from + ": ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace vc
