// A stand-in for usbip-win2's command-line tool. "attach" connects to the
// given host, imports the bus id and leaves a detached child process holding
// the imported device (as the driver would) under a port number; "detach"
// ends that child. Port files live in FAKE_USBIP_STATE_DIR. Calls are logged
// to FAKE_USBIP_LOG. FAKE_USBIP_FAIL picks a failure: "attach" (before
// connecting), "attach-after-connect" (after the import), "attach-no-port"
// (success without a port number) or "detach". FAKE_USBIP_WORKLOAD
// ("roundtrip:BYTES:COUNT" or "throughput:SECONDS:CHUNK:WINDOW", several
// joined by "+") makes the child run them first and write their JSON to
// port-N.json (an array when there are several).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using namespace vc;

[[noreturn]] void fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "usbip: error: %s\n", msg.c_str());
  std::exit(code);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string stateDir() {
  std::string d = env("FAKE_USBIP_STATE_DIR");
  if (d.empty()) fail("FAKE_USBIP_STATE_DIR is not set");
  return d;
}

std::string portFile(int port) {
  return stateDir() + "/port-" + std::to_string(port);
}

const char kUsage[] =
    "usage: usbip.exe [--tcp-port PORT] attach -r HOST -b BUSID [--once] [--terse]\n"
    "       usbip.exe detach -p PORT\n";

// Takes the lowest free port number: its file, locked for as long as the
// holder lives. A file whose lock can be taken is left over from a holder
// that died, and is reused.
int claimPort(int& fd) {
  for (int port = 1; port < 1000; port++) {
    fd = ::open(portFile(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + portFile(port) + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::ftruncate(fd, 0) != 0) fail("cannot reset " + portFile(port));
      return port;
    }
    ::close(fd);
  }
  fail("no free port");
}

// One workload of FAKE_USBIP_WORKLOAD on the imported device, as JSON.
nlohmann::json runWorkload(sim::Driver& d, const std::string& spec) {
  unsigned size = 0, chunk = 0;
  int count = 0, seconds = 0, window = 0;
  if (std::sscanf(spec.c_str(), "roundtrip:%u:%d", &size, &count) == 2) {
    auto r = sim::RunRoundTrips(d, size, count);
    return r ? r->json() : nlohmann::json{{"error", r.error().text()}};
  }
  if (std::sscanf(spec.c_str(), "throughput:%d:%u:%d", &seconds, &chunk, &window) == 3 &&
      seconds > 0) {
    auto r = sim::RunThroughput(d, std::chrono::seconds(seconds), chunk, window);
    return r ? r->json() : nlohmann::json{{"error", r.error().text()}};
  }
  return {{"error", "unknown workload " + spec}};
}

// The child: holds the import until the connection ends or it is killed.
[[noreturn]] void hold(ConnPtr conn, uint32_t devid, int port, int lockFd) {
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(lockFd, pid.data(), pid.size()) < 0) std::_Exit(1);

  std::string work = env("FAKE_USBIP_WORKLOAD");
  if (!work.empty()) {
    sim::Driver d(*conn, devid);
    nlohmann::json results = nlohmann::json::array();
    size_t at = 0;
    while (at <= work.size()) {
      size_t plus = work.find('+', at);
      if (plus == std::string::npos) plus = work.size();
      results.push_back(runWorkload(d, work.substr(at, plus - at)));
      at = plus + 1;
    }
    nlohmann::json out = results.size() == 1 ? results[0] : results;
    std::ofstream(portFile(port) + ".json") << out.dump() << "\n";
    d.waitEnd();
    ::unlink(portFile(port).c_str());
    std::_Exit(0);
  }
  char buf[4096];
  while (!conn->read(buf, sizeof buf).err) {
  }
  ::unlink(portFile(port).c_str());
  std::_Exit(0);
}

int attach(const std::vector<std::string>& args, const std::string& tcpPort) {
  std::string host, busid;
  bool terse = false;
  for (size_t i = 1; i < args.size(); i++) {
    if ((args[i] == "-r" || args[i] == "--remote") && i + 1 < args.size()) {
      host = args[++i];
    } else if ((args[i] == "-b" || args[i] == "--busid") && i + 1 < args.size()) {
      busid = args[++i];
    } else if (args[i] == "--terse") {
      terse = true;
    } else if (args[i] != "--once") {
      fail("attach: unexpected argument " + args[i], 2);
    }
  }
  if (host.empty() || busid.empty()) fail(std::string("attach needs -r and -b\n") + kUsage, 2);
  std::string failure = env("FAKE_USBIP_FAIL");
  if (failure == "attach") fail("simulated failure of attach");

  auto conn = dialTcp(Context::background(), joinHostPort(host, std::atoi(tcpPort.c_str())),
                      std::chrono::seconds(10));
  if (!conn) fail("cannot connect to " + host + ":" + tcpPort + ": " + conn.error().text());
  auto dev = sim::Import(**conn, busid);
  if (!dev) fail(dev.error().text());
  if (failure == "attach-after-connect") fail("simulated failure of attach after connecting");

  int lockFd = -1;
  int port = claimPort(lockFd);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) hold(std::move(*conn), dev->DevID(), port, lockFd);
  if (failure == "attach-no-port") {
    std::printf("device attached\n");
  } else if (terse) {
    std::printf("%d\n", port);
  } else {
    std::printf("succesfully attached to port %d\n", port);
  }
  return 0;
}

int detach(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[1] != "-p" && args[1] != "--port"))
    fail(std::string("usage: ") + kUsage, 2);
  char* end = nullptr;
  long port = std::strtol(args[2].c_str(), &end, 10);
  if (args[2].empty() || *end || port < 1 || port > 999) fail("invalid port " + args[2], 2);
  if (env("FAKE_USBIP_FAIL") == "detach") fail("simulated failure of detach");
  std::string path = portFile(static_cast<int>(port));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("invalid port " + args[2]);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held: end the holder, then wait for its lock to go with it.
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (pid <= 1) fail("port " + args[2] + " has no holder");
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (::flock(fd, LOCK_EX) != 0) fail("cannot lock " + path);
  }
  ::unlink(path.c_str());
  std::printf("port %ld is succesfully detached\n", port);
  return 0;
}

void logCall(int argc, char** argv) {
  std::string path = env("FAKE_USBIP_LOG");
  if (path.empty()) return;
  std::string line;
  for (int i = 1; i < argc; i++) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  logCall(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string tcpPort = "3240";
  if (args.size() >= 2 && args[0] == "--tcp-port") {
    tcpPort = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) fail(std::string("missing command\n") + kUsage, 2);
  if (args[0] == "attach") return attach(args, tcpPort);
  if (args[0] == "detach") return detach(args);
  fail("unknown command " + args[0] + "\n" + kUsage, 2);
}
