// velcord web reset-password | set-password: the web page password,
// written straight into the state directory (no daemon needed).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "cmd/commands.h"
#include "ui/auth.h"

namespace vc::cmd {

namespace {

constexpr size_t kMaxInput = 1024;

Result<std::string> readInput(int fd) {
  std::string in;
  char buf[kMaxInput];
  while (in.size() < kMaxInput) {
    ssize_t n = ::read(fd, buf, kMaxInput - in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read standard input", errno);
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

}  // namespace

Error webCommand(const std::string& dir, const std::string& /*socket*/,
                 const std::vector<std::string>& args, int in, std::FILE* out) {
  if (args.size() != 1)
    return Error::make("usage: velcord web reset-password | set-password (reads standard input)");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Error::make("state directory " + dir + ": " + sysError("stat", errno).text() +
                       " (run as root or Administrator)");
  if (args[0] == "set-password") {
    auto text = readInput(in);
    if (!text) return text.error();
    std::string pw = *text;
    while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.pop_back();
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
