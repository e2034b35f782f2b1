// velcord web reset-password | set-password: the web page password,
// written straight into the state directory (no daemon needed).
#include <cstdio>

#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/web_input.h"
#include "ui/auth.h"

namespace vc::cmd {

namespace {

// Counted in bytes. A piped password shares this room with its line break; a typed one does not,
// as readHidden leaves the break out.
constexpr size_t kMaxInput = 1024;

}  // namespace

Error webCommand(const std::string& dir, const std::string& /*socket*/,
                 const std::vector<std::string>& args, int in, std::FILE* out) {
  if (args.size() != 1)
    return Error::make("usage: velcord web reset-password | set-password (reads standard input)");
  // Checked before any prompt, so that nobody types a password only to learn that the directory is
  // missing or out of reach.
  if (Error e = checkStateDirPresent(dir))
    return Error::make("state directory " + dir + ": " + e.text() +
                       " (run as root or Administrator)");
  if (args[0] == "set-password") {
    // Typing is not echoed, so a slip would go unseen: a terminal is asked twice, piped input is
    // read once to its end.
    const bool typed = isTerminal(in);
    auto text =
        typed ? readHidden(in, "New web page password: ", kMaxInput) : readAll(in, kMaxInput);
    if (!text) return text.error();
    if (typed) {
      auto again = readHidden(in, "The same again: ", kMaxInput);
      if (!again) return again.error();
      if (*again != *text) return Error::make("the two passwords differ; nothing was changed");
    }
    // A piped "secret\r\n" becomes "secret". Only line breaks at the end go; spaces and inner line
    // breaks belong to the password.
    std::string pw = *text;
    while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.pop_back();
    // Setting the default has its own command, which also says what stays off under it.
    if (pw == ui::kDefaultPassword)
      return Error::make("that is the default password: use reset-password for it");
    if (Error e = ui::SetPassword(dir, pw)) return e;
    std::fputs("Web page password set.\n", out);
    return {};
  }
  if (args[0] == "reset-password") {
    if (Error e = ui::SetPassword(dir, ui::kDefaultPassword)) return e;
    std::fprintf(out,
                 "The web page password is the default again: %s\nPairing and sharing from the "
                 "web page stay off until it is changed.\n",
                 ui::kDefaultPassword);
    return {};
  }
  return Error::make("unknown web command " + quote(args[0]));
}

}  // namespace vc::cmd
