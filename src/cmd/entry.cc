/*
 * Separates the global options from the command word and hands the remaining words to that
 * command's function. runWords makes the choice and turns the returned Error into a message on
 * stderr and an exit code: 0 for success, 2 for wrong usage, 1 for other failures. Commands mark
 * wrong usage through usageError, which sets ErrUsage as the cause, so texts can differ while the
 * code stays the same. runMain wraps this with a check that the output was really written.
 */
#include "cmd/entry.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/complete.h"
#include "cmd/service.h"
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

bool isHelpWord(const std::string& w) {
  return w == "-h" || w == "-help" || w == "--help";
}

// The global option written after the command word, where no command
// takes it.
bool isGlobalOption(const std::string& w) {
  for (const char* name : {"-dir", "--dir"}) {
    std::string n = name;
    // rfind with position 0 looks only at the start of w, so "--dir=x" matches and "--directory"
    // does not.
    if (w == n || w.rfind(n + "=", 0) == 0) return true;
  }
  return false;
}

Error runHelp(const std::vector<std::string>& args) {
  if (args.empty() || (args.size() == 1 && isHelpWord(args[0]))) {
    writeOut(stdout, usageText());
    return {};
  }
  if (args.size() > 1) return unexpected("help", args[1]);
  auto text = commandHelp(args[0]);
  if (!text) return usageError(unknownCommandText(args[0]));
  writeOut(stdout, *text);
  return {};
}

}  // namespace

const Error ErrUsage = Error::make("usage");

Error usageError(const std::string& text) {
  return Error::withCause(text, ErrUsage);
}

Error unexpected(const std::string& command, const std::string& arg) {
  return usageError("unexpected argument " + quote(arg) + " (see 'velcord help " + command + "')");
}

namespace {

int runWords(int argc, char** argv);

}  // namespace

// A command whose output was lost (a full disk, a closed pipe of a script)
// has not done what it was asked: 'velcord pair-code > code.txt' on a full
// disk issued a code nobody saw.
int runMain(int argc, char** argv) {
  // stdout is buffered, so a failed write may not show before the flush that follows the command.
  // A code that is already nonzero is kept.
  int rc = runWords(argc, argv);
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && rc == 0) {
    writeOut(stderr, "velcord: cannot write to standard output\n");
    rc = 1;
  }
  return rc;
}

namespace {

int runWords(int argc, char** argv) {
  daemon::Version = kVersion;
  // The program's own name is skipped, so argc must be at least 1.
  std::vector<std::string> words(argv + 1, argv + argc);

  std::string dir;
  OptionSet global("velcord");
  global.addText("dir", &dir, "", "state directory");
  // These words stay in rest and are handled below like commands.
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
  // The order of the tests matters. Help comes before the check for a misplaced --dir and before
  // commandBuilt, so a command that is not built in can still show its help text if it has one.
  if (word == "help" || word == "-h" || word == "--help") {
    err = runHelp(args);
  } else if (auto help = commandHelp(word);
             help && std::any_of(args.begin(), args.end(), isHelpWord)) {
    // Answered here, so that a help request never reaches the daemon.
    writeOut(stdout, *help);
  } else if (word == "version" || word == "-v" || word == "--version") {
    if (!args.empty()) {
      err = unexpected("version", args[0]);
    } else {
      writeOut(stdout, std::string("velcord ") + kVersion + "\n");
    }
  } else if (auto g = std::find_if(args.begin(), args.end(), isGlobalOption); g != args.end()) {
    err = usageError(*g + " goes before the command: velcord --dir DIR " + word + " ...");
  } else if (!commandBuilt(word)) {
    err = notAvailable(word);
  } else if (word == kCompleteWord) {
    err = runComplete(p, args);
  } else if (word == "daemon") {
    err = runDaemon(p, args);
  } else if (word == "service") {
    // Gets dir as typed, empty when --dir was not given, where runDaemon gets the resolved paths.
    err = runService(dir, args);
  } else if (word == "tui") {
    err = runTUI(p, args);
  } else if (word == "discover") {
    err = runDiscover(args);
  } else if (word == "web") {
    err = webCommand(p.dir, p.socket, args);
  } else {
    err = runClient(p, word, args);
  }
  if (err) {
    writeOut(stderr, "velcord: " + err.text() + "\n");
    return err.is(ErrUsage) ? 2 : 1;
  }
  return 0;
}

}  // namespace

}  // namespace vc::cmd
