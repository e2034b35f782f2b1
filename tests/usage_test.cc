// The program's usage texts, and a first start refused before it makes
// anything: the velcord program with no node running.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "cmd/usage.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::run;
using testing::TempDir;
using testing::velcordBin;

TEST(Cli, UsageLayout) {
  const std::string& u = cmd::usageText();
  // getline yields the same last line with or without a final newline, so the ending has to be
  // checked on the whole text.
  ASSERT_EQ(u.back(), '\n');
  std::istringstream in(u);
  std::string line;
  int entries = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    // Every entry line with a description has it in column 32.
    if (line.rfind("  ", 0) == 0 && line.size() > 31 && line[30] == ' ' && line[31] != ' ') {
      ++entries;
      EXPECT_EQ(line.find("  ", 2) <= 29 || line.find_first_not_of(' ') == 31 ||
                    line.substr(2, 29).find_last_not_of(' ') < 29,
                true)
          << line;
    }
  }
  EXPECT_NE(
      u.find("\n  status                       this node, its peers, shares and attachments\n"),
      std::string::npos);
  // A left part too long for the column pushes its description onto the next line, indented by 31
  // spaces. Here the left part takes 33 characters, past index 31 where descriptions start.
  EXPECT_NE(
      u.find("\n  pair HOST[:PORT] CODE --reverse\n" + std::string(31, ' ') + "pair with HOST"),
      std::string::npos);
  EXPECT_NE(u.find("\n         [--paired-only on|off] [--no-mdns]\n"), std::string::npos);
  EXPECT_NE(u.find("\n          [--web-tls on|off|auto]"), std::string::npos);
  // Guards the column condition in the loop: if descriptions moved to another index, few lines
  // would match and the count would fall below the bound.
  EXPECT_GT(entries, 15);
}

TEST(FirstRun, RefusedFirstStartCreatesNothing) {
  TempDir t;
  // In order: an address with no colon, a port above 65535, a name that starts with a dash, and a
  // stray argument.
  for (std::vector<std::string> opts : {std::vector<std::string>{"--listen", "4500"},
                                        {"--listen", ":99999"},
                                        {"--name", "-x"},
                                        {"extra"}}) {
    std::vector<std::string> argv = {velcordBin(), "--dir", t.file("new"), "daemon"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    auto r = run(argv);
    EXPECT_NE(r.status, 0) << opts[0];
    // The cases share one path, so a directory left by one of them also fails those after it.
    EXPECT_FALSE(fileExists(t.file("new"))) << opts[0];
  }
}

TEST(FirstRun, EveryCommandHasItsHelp) {
  auto r = run({velcordBin(), "help"});
  ASSERT_EQ(r.status, 0);
  for (const char* word : {"status", "share", "pair", "daemon", "paired-only", "version", "attach",
                           "detach", "reverse", "discover", "service", "web", "tui"}) {
    EXPECT_TRUE(cmd::commandBuilt(word)) << word;
    auto h = run({velcordBin(), word, "--help"});
    EXPECT_EQ(h.status, 0) << word << ": " << h.err;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(h.out.rfind(std::string("Usage: velcord [--dir DIR] ") + word, 0), 0u) << h.out;
    EXPECT_EQ(h.out.find("not built"), std::string::npos) << word;
  }
  EXPECT_EQ(r.out.find("(not built yet)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vc
