#include "base/columns.h"

#include <gtest/gtest.h>

namespace vc {
namespace {

TEST(Columns, Layout) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"BUSID\tKEY\tDESCRIPTION\n3-1\t046d:c52b\tLogitech Receiver\n",
       "BUSID  KEY        DESCRIPTION\n"
       "3-1    046d:c52b  Logitech Receiver\n"},
      // a line without a cell in column 0 (an empty line, a heading) ends
      // the run, so each run has its own width
      {"Node:\tbox\nListening:\t:3241\n\nPeers (1):\n  alice\t10.0.0.2\tlinked\n  b\t-\t\n",
       "Node:       box\n"
       "Listening:  :3241\n"
       "\n"
       "Peers (1):\n"
       "  alice  10.0.0.2  linked\n"
       "  b      -         \n"},
      // column 1 runs only over lines 1 and 3 separately: line 2's "bbbb"
      // is its last cell, which neither counts nor gets padded
      {"a\tb\tc\naa\tbbbb\naaa\tbb\tc\n",
       "a    b  c\n"
       "aa   bbbb\n"
       "aaa  bb  c\n"},
      // widths count code points, not bytes
      {"\xc3\xa9t\xc3\xa9\tx\nab\ty\n\xe4\xb8\x96\tz\n",
       "\xc3\xa9t\xc3\xa9  x\n"
       "ab   y\n"
       "\xe4\xb8\x96    z\n"},
      // empty cells still take the padding
      {"\tx\n\t\ty\n", "  x\n    y\n"},
      // an unfinished last line is written without a line feed
      {"a\tb\nccc\td", "a    b\nccc  d"},
      {"no tabs at all", "no tabs at all"},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ColumnWriter w(stringSink(&out));
    w.write(c.in);
    w.flush();
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Columns, WritesAcrossCallsUntilFlush) {
  std::string out;
  ColumnWriter w(stringSink(&out));
  w.write("a\t");
  w.printf("%s\n%s\t%d\n", "b", "ccc", 7);
  EXPECT_EQ(out, "");
  w.flush();
  EXPECT_EQ(out, "a    b\nccc  7\n");
  w.flush();
  EXPECT_EQ(out, "a    b\nccc  7\n");
  // a new flush starts new runs: "x" is not widened by "ccc" above
  w.write("x\ty\n");
  w.flush();
  EXPECT_EQ(out, "a    b\nccc  7\nx  y\n");
}

}  // namespace
}  // namespace vc
