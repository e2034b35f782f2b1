// A velcord daemon run as its own process in a temporary state directory,
// driven through the velcord program like a user would.
#pragma once

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/conn.h"
#include "test_util.h"

namespace vc::testing {

// A loopback address whose port was free a moment ago (for a node that must
// keep its port across restarts).
inline std::string freeLoopbackAddr() {
  auto ln = listenTcp("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  std::string a = (*ln)->addr();
  (*ln)->close();
  return a;
}

class CliNode {
 public:
  // listen "127.0.0.1:0" picks a free port at each start; wrap goes before
  // the daemon's command line (such as "ip netns exec NS"), extra after it.
  explicit CliNode(std::string name, std::vector<std::string> env = {},
                   std::string listen = "127.0.0.1:0", std::vector<std::string> wrap = {},
                   std::vector<std::string> extra = {})
      : name_(std::move(name)),
        env_(std::move(env)),
        listen_(std::move(listen)),
        wrap_(std::move(wrap)),
        extra_(std::move(extra)),
        dir_(tmp_.file("state")) {
    start();
  }
  // Starts the daemon again on the same state directory.
  void start() {
    logPath_ = tmp_.file("daemon" + std::to_string(++starts_) + ".log");
    std::vector<std::string> argv = wrap_;
    argv.insert(argv.end(), {velcordBin(), "--dir", dir_, "daemon", "--listen", listen_, "--name",
                             name_, "--no-mdns"});
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    proc_ = std::make_unique<Proc>(argv, logPath_, env_);
    bool up = waitUntil([&] { return log().find("msg=listening") != std::string::npos; });
    EXPECT_TRUE(up) << log();
    std::smatch m;
    std::string l = log();
    if (std::regex_search(l, m, std::regex("addr=([0-9.]+:[0-9]+)"))) addr_ = m[1];
  }
  // Ends the daemon with sig and returns its exit status (-1: still running).
  int stop(int sig = 15) { return proc_->stop(sig); }
  RunResult cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {velcordBin(), "--dir", dir_});
    return run(args);
  }
  int pid() const { return proc_->pid(); }
  // The log of the current (or last) run.
  std::string log() const { return proc_->log(); }
  const std::string& addr() const { return addr_; }
  const std::string& dir() const { return dir_; }
  std::string sock() const { return dir_ + "/ctl.sock"; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }

 private:
  TempDir tmp_;
  std::string name_;
  std::vector<std::string> env_;
  std::string listen_;
  std::vector<std::string> wrap_, extra_;
  std::string dir_;
  std::string logPath_;
  int starts_ = 0;
  std::unique_ptr<Proc> proc_;
  std::string addr_;
};

// A simulated USB/IP host (usbip-sim) with its devices, and the state file
// the fake usbipd.exe reports them from; env() is what a node needs to share
// them through the usbipd-win backend.
class SimulatedHost {
 public:
  // wrap goes before the simulator's command line.
  explicit SimulatedHost(const std::vector<std::string>& devices,
                         std::vector<std::string> wrap = {}) {
    std::vector<std::string> argv = std::move(wrap);
    argv.insert(argv.end(), {bin() + "/usbip-sim", "host", "--listen", "127.0.0.1:0"});
    std::vector<std::string> state = {bin() + "/usbip-sim", "usbipd-state"};
    for (const auto& d : devices) {
      argv.insert(argv.end(), {"--device", d});
      state.insert(state.end(), {"--device", d});
    }
    proc_ = std::make_unique<Proc>(argv, tmp_.file("sim.log"));
    std::smatch m;
    std::string l;
    bool up = waitUntil([&] {
      l = proc_->log();
      return std::regex_search(l, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"));
    });
    EXPECT_TRUE(up) << l;
    if (up) addr_ = m[1];
    auto st = run(state);
    EXPECT_EQ(st.status, 0) << st.err;
    writeText(tmp_.file("state.json"), st.out);
  }
  static std::string bin() { return std::string(VELCORD_BUILD_DIR) + "/tools/bin"; }
  const std::string& addr() const { return addr_; }
  std::string file(const std::string& name) const { return tmp_.file(name); }
  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"VELCORD_BACKEND=usbipd-win", "VELCORD_USBIPD_ADDR=" + addr_,
            "PATH=" + bin() + ":" + (path ? path : "/usr/bin:/bin"),
            "FAKE_USBIPD_STATE=" + tmp_.file("state.json"),
            "FAKE_USBIPD_LOG=" + tmp_.file("usbipd.log")};
  }

 private:
  TempDir tmp_;
  std::unique_ptr<Proc> proc_;
  std::string addr_;
};

}  // namespace vc::testing
