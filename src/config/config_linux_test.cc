#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "test_util.h"

namespace vc::config {
namespace {

// Windows keeps the file private through the state directory's access
// list, which it inherits.
TEST(Config, FirstOpenWritesAFileOnlyItsOwnerReads) {
  vc::testing::TempDir d;
  auto s = Store::Open(d.file("config.json"), "laptop");
  ASSERT_TRUE(s.ok()) << s.error().text();
  struct stat st;
  ASSERT_EQ(::stat(d.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vc::config
