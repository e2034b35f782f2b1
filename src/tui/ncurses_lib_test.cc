/*
 * Loads the real library and checks that a second call returns the same table.
 */
#include "tui/ncurses_lib.h"

#include <gtest/gtest.h>

namespace vc::tui {
namespace {

TEST(Ncurses, LoadsEveryCall) {
  auto nc = LoadNcurses();
  ASSERT_TRUE(nc) << nc.error().text();
  EXPECT_EQ(*LoadNcurses(), *nc);  // once per process
  // Two functions and two variables, as both kinds are bound.
  for (const void* call :
       {reinterpret_cast<const void*>((*nc)->newTerm),
        reinterpret_cast<const void*>((*nc)->wGetWch), reinterpret_cast<const void*>((*nc)->screen),
        reinterpret_cast<const void*>((*nc)->colors)})
    EXPECT_NE(call, nullptr);
}

}  // namespace
}  // namespace vc::tui
