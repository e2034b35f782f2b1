// The service on systemd: a unit file and systemctl.
#include <fcntl.h>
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
#include "cmd/service.h"
#include "paths/paths.h"

namespace vc::cmd {

namespace {

constexpr const char* kUnitFile = "velcord.service";
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
// Marks a unit written here, so that package purges can tell it from a
// hand-written one.
constexpr const char* kUnitHeader =
    "# Written by 'velcord service install'; 'velcord service uninstall' removes it.\n";

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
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

Result<std::vector<std::string>> absoluteFileOptions(std::vector<std::string> args) {
  for (OptionValue v : fileOptionValues(args)) {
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
std::string loadedUnit(const std::string& systemctl) {
  auto out = backend::runTool(Context::background(), systemctl,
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

}  // namespace

ServiceManager::ServiceManager(ServiceManager&& o) noexcept
    : unitDir_(std::move(o.unitDir_)), systemctl_(std::move(o.systemctl_)) {}

ServiceManager::~ServiceManager() = default;

Error ServiceManager::run(const std::vector<std::string>& args) const {
  return backend::runTool(Context::background(), systemctl_, args).err;
}

Error ServiceManager::install(const std::string& given, const std::vector<std::string>& daemonArgs,
                              const std::string& note) {
  auto abs = absolutePath(given);
  if (!abs) return abs.error();
  const std::string dir = normalDir(*abs);
  auto absArgs = absoluteFileOptions(daemonArgs);
  if (!absArgs) return absArgs.error();
  const std::vector<std::string>& args = *absArgs;
  auto exe = selfPath();
  if (!exe) return exe.error();
  auto unit = serviceUnit(*exe, args, dir);
  if (!unit) return unit.error();
  std::string path = joinPath(unitDir_, kUnitFile);
  if (isMask(path)) return maskedError(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return Error::make(strprintf("service %s already exists (%s)", kServiceName, path.c_str()));
  // ProtectSystem=strict only lets the service write a directory that exists.
  if (!dir.empty()) {
    if (Error e = paths::secureDir(dir)) return e;
  }
  if (Error e = writeFileAtomic(path, kUnitHeader + *unit, 0644)) return e;
  if (Error e = run({"daemon-reload"})) return e;
  say(strprintf("Installed service %s for %s\n", kServiceName, exe->c_str()));
  std::fwrite(note.data(), 1, note.size(), stderr);
  if (Error e = run({"enable", kUnitFile})) return e;
  // Restart rather than start: a packaged unit of the same name may already
  // run with other options.
  return run({"restart", kUnitFile});
}

Error ServiceManager::uninstall() {
  std::string path = joinPath(unitDir_, kUnitFile);
  if (isMask(path)) return maskedError(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    std::string other = loadedUnit(systemctl_);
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
  (void)run({"stop", kUnitFile});
  if (Error e = run({"disable", kUnitFile})) return e;
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  if (Error e = run({"daemon-reload"})) return e;
  // install took the place of a packaged unit; that one runs again.
  std::string packaged = loadedUnit(systemctl_);
  if (packaged.empty()) return {};
  if (Error e = run({"enable", kUnitFile})) return e;
  if (Error e = run({"restart", kUnitFile})) return e;
  say(strprintf("Service %s runs again from %s\n", kServiceName, packaged.c_str()));
  return {};
}

Result<ServiceManager> ServiceManager::connect() {
  if (::geteuid() != 0)
    return Error::wrap("service manager (run as root)", Error::make("permission denied"));
  ServiceManager m;
  m.unitDir_ = envOr("VELCORD_SYSTEMD_UNIT_DIR", kDefaultUnitDir);
  if (const char* fake = std::getenv("VELCORD_SYSTEMCTL"); fake && *fake) {
    m.systemctl_ = fake;
    return m;
  }
  auto exe = backend::findExe("systemctl", {"/usr/bin/systemctl", "/bin/systemctl"});
  if (!exe) return Error::wrap("service manager", Error::make("systemd is not installed"));
  // The check that sd_booted(3) makes.
  struct stat st {};
  if (::lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::wrap("service manager", Error::make("systemd is not running on this machine"));
  m.systemctl_ = *exe;
  return m;
}

Error ServiceManager::start() {
  return run({"start", kUnitFile});
}

Error ServiceManager::stop() {
  return run({"stop", kUnitFile});
}

std::string shellWord(const std::string& word) {
  // A word systemd takes as it is holds nothing a shell would read either.
  return systemdWord(word) == word ? word : quote(word);
}

bool runningAsService() {
  return false;
}

Error runAsService(NodeFunc, const Context&) {
  return Error::make("the service dispatcher is a Windows service manager's");
}

Result<ServiceLog> ServiceLog::open(const std::string& dir) {
  std::string path = joinPath(dir, "velcord.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  ServiceLog l;
  l.fd_ = fd;
  return l;
}

ServiceLog::ServiceLog(ServiceLog&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

ServiceLog::~ServiceLog() {
  if (fd_ >= 0) ::close(fd_);
}

Sink ServiceLog::sink() {
  return fdSink(fd_);
}

}  // namespace vc::cmd
