#include "cmd/service.h"

#include "cmd/commands.h"
#include "paths/paths.h"
#include "ui/auth.h"

namespace vc::cmd {

namespace {

constexpr const char* kUsage =
    "usage: velcord service install [daemon options] | uninstall | start | stop";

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

// Settings that take a whole path expand specifiers but do not unquote.
std::string specifierSafe(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// The page refuses pairing and sharing until its password is changed;
// empty when one is set. given is the --dir as the user wrote it.
std::string defaultPasswordNote(const std::string& given) {
  if (!ui::Auth(given.empty() ? paths::Default().dir : given).isDefault()) return "";
  std::string cmd = given.empty() ? "velcord" : "velcord --dir " + shellWord(given);
  return "The web page's password is the default one: set one with '" + cmd +
         " web set-password'\n";
}

}  // namespace

std::vector<OptionValue> fileOptionValues(const std::vector<std::string>& args) {
  std::vector<OptionValue> found;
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
  for (OptionValue v : fileOptionValues(args)) used.push_back(args[v.word].substr(v.offset));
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

std::string windowsWord(const std::string& w) {
  if (!w.empty() && w.find_first_of(" \t\n\v\"") == std::string::npos) return w;
  // Backslashes are literal except in front of a quote, where each one
  // needs a second; so do those before the closing quote.
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : w) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

Error runService(const std::string& dir, const std::vector<std::string>& args) {
  if (args.empty()) return Error::make(kUsage);
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A service with options the daemon refuses would fail at every restart.
  DaemonArgs checked;
  if (sub == "install") {
    auto c = checkDaemonArgs(rest);
    if (!c) return c.error();
    checked = *c;
  }
  auto m = ServiceManager::connect();
  if (!m) return m.error();
  if (sub == "install")
    return m->install(dir, rest, checked.webLogin ? defaultPasswordNote(dir) : "");
  if (args.size() > 1 && (sub == "uninstall" || sub == "start" || sub == "stop"))
    return Error::format("service %s takes no arguments", sub.c_str());
  if (sub == "uninstall") return m->uninstall();
  if (sub == "start") return m->start();
  if (sub == "stop") return m->stop();
  return Error::make("unknown service command " + quote(sub));
}

void ServiceHandler::control(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(c);
  }
  cv_.notify_all();
}

ServiceExit ServiceHandler::execute(const std::function<void(const ServiceStatus&)>& report) {
  report({ServiceState::StartPending, false, {}});
  Context ctx = parent_.child();
  node_ = Task([this, ctx] {
    Error e = run_(ctx);
    {
      std::lock_guard lock(mu_);
      result_ = e;
    }
    cv_.notify_all();
  });
  const ServiceStatus running{ServiceState::Running, true, {}};
  report(running);
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !controls_.empty() || result_; });
    if (controls_.empty()) {
      // The node returned by itself.
      ctx.cancel();
      bool failed = static_cast<bool>(*result_);
      lock.unlock();
      node_.join();
      return failed ? ServiceExit{true, 1, false} : ServiceExit{};
    }
    ServiceControl c = controls_.front();
    controls_.pop_front();
    if (c == ServiceControl::Interrogate) {
      lock.unlock();
      report(running);
      lock.lock();
      continue;
    }
    if (c != ServiceControl::Stop && c != ServiceControl::Shutdown) continue;
    lock.unlock();
    report({ServiceState::StopPending, false, stopWait_});
    ctx.cancel();
    lock.lock();
    bool returned = cv_.wait_for(lock, stopWait_, [&] { return result_.has_value(); });
    lock.unlock();
    if (!returned) return ServiceExit{false, 0, true};
    node_.join();
    return ServiceExit{};
  }
}

}  // namespace vc::cmd
