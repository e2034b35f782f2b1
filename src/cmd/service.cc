#include "cmd/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "backend/tool.h"
#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "paths/paths.h"
#include "ui/auth.h"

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

// systemd runs the service from /, so every path it names must be absolute.
Result<std::string> absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return sysError("getcwd", errno);
  return joinPath(cwd, path);
}

// systemd ignores a path setting with "." or ".." parts, doubled or
// trailing slashes, which would leave the state directory read-only.
std::string normalDir(const std::string& dir) {
  std::string out = std::filesystem::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Where the values of the daemon's file options are in args, as the option
// parser reads them: (word, offset of the value in it). Only these options
// take a following word that may start with a dash; the other options'
// values are checked and cannot.
struct ValueAt {
  size_t word;
  size_t offset;
};

std::vector<ValueAt> fileOptions(const std::vector<std::string>& args) {
  std::vector<ValueAt> found;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    size_t start = w[1] == '-' ? 2 : 1;
    size_t eq = w.find('=', start);
    std::string_view name = std::string_view(w).substr(start, eq - start);
    if (name != "web-cert" && name != "web-key") continue;
    if (eq != std::string::npos)
      found.push_back({i, eq + 1});
    else if (i + 1 < args.size())
      found.push_back({++i, 0});
  }
  return found;
}

Result<std::vector<std::string>> absoluteFileOptions(std::vector<std::string> args) {
  for (ValueAt v : fileOptions(args)) {
    std::string& w = args[v.word];
    auto abs = absolutePath(w.substr(v.offset));
    if (!abs) return abs.error();
    w = w.substr(0, v.offset) + *abs;
  }
  return args;
}

bool isMask(const std::string& path) {
  char buf[16];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n == 9 && std::string_view(buf, 9) == "/dev/null";
}

Error maskedError(const std::string& path) {
  return Error::make(strprintf(
      "service %s is masked (%s links to /dev/null, as a removed velcord package leaves it): "
      "run 'systemctl unmask %s', or purge the package, and try again",
      kServiceName, path.c_str(), kServiceName));
}

// The unit file systemd would load for the service now, if any: after an
// uninstall, the one a package or install.sh put in place.
std::string loadedUnit(const Manager& m) {
  auto out = backend::runTool(Context::background(), m.systemctl,
                              {"show", "--property=FragmentPath", "--value", kUnitFile});
  if (out.err) return "";
  // Warnings share the output; the path is a line of its own.
  std::string_view rest = out.output;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with('/') && line.ends_with(std::string("/") + kUnitFile))
      return std::string(line);
  }
  return "";
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The page refuses pairing and sharing until its password is changed;
// empty when one is set. given is the --dir as the user wrote it.
std::string defaultPasswordNote(const std::string& given, const std::string& dir) {
  if (!ui::Auth(dir).isDefault()) return "";
  std::string cmd =
      given.empty() ? "velcord" : "velcord --dir " + (plainWord(given) ? given : quote(given));
  return "The web page's password is the default one: set one with '" + cmd +
         " web set-password'\n";
}

