// Runs the bash completion script in a real bash: the candidates it offers
// for a command line, as bash would ask for them.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace vc::testing {

inline const std::string kCompletionScript =
    std::string(VELCORD_SOURCE_DIR) + "/packaging/linux/velcord.bash";

// The candidates for words, the last being the word under the cursor,
// split as the caller gives them (bash splits at "=" and ":"). The
// program completed is velcord from the build, found on the search path
// as a user's would be.
inline std::set<std::string> complete(const std::vector<std::string>& words) {
  std::string script =
      "source \"$0\" || exit 9\n"
      "spec=$(complete -p velcord) || exit 8\n"
      "fn=${spec#*-F }; fn=${fn%% *}\n"
      "COMP_WORDS=(velcord \"$@\"); COMP_CWORD=$#\n"
      "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
      "COMPREPLY=()\n"
      "\"$fn\" velcord \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::string bin = velcordBin();
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = {"bash", "--norc", "--noprofile",
                                   "-c",   script,   kCompletionScript};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = run(argv, {},
               {"PATH=" + bin.substr(0, bin.rfind('/')) + ":" + (path ? path : "/usr/bin:/bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

}  // namespace vc::testing
