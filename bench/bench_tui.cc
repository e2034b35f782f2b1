// The terminal interface as a user feels it: the time from a key press to
// the redrawn screen, and the CPU an idle interface uses. The interface runs
// on a pty of our own (80x24, xterm-256color) against a real daemon, so the
// figures are the interface's own and not a terminal multiplexer's.
//
// usage: bench_tui [PRESSES] [IDLE_SECONDS]   (defaults 200 and 60)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The redraw of one key press is over when the interface has written
// nothing for this long; the figure is the time of its last byte, so the
// wait itself is not counted.
constexpr auto kQuiet = std::chrono::milliseconds(150);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tui: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

pid_t spawnDaemon(const std::string& dir) {
  std::vector<std::string> args = {VELCORD_BIN,   "--dir",  dir,         "daemon",   "--listen",
                                   "127.0.0.1:0", "--name", "benchnode", "--no-mdns"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir + ".log";
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start the daemon");
  return pid;
}

// The interface's side of the pty: everything it wrote, with arrival times.
class Pty {
 public:
  Pty(const std::string& dir) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) die("forkpty");
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      unsetenv("NO_COLOR");
      execl(VELCORD_BIN, VELCORD_BIN, "--dir", dir.c_str(), "tui", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Pty() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  pid_t pid() const { return pid_; }

  void press(const std::string& key) {
    if (write(fd_, key.data(), key.size()) != static_cast<ssize_t>(key.size())) die("write key");
  }
  // Reads until the interface has been quiet for kQuiet (or limit passes);
  // gives the arrival time of the first and last byte (now when none came).
  struct Burst {
    Clock::time_point first, last;
    size_t bytes = 0;
  };
  Burst drain(Clock::duration limit) {
    Burst b;
    b.first = b.last = Clock::now();
    const auto end = Clock::now() + limit;
    for (;;) {
      auto now = Clock::now();
      auto until = b.bytes ? std::min(end, b.last + kQuiet) : end;
      if (now >= until) return b;
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(ms(until - now)) + 1);
      if (n <= 0) continue;
      char buf[65536];
      ssize_t r = read(fd_, buf, sizeof buf);
      if (r <= 0) return b;
      auto t = Clock::now();
      if (!b.bytes) b.first = t;
      b.last = t;
      b.bytes += r;
      screen_.append(buf, r);
    }
  }
  // Waits (bounded) until text has appeared in the output.
  bool waitFor(const std::string& text, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (screen_.find(text) == std::string::npos) {
      if (Clock::now() > end) return false;
      drain(std::chrono::milliseconds(200));
    }
    return true;
  }
  void forget() { screen_.clear(); }
  const std::string& output() const { return screen_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

// User plus system CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) die("cannot read /proc stat");
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd of the file; utime and stime
  // are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 200;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/bench_tui.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = std::string(tmpl) + "/state";
  pid_t daemon = spawnDaemon(dir);
  const auto up = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir + "/ctl.sock")) {
    if (Clock::now() > up) die("the daemon did not start; see " + dir + ".log");
    usleep(20000);
  }

  {
    Pty tui(dir);
    if (!tui.waitFor("benchnode", std::chrono::seconds(30)))
      die("the interface did not draw its first screen");
    tui.drain(std::chrono::seconds(1));

    // Alternate between two tabs whose bodies differ, so that every press
    // redraws the body, the tab bar and the footer.
    std::vector<double> first, full;
    const char* keys[] = {"4", "1"};
    const char* marks[] = {"Nothing", "Listening"};
    for (int i = 0; i < presses; i++) {
      tui.forget();
      const auto t0 = Clock::now();
      tui.press(keys[i % 2]);
      auto b = tui.drain(std::chrono::seconds(5));
      if (!b.bytes) die("no redraw after a key press");
      if (tui.output().find(marks[i % 2]) == std::string::npos)
        die(std::string("the redraw lacks ") + marks[i % 2]);
      first.push_back(ms(b.first - t0));
      full.push_back(ms(b.last - t0));
    }

    // Idle: only the 2-second refresh runs; the screen does not change.
    tui.drain(std::chrono::seconds(1));
    const double cpu0 = cpuSeconds(tui.pid());
    const auto i0 = Clock::now();
    size_t idleBytes = 0;
    while (Clock::now() - i0 < std::chrono::seconds(idleSeconds))
      idleBytes += tui.drain(std::chrono::seconds(1)).bytes;
    const double wall = std::chrono::duration<double>(Clock::now() - i0).count();
    const double cpu = cpuSeconds(tui.pid()) - cpu0;

    std::printf("key press to redrawn screen, %d presses (tab switch, 80x24):\n", presses);
    std::printf("  %-22s %10s %10s %10s\n", "", "median ms", "p95 ms", "max ms");
    std::printf("  %-22s %10.2f %10.2f %10.2f\n", "first byte of redraw", percentile(first, 0.5),
                percentile(first, 0.95), percentile(first, 1));
    std::printf("  %-22s %10.2f %10.2f %10.2f\n", "redraw complete", percentile(full, 0.5),
                percentile(full, 0.95), percentile(full, 1));
    std::printf("idle interface over %.0f s: %.3f s CPU (%.3f%% of one core), %zu bytes drawn\n",
                wall, cpu, 100 * cpu / wall, idleBytes);
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(tmpl);
  return 0;
}
