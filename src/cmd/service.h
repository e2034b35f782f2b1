// The service command and running under the platform's service manager:
// systemd on Linux, the service control manager on Windows.
//
// On Linux the unit directory and the systemctl program come from
// VELCORD_SYSTEMD_UNIT_DIR and VELCORD_SYSTEMCTL when set, so tests run
// without systemd; a VELCORD_SYSTEMCTL stands in for all of systemd, so the
// check that systemd runs is skipped then.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"
#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vc::cmd {

inline constexpr const char* kServiceName = "velcord";
inline constexpr const char* kServiceDescription =
    "Shares USB devices with paired machines over an encrypted tunnel.";

// `velcord [--dir DIR] service ARGS`; dir is the global --dir, empty for
// the default state directory. On Linux, install writes a unit in place of
// a packaged one of the same name; uninstall removes only a unit that
// install wrote, and hands the service back to the packaged unit when
// there is one.
Error runService(const std::string& dir, const std::vector<std::string>& args);

// The platform's service manager, connected for one command; every handle
// it opens is closed with it.
class ServiceManager {
 public:
  static Result<ServiceManager> connect();
  ServiceManager(ServiceManager&& o) noexcept;
  ServiceManager& operator=(ServiceManager&&) = delete;
  ServiceManager(const ServiceManager&) = delete;
  ~ServiceManager();

  // args are the daemon options, already checked; note is printed on
  // standard error once the service is installed.
  Error install(const std::string& dir, const std::vector<std::string>& args,
                const std::string& note);
  Error uninstall();
  Error start();
  Error stop();

 private:
  ServiceManager() = default;
#ifdef _WIN32
  SC_HANDLE scm_ = nullptr;
#else
  std::string unitDir_;
  std::string systemctl_;
  Error run(const std::vector<std::string>& args) const;
#endif
};

// Where the value of each --web-cert and --web-key option is in daemon
// args, as the option parser reads them: the word, and the offset of the
// value in it. Only these options take a following word that may start
// with a dash; the other options' values are checked and cannot.
struct OptionValue {
  size_t word;
  size_t offset;
};
std::vector<OptionValue> fileOptionValues(const std::vector<std::string>& args);

// The systemd unit that runs `program [--dir DIR] daemon ARGS`; dir must be
// absolute or empty. Fails for a dir that a unit cannot name.
Result<std::string> serviceUnit(const std::string& program, const std::vector<std::string>& args,
                                const std::string& dir);

// One word of an ExecStart line, quoted and escaped where systemd would
// otherwise split, unescape or expand it.
std::string systemdWord(const std::string& word);

// One word of a Windows command line, quoted so that the C runtime's
// parser (CommandLineToArgvW's rules) gives it back unchanged.
std::string windowsWord(const std::string& word);

// One word of a command for the user to type in this platform's shell.
std::string shellWord(const std::string& word);

// --- Running as a service ---------------------------------------------

// The node function: runs one node until ctx fires.
using NodeFunc = std::function<Error(const Context&)>;

// Whether the service manager started this process; a failed check counts
// as no (always no on Linux, where systemd runs the daemon like a shell).
bool runningAsService();

// Runs node under the service manager's dispatcher for the service named
// kServiceName until the manager stops it or parent ends; the dispatcher's
// result (an error when the process cannot reach it). Not available on
// Linux.
Error runAsService(NodeFunc node, const Context& parent);

// velcord.log in dir, opened for appending (created owner-only), where
// the log goes when running as a service. Lines are written whole.
class ServiceLog {
 public:
  static Result<ServiceLog> open(const std::string& dir);
  ServiceLog(ServiceLog&& o) noexcept;
  ServiceLog& operator=(ServiceLog&&) = delete;
  ServiceLog(const ServiceLog&) = delete;
  ~ServiceLog();
  // Valid while this object lives.
  Sink sink();

 private:
  ServiceLog() = default;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// What the handler tells the service manager.
enum class ServiceState { StartPending, Running, StopPending };
struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool acceptsStop = false;  // stop and shutdown
  Duration waitHint{};       // zero: none
  bool operator==(const ServiceStatus&) const = default;
};

// What the service manager asks of a running service.
enum class ServiceControl { Stop, Shutdown, Interrogate, Other };

// How the service ends for the manager.
struct ServiceExit {
  bool serviceSpecific = false;  // exitCode is the service's own
  uint32_t exitCode = 0;
  // The node function had not returned when the handler gave up waiting:
  // the caller reports the service stopped and ends the process at once,
  // since the node still uses what it was given.
  bool abandoned = false;
  bool operator==(const ServiceExit&) const = default;
};

// How long a stop waits for the node to return; the manager's wait hint.
inline constexpr Duration kServiceStopWait = std::chrono::seconds(20);

// Runs the node function in a task of its own and answers the manager's
// controls: the cancellation token is the only link to the node, its
// result the only link back.
class ServiceHandler {
 public:
  // The node's token is a child of parent: it also ends with parent.
  explicit ServiceHandler(NodeFunc run, Context parent = Context::background(),
                          Duration stopWait = kServiceStopWait)
      : run_(std::move(run)), parent_(std::move(parent)), stopWait_(stopWait) {}
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;
  // Joins the node task: after an abandoned execute, only once it returns.
  ~ServiceHandler() = default;

  // From the manager's control thread, at any time.
  void control(ServiceControl c);
  // On the service's thread: starts the node, reports each status, and
  // returns once a stop was answered or the node returned by itself (a
  // failure is the service-specific exit code 1, so that the manager's
  // recovery actions restart the node).
  ServiceExit execute(const std::function<void(const ServiceStatus&)>& report);

 private:
  NodeFunc run_;
  Context parent_;
  Duration stopWait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> controls_;
  std::optional<Error> result_;
  Task node_;  // last: joined before the members it uses go
};

}  // namespace vc::cmd
