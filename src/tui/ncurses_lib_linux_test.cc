/*
 * Checks both ways loading can fail: a library that cannot be opened, and one that opens but has
 * no ncurses calls.
 */
#include <gtest/gtest.h>

#include "tui/ncurses_lib.h"

namespace vc::tui {
namespace {

TEST(Ncurses, SaysWhatIsMissing) {
  auto absent = LoadNcursesFrom("libncursesw-absent.so.6");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().text().find(
                "the terminal interface needs the ncursesw library (libncursesw-absent.so.6)"),
            std::string::npos)
      << absent.error().text();

  // newterm is looked up first, so it is the one named.
  auto other = LoadNcursesFrom("libc.so.6");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "the ncursesw library libc.so.6 lacks newterm");
}

}  // namespace
}  // namespace vc::tui
