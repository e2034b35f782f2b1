// Daemon start-up to a usable control socket, first run (key generation)
// and later runs, and the idle memory of a running node: resident, and
// proportional (Pss), which counts each shared page at its share, so that
// libcrypto's pages, shared with every OpenSSL program, weigh as little as
// they cost the machine.
//
//   bench_startup [runs]   (the velcord program of the same build, or
//                           $VELCORD_BIN, is used)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/conn.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t start(const std::string& dir) {
  const char* other = std::getenv("VELCORD_BIN");
  std::string bin = other && *other ? other : VELCORD_BIN;
  std::vector<std::string> args = {bin,        "--dir",       dir,        "daemon",
                                   "--listen", "127.0.0.1:0", "--no-mdns"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Time until a client can connect to the control socket.
double untilReady(const std::string& dir, Clock::time_point t0) {
  std::string sock = dir + "/ctl.sock";
  for (;;) {
    auto c = vc::dialUnix(vc::Context::background(), sock, std::chrono::seconds(1));
    if (c) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The KiB figure of the line that starts with key in a /proc file, or -1.
long procKiB(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long rssKiB(pid_t pid) {
  return procKiB("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

long pssKiB(pid_t pid) {
  return procKiB("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> first, later;
  long rss = 0, pss = 0;
  for (int i = 0; i < runs; ++i) {
    std::string dir = std::filesystem::temp_directory_path() /
                      ("velcord-bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
    auto t0 = Clock::now();
    pid_t p = start(dir);
    first.push_back(untilReady(dir, t0));
    stop(p);
    t0 = Clock::now();
    p = start(dir);
    later.push_back(untilReady(dir, t0));
    // Let start-up work settle before reading the idle footprint.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = std::max(rss, rssKiB(p));
    pss = std::max(pss, pssKiB(p));
    stop(p);
    std::filesystem::remove_all(dir);
  }
  std::printf(
      "{\"runs\": %d, \"first_run_ms_median\": %.1f, \"later_run_ms_median\": %.1f, "
      "\"idle_rss_kib_max\": %ld, \"idle_pss_kib_max\": %ld}\n",
      runs, median(first), median(later), rss, pss);
  return 0;
}
