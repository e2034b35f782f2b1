// A stand-in for usbip-win2's command-line tool. "attach" connects to the
// given host, imports the bus id and leaves a detached child process holding
// the imported device (as the driver would) under a port number; "detach"
// ends that child. Port files live in FAKE_USBIP_STATE_DIR. Calls are logged
// to FAKE_USBIP_LOG. FAKE_USBIP_FAIL picks a failure: "attach" (before
// connecting), "attach-after-connect" (after the import), "attach-no-port"
// (success without a port number) or "detach"; or a misbehaving attach:
// "attach-hang" (waits a minute without connecting), "attach-quiet"
// (succeeds without connecting), "attach-flood" (prints 300000 "x" and
// " the end" without connecting), "attach-flood-after-connect" (the same
// once connected) or "attach-connect-and-exit" (connects, reports port 3
// without importing and exits, which ends the connection). FAKE_USBIP_WORKLOAD
// ("roundtrip:BYTES:COUNT" or "throughput:SECONDS:CHUNK:WINDOW", several
// joined by "+") makes the child run them first and write their JSON to
// port-N.json (an array when there are several).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_usbip.h"
#include "sim.h"

namespace fakeusbip {

using namespace vc;

void fail(const std::string& msg, int code) {
  std::fprintf(stderr, "usbip: error: %s\n", msg.c_str());
  std::exit(code);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

std::string stateDir() {
  std::string d = env("FAKE_USBIP_STATE_DIR");
  if (d.empty()) fail("FAKE_USBIP_STATE_DIR is not set");
  return d;
}

}  // namespace

std::string portFile(int port) {
  return stateDir() + "/port-" + std::to_string(port);
}

namespace {

const char kUsage[] =
    "usage: usbip.exe [--tcp-port PORT] attach -r HOST -b BUSID [--once] [--terse]\n"
    "       usbip.exe detach -p PORT\n";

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

}  // namespace

int claimPort(std::unique_ptr<PortFile>& file) {
  // A file whose lock can be taken is left over from a holder that died,
  // and is reused.
  for (int port = 1; port < 1000; port++) {
    file = PortFile::open(portFile(port), true);
    if (!file) fail("cannot create " + portFile(port));
    if (file->tryLock()) {
      if (!file->put("")) fail("cannot reset " + portFile(port));
      return port;
    }
  }
  fail("no free port");
}

Imported connectAndImport(const AttachRequest& req) {
  Imported im;
  auto conn = dialTcp(Context::background(), joinHostPort(req.host, std::atoi(req.tcpPort.c_str())),
                      std::chrono::seconds(10));
  if (!conn) {
    im.error = "cannot connect to " + req.host + ":" + req.tcpPort + ": " + conn.error().text();
    return im;
  }
  auto dev = sim::Import(**conn, req.busid);
  if (!dev) {
    im.error = dev.error().text();
    return im;
  }
  if (req.failure == "attach-after-connect") {
    im.error = "simulated failure of attach after connecting";
    return im;
  }
  im.conn = std::move(*conn);
  im.devid = dev->DevID();
  im.port = claimPort(im.file);
  return im;
}

void printAttached(const AttachRequest& req, int port) {
  if (req.failure == "attach-no-port") {
    std::printf("device attached\n");
  } else if (req.terse) {
    std::printf("%d\n", port);
  } else {
    std::printf("succesfully attached to port %d\n", port);
  }
}

void hold(Imported im) {
  if (!im.file->put(std::to_string(selfPid()) + "\n")) std::_Exit(1);
  std::string path = portFile(im.port);
  std::error_code ec;
  std::string work = env("FAKE_USBIP_WORKLOAD");
  if (!work.empty()) {
    sim::Driver d(*im.conn, im.devid);
    nlohmann::json results = nlohmann::json::array();
    size_t at = 0;
    while (at <= work.size()) {
      size_t plus = work.find('+', at);
      if (plus == std::string::npos) plus = work.size();
      results.push_back(runWorkload(d, work.substr(at, plus - at)));
      at = plus + 1;
    }
    nlohmann::json out = results.size() == 1 ? results[0] : results;
    std::ofstream(path + ".json") << out.dump() << "\n";
    d.waitEnd();
    std::filesystem::remove(path, ec);
    std::_Exit(0);
  }
  char buf[4096];
  while (!im.conn->read(buf, sizeof buf).err) {
  }
  std::filesystem::remove(path, ec);
  std::_Exit(0);
}

namespace {

// The misbehaving attaches of FAKE_USBIP_FAIL; false for any other value.
bool misbehave(const AttachRequest& req) {
  const std::string& f = req.failure;
  if (f == "attach-hang") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    fail("gave up waiting");
  }
  if (f == "attach-quiet") {
    std::printf("attached\n");
    return true;
  }
  const bool flood = f == "attach-flood" || f == "attach-flood-after-connect";
  ConnPtr conn;
  if (f == "attach-flood-after-connect" || f == "attach-connect-and-exit") {
    auto c = dialTcp(Context::background(), joinHostPort(req.host, std::atoi(req.tcpPort.c_str())),
                     std::chrono::seconds(10));
    if (!c) fail("cannot connect: " + c.error().text());
    conn = std::move(*c);
  } else if (!flood) {
    return false;
  }
  if (flood) {
    std::string text(300000, 'x');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf(" the end\n");
  } else {
    printAttached(req, 3);
  }
  return true;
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
  AttachRequest req{host, tcpPort, busid, terse, env("FAKE_USBIP_FAIL")};
  if (req.failure == "attach") fail("simulated failure of attach");
  if (misbehave(req)) return 0;
  return attachAndHold(req);
}

int detach(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[1] != "-p" && args[1] != "--port"))
    fail(std::string("usage: ") + kUsage, 2);
  char* end = nullptr;
  long port = std::strtol(args[2].c_str(), &end, 10);
  if (args[2].empty() || *end || port < 1 || port > 999) fail("invalid port " + args[2], 2);
  if (env("FAKE_USBIP_FAIL") == "detach") fail("simulated failure of detach");
  std::string path = portFile(static_cast<int>(port));
  auto file = PortFile::open(path, false);
  if (!file) fail("invalid port " + args[2]);
  if (!file->tryLock()) {
    // Held: end the holder, then wait for its lock to go with it.
    long pid = std::strtol(file->content().c_str(), nullptr, 10);
    if (pid <= 1) fail("port " + args[2] + " has no holder");
    endProcess(pid);
    if (!file->lock()) fail("cannot lock " + path);
  }
  file.reset();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::printf("port %ld is succesfully detached\n", port);
  return 0;
}

void logCall(int argc, char** argv) {
  std::string path = env("FAKE_USBIP_LOG");
  // A holder started by attach is not a call of its own.
  if (path.empty() || !env("FAKE_USBIP_HOLDER").empty()) return;
  std::string line;
  for (int i = 1; i < argc; i++) line += (i > 1 ? " " : "") + std::string(argv[i]);
  // Binary: one line feed a line, as the tests read it, on every system.
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

}  // namespace

}  // namespace fakeusbip

int main(int argc, char** argv) {
  using namespace fakeusbip;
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
