#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "config/config.h"
#include "test_util.h"

namespace vc::config {
namespace {

// Every save after the first replaces config.json, which Windows refuses to
// a plain rename: the node could then change nothing after its first start.
TEST(Store, SavesAgainOverItsOwnFile) {
  vc::testing::TempDir d;
  std::string path = joinPath(d.path(), "config.json");
  auto s = Store::Open(path, "first");
  ASSERT_TRUE(s.ok()) << s.error().text();
  for (const char* name : {"second", "third"}) {
    Error e = (*s)->Update([&](Config& c) {
      c.name = name;
      return Error();
    });
    ASSERT_FALSE(e) << e.text();
  }
  auto again = Store::Open(path, "unused");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->Get().name, "third");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
}

}  // namespace
}  // namespace vc::config
