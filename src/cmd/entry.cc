#include "cmd/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/usage.h"
#include "daemon/daemon.h"
#include "paths/paths.h"

namespace vc::cmd {

namespace {

constexpr const char* kVersion = "0.2.1";

void writeOut(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int runMain(int argc, char** argv) {
  daemon::Version = kVersion;
  std::vector<std::string> words(argv + 1, argv + argc);

  std::string dir;
  OptionSet global("velcord");
  global.addText("dir", &dir, "", "state directory");
  global.stopAt({"-h", "--help", "-v", "--version"});
  global.setUsage([] { writeOut(stderr, usageText()); });
  if (Error e = global.parse(words)) return 2;

  paths::Paths p = dir.empty() ? paths::Default() : paths::ForDir(dir);
  const std::vector<std::string>& rest = global.rest();
  if (rest.empty()) {
    writeOut(stderr, usageText());
    return 2;
  }
  const std::string& word = rest[0];
  std::vector<std::string> args(rest.begin() + 1, rest.end());

  Error err;
  if (word == "help" || word == "-h" || word == "--help") {
    writeOut(stdout, usageText());
    return 0;
  } else if (word == "version" || word == "-v" || word == "--version") {
    writeOut(stdout, std::string("velcord ") + kVersion + "\n");
    return 0;
  } else if (word == "daemon") {
    err = runDaemon(p, args);
  } else if (word == "discover") {
    err = runDiscover(args);
  } else if (word == "tui" || word == "web" || word == "service") {
    err = notAvailable(word);
  } else {
    err = runClient(p, word, args);
  }
  if (err) {
    writeOut(stderr, "velcord: " + err.text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vc::cmd
