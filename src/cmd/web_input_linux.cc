/*
 * Reads the web password on Linux through plain file descriptors, either whole from a pipe or as
 * one hidden line from a terminal. Both readers try again after an interrupting signal and stop at
 * the caller's limit.
 */
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/web_input.h"

namespace vc::cmd {

Error checkStateDirPresent(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat", errno);
  return {};
}

bool isTerminal(int in) {
  return ::isatty(in);
}

Result<std::string> readAll(int in, size_t limit) {
  std::string out;
  std::string buf(limit, '\0');
  while (out.size() < limit) {
    ssize_t n = ::read(in, buf.data(), limit - out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read standard input", errno);
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readHidden(int in, const char* prompt, size_t limit) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  // Fails when in is not a terminal; the line is then read all the same, with no settings to put
  // back.
  bool quiet = ::tcgetattr(in, &old) == 0;
  if (quiet) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still shows the line break while other echo is off, so later output starts on a new line.
    t.c_lflag |= ECHONL;
    quiet = ::tcsetattr(in, TCSAFLUSH, &t) == 0;
  }
  // Puts the old settings back on each return below, the failing read included; otherwise the
  // shell would stay without echo.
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
  while (line.size() < limit) {
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read standard input", errno);
    if (n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace vc::cmd
