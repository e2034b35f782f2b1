// A velcord daemon program in its own state directory, listening on a
// free loopback port, driven through the velcord command line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace vc::testing {

class DaemonProc {
 public:
  explicit DaemonProc(const std::string& name, std::vector<std::string> env = {})
      : dir_(tmp_.file("state")), name_(name), env_(std::move(env)) {
    start();
  }
  // Stops the program (SIGTERM); start() runs it again on the same state.
  void stop() { proc_.reset(); }
  void start() {
    proc_.reset();
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{velcordBin(), "--dir", dir_, "daemon", "--listen", "127.0.0.1:0",
                                 "--name", name_, "--no-mdns"},
        tmp_.file("daemon" + std::to_string(++starts_) + ".log"), env_);
    bool up = waitUntil([&] { return log().find("msg=listening") != std::string::npos; });
    EXPECT_TRUE(up) << log();
    std::smatch m;
    std::string l = log();
    if (std::regex_search(l, m, std::regex("addr=(127\\.0\\.0\\.1:[0-9]+)"))) addr_ = m[1];
  }
  RunResult cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {velcordBin(), "--dir", dir_});
    return testing::run(args);
  }
  std::string log() const { return proc_->log(); }
  const std::string& addr() const { return addr_; }
  const std::string& dir() const { return dir_; }
  std::string sock() const { return dir_ + "/ctl.sock"; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }

 private:
  TempDir tmp_;
  std::string dir_;
  std::string name_;
  std::vector<std::string> env_;
  int starts_ = 0;
  std::unique_ptr<Proc> proc_;
  std::string addr_;
};

}  // namespace vc::testing
