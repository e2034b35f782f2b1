#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"
#include "ui/auth.h"

namespace vc::ui {
namespace {

// Windows keeps the file private through the state directory's access
// list, which it inherits.
TEST(WebPassword, FileOnlyItsOwnerReads) {
  vc::testing::TempDir d;
  ASSERT_TRUE(SetPassword(d.path(), "eight888").ok());
  struct stat st {};
  ASSERT_EQ(::stat(d.file("web-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vc::ui
