#include "cmd/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "backend/tool.h"
#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "paths/paths.h"

namespace vc::cmd {

namespace {

constexpr const char* kUsage =
    "usage: velcord service install [daemon options] | uninstall | start | stop";
constexpr const char* kUnitFile = "velcord.service";
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
// Marks a unit written here, so that package purges can tell it from a
// hand-written one.
constexpr const char* kUnitHeader =
    "# Written by 'velcord service install'; 'velcord service uninstall' removes it.\n";

bool plainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._:,=@+-").find(c) != std::string_view::npos;
}

bool plainWord(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!plainWordChar(c)) return false;
  return true;
}

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// What systemd is reached through: the unit directory and systemctl.
struct Manager {
  std::string unitDir;
  std::string systemctl;

  std::string unitPath() const { return joinPath(unitDir, kUnitFile); }

  Error run(const std::vector<std::string>& args) const {
    return backend::runTool(Context::background(), systemctl, args).err;
  }
};

Result<Manager> connect() {
  if (::geteuid() != 0)
    return Error::wrap("service manager (run as root)", Error::make("permission denied"));
  Manager m{envOr("VELCORD_SYSTEMD_UNIT_DIR", kDefaultUnitDir), ""};
  if (const char* fake = std::getenv("VELCORD_SYSTEMCTL"); fake && *fake) {
    m.systemctl = fake;
    return m;
  }
  auto exe = backend::findExe("systemctl", {"/usr/bin/systemctl", "/bin/systemctl"});
  if (!exe) return Error::wrap("service manager", Error::make("systemd is not installed"));
  // The check that sd_booted(3) makes.
  struct stat st {};
  if (::lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::wrap("service manager", Error::make("systemd is not running on this machine"));
  m.systemctl = *exe;
  return m;
}

Result<std::string> selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysError("readlink /proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  // The kernel's mark for a program file replaced or removed since start.
  if (path.size() > 10 && path.ends_with(" (deleted)"))
    return Error::make("program file " + path.substr(0, path.size() - 10) + " was removed");
  return path;
}

Result<std::string> absoluteDir(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return sysError("getcwd", errno);
  return joinPath(cwd, dir);
}

Error install(const Manager& m, const std::string& dir, const std::vector<std::string>& args) {
  auto exe = selfPath();
  if (!exe) return exe.error();
  auto unit = serviceUnit(*exe, args, dir);
  if (!unit) return unit.error();
  std::string path = m.unitPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return Error::make(strprintf("service %s already exists (%s)", kServiceName, path.c_str()));
  // ProtectSystem=strict only lets the service write a directory that exists.
  if (!dir.empty()) {
    if (Error e = paths::secureDir(dir)) return e;
  }
  if (Error e = writeFileAtomic(path, kUnitHeader + *unit, 0644)) return e;
  if (Error e = m.run({"daemon-reload"})) return e;
  std::string line = strprintf("Installed service %s for %s\n", kServiceName, exe->c_str());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (Error e = m.run({"enable", kUnitFile})) return e;
  // Restart rather than start: a packaged unit of the same name may already
  // run with other options.
  return m.run({"restart", kUnitFile});
}

Error uninstall(const Manager& m) {
  std::string path = m.unitPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Error::make(
        strprintf("service %s is not installed (no %s)", kServiceName, path.c_str()));
  // systemctl stop returns once the unit has stopped (or its stop timeout
  // has passed); a unit that was not running is no reason to stay.
  (void)m.run({"stop", kUnitFile});
  if (Error e = m.run({"disable", kUnitFile})) return e;
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  return m.run({"daemon-reload"});
}

// Settings that take a whole path expand specifiers but do not unquote.
std::string specifierSafe(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

std::string systemdWord(const std::string& w) {
  if (plainWord(w)) return w;
  std::string out = "\"";
  for (char c : w) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':  // a unit specifier otherwise
        out += "%%";
        break;
      case '$':  // an environment variable otherwise
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += strprintf("\\x%02x", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

Result<std::string> serviceUnit(const std::string& program, const std::vector<std::string>& args,
                                const std::string& dir) {
  std::string exec = systemdWord(program);
  if (!dir.empty()) {
    // Path settings other than ExecStart have no unquoting that both old and
    // new systemd versions agree on; such a directory is refused instead.
    if (!plainWord(dir) || dir[0] != '/')
      return Error::make("state directory " + quote(dir) +
                         " cannot be named in a systemd unit (use an absolute path of letters, "
                         "digits and /._-)");
    exec += " --dir " + dir;
  }
  exec += " daemon";
  for (const auto& a : args) exec += " " + systemdWord(a);

  std::string state = dir.empty() ? "StateDirectory=velcord\nStateDirectoryMode=0750\n"
                                  : "ReadWritePaths=" + dir + "\n";
  // A program or state directory under a home directory must stay visible.
  std::string home = "ProtectHome=yes\n";
  for (const char* h : {"/home/", "/root/", "/run/user/"})
    if (dir.starts_with(h) || program.starts_with(h)) home = "ProtectHome=read-only\n";
  return "[Unit]\n"
         "Description=velcord: shares USB devices with paired machines over an encrypted tunnel\n"
         "Documentation=man:velcord(1)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "# Skipped, not restarted for ever, once the program has been removed.\n"
         "ConditionFileIsExecutable=" +
         specifierSafe(program) +
         "\n"
         "# The restart delay alone limits the rate: a node keeps coming back.\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "# The node gives exported devices back within 10 seconds of a stop.\n"
         "TimeoutStopSec=20\n"
         "# Ended sessions' thread stacks go back to the system, not to glibc's cache.\n"
         "Environment=GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0\n" +
         state +
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n" +
         home +
         "PrivateTmp=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error runService(const std::string& dir, const std::vector<std::string>& args) {
  if (args.empty()) return Error::make(kUsage);
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A unit with options the daemon refuses would fail at every restart.
  if (sub == "install") {
    if (Error e = checkDaemonArgs(rest)) return e;
  }
  auto m = connect();
  if (!m) return m.error();
  if (sub == "install") {
    auto abs = absoluteDir(dir);
    if (!abs) return abs.error();
    return install(*m, *abs, rest);
  }
  if (args.size() > 1 && (sub == "uninstall" || sub == "start" || sub == "stop"))
    return Error::format("service %s takes no arguments", sub.c_str());
  if (sub == "uninstall") return uninstall(*m);
  if (sub == "start") return m->run({"start", kUnitFile});
  if (sub == "stop") return m->run({"stop", kUnitFile});
  return Error::make("unknown service command " + quote(sub));
}

}  // namespace vc::cmd
