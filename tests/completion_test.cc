// The bash completion, run in a real bash against the usage text: every
// command word and every option the usage names is offered where it
// applies.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cmd/usage.h"
#include "completion_harness.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::run;

using testing::complete;
const std::string& kScript = testing::kCompletionScript;

TEST(Completion, IsRegistered) {
  auto r = run({"bash", "--norc", "-c", "source \"$0\" && complete -p velcord", kScript});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _velcord velcord\n");
}

// Entries of the usage text start with two spaces and the command word;
// lines indented further continue the entry above.
TEST(Completion, CoversTheUsageText) {
  std::map<std::string, std::set<std::string>> optionsOf;
  std::string current;
  std::regex option("--[a-z][a-z-]*");
  std::istringstream in(cmd::usageText());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("   ", 0) != 0 && line.rfind("  ", 0) == 0) {
      current = line.substr(2, line.find(' ', 2) - 2);
      optionsOf[current];
    } else if (line.rfind("   ", 0) != 0) {
      current.clear();  // prose between entries
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
      optionsOf[current].insert(it->str());
  }
  ASSERT_GT(optionsOf.size(), 15u);
  ASSERT_TRUE(optionsOf.count("daemon") && optionsOf["daemon"].count("--web-key"));

  std::set<std::string> commands = complete({""});
  for (const auto& [word, opts] : optionsOf) {
    EXPECT_TRUE(commands.count(word)) << "command " << word;
    // The service takes the daemon's options after install.
    std::vector<std::string> at = {word};
    if (word == "service") at.push_back("install");
    at.push_back("--");
    std::set<std::string> offered = complete(at);
    for (const auto& o : opts) EXPECT_TRUE(offered.count(o)) << word << " " << o;
  }
  EXPECT_TRUE(complete({"--"}).count("--dir"));
}

TEST(Completion, Prefixes) {
  using S = std::set<std::string>;
  struct Case {
    std::vector<std::string> words;
    S want;
  } cases[] = {
      {{"ser"}, S{"service"}},
      {{"pa"}, S{"pair", "pair-code", "paired-only"}},
      {{"--dir", "/tmp", "pa"}, S{"pair", "pair-code", "paired-only"}},
      {{"-dir=/tmp", "st"}, S{"status"}},
      {{"service", ""}, S{"install", "start", "stop", "uninstall"}},
      {{"service", "install", "--web-l"}, S{"--web-login"}},
      {{"service", "stop", ""}, S{}},
      {{"daemon", "--web-tls", ""}, S{"auto", "off", "on"}},
      {{"daemon", "-paired-only", "o"}, S{"off", "on"}},
      {{"daemon", "--paired-only", "=", ""}, S{"off", "on"}},
      {{"daemon", "--web-login", "=", "a"}, S{"auto"}},
      {{"daemon", "--name", ""}, S{}},
      {{"daemon", "--name", "x", "--no-"}, S{"--no-mdns", "--no-share"}},
      {{"reverse", "desk", ""}, S{"off", "on"}},
      {{"reverse", ""}, S{}},
      {{"paired-only", ""}, S{"off", "on"}},
      {{"web", ""}, S{"reset-password", "set-password"}},
      {{"share", "3-1", "--allow", "a,b", "--"}, S{"--allow"}},
      {{"attach", "desk", "0403:6001", "--l"}, S{"--listen"}},
      {{"pair", "desk.lan", "CODE", "--r"}, S{"--reverse"}},
      {{"discover", "-"}, S{"--json", "--seconds"}},
      {{"status", "-"}, S{"--json", "--verbose"}},
      {{"remote", "--"}, S{"--all", "--json"}},
      {{"wait", "desk", "1-2", "--t"}, S{"--timeout"}},
      {{"wa"}, S{"wait"}},
      // No node answers here: no names, and no complaint on the terminal.
      {{"--dir", "/nonexistent", "attach", ""}, S{}},
      {{"--dir", "/nonexistent", "attach", "desk", "04b8", ":", ""}, S{}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& w : c.words) what += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.want) << what;
  }
}

}  // namespace
}  // namespace vc