Error install(const Manager& m, const std::string& dir, const std::vector<std::string>& args,
              const std::string& note) {
  auto exe = selfPath();
  if (!exe) return exe.error();
  auto unit = serviceUnit(*exe, args, dir);
  if (!unit) return unit.error();
  std::string path = m.unitPath();
  if (isMask(path)) return maskedError(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return Error::make(strprintf("service %s already exists (%s)", kServiceName, path.c_str()));
  // ProtectSystem=strict only lets the service write a directory that exists.
  if (!dir.empty()) {
    if (Error e = paths::secureDir(dir)) return e;
  }
  if (Error e = writeFileAtomic(path, kUnitHeader + *unit, 0644)) return e;
  if (Error e = m.run({"daemon-reload"})) return e;
  say(strprintf("Installed service %s for %s\n", kServiceName, exe->c_str()));
  std::fwrite(note.data(), 1, note.size(), stderr);
  if (Error e = m.run({"enable", kUnitFile})) return e;
  // Restart rather than start: a packaged unit of the same name may already
  // run with other options.
  return m.run({"restart", kUnitFile});
}

Error uninstall(const Manager& m) {
  std::string path = m.unitPath();
  if (isMask(path)) return maskedError(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    std::string other = loadedUnit(m);
    if (!other.empty())
      return Error::make(strprintf(
          "service %s runs from %s, which 'velcord service install' did not write; uninstall "
          "removes only a unit that it wrote (%s)",
          kServiceName, other.c_str(), path.c_str()));
    return Error::make(
        strprintf("service %s is not installed (no %s)", kServiceName, path.c_str()));
  }
  // A unit written by hand (systemctl edit --full, say) is the admin's.
  std::string head;
  if (auto text = readFile(path)) head = text->substr(0, std::string_view(kUnitHeader).size());
  if (head != kUnitHeader)
    return Error::make(path +
                       " was not written by 'velcord service install' (remove it by hand "
                       "if it should go)");
  // systemctl stop returns once the unit has stopped (or its stop timeout
  // has passed); a unit that was not running is no reason to stay.
  (void)m.run({"stop", kUnitFile});
  if (Error e = m.run({"disable", kUnitFile})) return e;
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  if (Error e = m.run({"daemon-reload"})) return e;
  // install took the place of a packaged unit; that one runs again.
  std::string packaged = loadedUnit(m);
  if (packaged.empty()) return {};
  if (Error e = m.run({"enable", kUnitFile})) return e;
  if (Error e = m.run({"restart", kUnitFile})) return e;
  say(strprintf("Service %s runs again from %s\n", kServiceName, packaged.c_str()));
  return {};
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
  for (size_t i = 0; i < w.size();) {
    // systemd ignores a setting that is not UTF-8, so stray bytes are escaped.
    Rune r = decodeRune(std::string_view(w).substr(i));
    if (r.rune < 0) {
      out += strprintf("\\x%02x", static_cast<unsigned char>(w[i++]));
      continue;
    }
    if (r.width > 1) {
      out.append(w, i, r.width);
      i += r.width;
      continue;
    }
    char c = w[i++];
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
  // Every file the service reads must stay visible to it: one under a home
  // directory read-only, one under /tmp in place of a private /tmp.
  std::vector<std::string> used = {program, dir};
  for (ValueAt v : fileOptions(args)) used.push_back(args[v.word].substr(v.offset));
  std::string home = "ProtectHome=yes\n";
  std::string tmp = "PrivateTmp=yes\n";
  for (const auto& path : used) {
    for (const char* h : {"/home/", "/root/", "/run/user/"})
      if (path.starts_with(h)) home = "ProtectHome=read-only\n";
    for (const char* t : {"/tmp/", "/var/tmp/"})
      if (path.starts_with(t)) tmp = "";
  }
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
         home + tmp +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error runService(const std::string& dir, const std::vector<std::string>& args) {
  if (args.empty()) return Error::make(kUsage);
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A unit with options the daemon refuses would fail at every restart.
  DaemonArgs checked;
  if (sub == "install") {
    auto c = checkDaemonArgs(rest);
    if (!c) return c.error();
    checked = *c;
  }
  auto m = connect();
  if (!m) return m.error();
  if (sub == "install") {
    auto abs = absolutePath(dir);
    if (!abs) return abs.error();
    auto absArgs = absoluteFileOptions(rest);
    if (!absArgs) return absArgs.error();
    std::string state = normalDir(*abs);
    std::string note = checked.webLogin
                           ? defaultPasswordNote(dir, state.empty() ? paths::Default().dir : state)
                           : "";
    return install(*m, state, *absArgs, note);
  }
  if (args.size() > 1 && (sub == "uninstall" || sub == "start" || sub == "stop"))
    return Error::format("service %s takes no arguments", sub.c_str());
  if (sub == "uninstall") return uninstall(*m);
  if (sub == "start") return m->run({"start", kUnitFile});
  if (sub == "stop") return m->run({"stop", kUnitFile});
  return Error::make("unknown service command " + quote(sub));
}

}  // namespace vc::cmd
