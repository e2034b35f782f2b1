// The helpers that start programs and processes, on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util.h"

extern char** environ;

namespace vc::testing {

namespace {
// The process environment with extra "K=V" entries replacing same keys.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // An entry without '=' is its own key, since substr then takes the whole string.
  auto key = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // With an extra "A=2", an inherited "A=1" is left out and "A=2" is appended below, so the
    // child does not see both.
    for (const auto& x : extra) replaced = replaced || key(x) == key(kv);
    if (!replaced) out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}
// Starts argv with the merged environment and the given descriptor setup.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const posix_spawn_file_actions_t& fa, pid_t& pid) {
  // The pointer arrays borrow the strings of argv and envs, which must stay alive and unchanged
  // until posix_spawnp returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Gives 0 or an error number as its result. The program is looked up in PATH when argv[0] has no
  // slash.
  return posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velcord-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
}

std::string withoutNewThreads(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The child itself already counts against its user's limit, so 0 refuses every further task.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  // 1 means check returned false, 2 that root could not be given up, 3 that the limit could not be
  // set.
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, while the copies dup2 makes at 0, 1
  // and 2 stay open. A child holding in[1] itself would never see the end of its input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  RunResult r;
  int rc = spawn(argv, env, fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: with out[1] or err[1] still open here, the reads below
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "spawn failed";
    return r;
  }
  // Input goes from its own thread because a program blocked on a full output pipe stops reading;
  // writing and reading in turn could then leave both sides waiting.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the program its input has ended.
    close(in[1]);
  });
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // Runs until both output streams have ended; the exit status is collected afterwards.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The cast above drops fractions, so 5.7 ms left becomes 5 and the extra one makes poll wake
    // past the deadline. After the kill there is no time limit, only the wait for the streams to
    // close. An interrupted poll is tried again.
    if (poll(p, 2, killed ? -1 : static_cast<int>(left.count()) + 1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, as a hang-up may come without POLLIN; the read then returns 0
      // and closes the stream.
      if (p[i].fd >= 0 && p[i].revents) {
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(p[i].fd);
          // poll skips negative descriptors, so the other stream can go on alone.
          p[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult sh(const std::string& cmd, const std::string& input) {
  return run({"/bin/sh", "-c", cmd}, input);
}

bool haveProgram(const std::string& name) {
  return sh("command -v " + name + " >/dev/null 2>&1").status == 0;
}

long currentThreadId() {
  return static_cast<long>(::syscall(SYS_gettid));
}

bool underWine() {
  return false;
}

bool threadSleeps(long tid) {
  // The thread's name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
  // the one to search for. In "12 (a) b) S 1" the state is the S two places after it. An
  // unreadable file gives false.
  std::string stat = readText("/proc/self/task/" + std::to_string(tid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

Proc::Proc(const std::vector<std::string>& argv, const std::string& logPath,
           const std::vector<std::string>& env)
    : logPath_(logPath) {
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  // Both streams share one open file and so one offset: their output interleaves instead of
  // overwriting.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid;
  // After a failed start pid_ stays -1, running() is false and stop() returns -1 without sending a
  // signal.
  if (spawn(argv, env, fa, pid) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  ::close(devnull);
}

Proc::~Proc() {
  if (running() && stop(15) < 0) stop(9);
}

bool Proc::running() {
  // A child can be reaped only once, so its recorded status answers from then on and waitpid is
  // not called again.
  if (pid_ < 0 || status_ >= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

int Proc::stop(int sig, std::chrono::milliseconds limit) {
  // running() has just shown the child is not reaped, so its pid cannot have passed to another
  // process.
  if (running()) ::kill(pid_, sig);
  // The polling itself reaps the child and sets status_.
  waitUntil([&] { return !running(); }, limit);
  return status_;
}

}  // namespace vc::testing
