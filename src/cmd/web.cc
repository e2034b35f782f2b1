// velcord web reset-password | set-password: the web page password,
// written straight into the state directory (no daemon needed).
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "cmd/commands.h"
#include "ui/auth.h"

namespace vc::cmd {

namespace {

// Limits both ways of reading a password, and sizes the buffer in readInput().
constexpr size_t kMaxInput = 1024;

// Reads to the end of input or to kMaxInput bytes, whichever comes first. Line ends stay in the
// result for webCommand() to strip.
Result<std::string> readInput(int fd) {
  std::string in;
  char buf[kMaxInput];
  while (in.size() < kMaxInput) {
    // Asks only for the room left, so neither buf nor the limit is overrun when the input arrives
    // in pieces.
    ssize_t n = ::read(fd, buf, kMaxInput - in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read standard input", errno);
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// One line typed at the terminal in, after prompt on standard error,
// without echo: a password must not stay on the screen.
Result<std::string> readTyped(int in, const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  bool quiet = ::tcgetattr(in, &old) == 0;
  if (quiet) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still shows the Enter key's newline, so what is printed next starts on
    // a fresh line.
    t.c_lflag |= ECHONL;
    quiet = ::tcsetattr(in, TCSAFLUSH, &t) == 0;
  }
  // Puts the old settings back on each return path, read errors included, and only if they were
  // changed.
  struct Restore {
    int fd;
    bool on;
    termios t;
    ~Restore() {
      if (on) ::tcsetattr(fd, TCSAFLUSH, &t);
    }
  } restore{in, quiet, old};
  std::string line;
  char c;
  while (line.size() < kMaxInput) {
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read standard input", errno);
    // End of input counts as the end of the line. The newline is not kept.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

Error webCommand(const std::string& dir, const std::string& /*socket*/,
                 const std::vector<std::string>& args, int in, std::FILE* out) {
  if (args.size() != 1)
    return Error::make("usage: velcord web reset-password | set-password (reads standard input)");
  struct stat st {};
  // Checked first, so a wrong or unreachable directory is reported before a password is asked for.
  if (::stat(dir.c_str(), &st) != 0)
    return Error::make("state directory " + dir + ": " + sysError("stat", errno).text() +
                       " (run as root or Administrator)");
  if (args[0] == "set-password") {
    // A terminal is prompted twice and the entries compared. Piped input is read once, to its end.
    const bool typed = ::isatty(in);
    auto text = typed ? readTyped(in, "New web page password: ") : readInput(in);
    if (!text) return text.error();
    if (typed) {
      auto again = readTyped(in, "The same again: ");
      if (!again) return again.error();
      if (*again != *text) return Error::make("the two passwords differ; nothing was changed");
    }
    // Piped text usually ends in a line end: "secret99\r\n" becomes "secret99". Only trailing ones
    // go.
    std::string pw = *text;
    while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.pop_back();
    // Compared after the stripping, so a trailing newline cannot hide the default.
    if (pw == ui::kDefaultPassword)
      return Error::make("that is the default password: use reset-password for it");
    // No length is checked here. An error from SetPassword is passed on as it stands.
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
