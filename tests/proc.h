// Runs an outside program for a test: arguments, extra environment, an
// optional socket handed over as descriptor 3, standard output and error
// captured together, and a time limit after which it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace vc::testing {

struct ProcResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// A started program; wait() collects its output and exit status.
struct StartedProgram {
  pid_t pid = -1;
  int out = -1;
  ProcResult wait(std::chrono::seconds limit = std::chrono::seconds(60));
};

// Forks at once, so a descriptor handed over may be closed on return.
inline StartedProgram startProgram(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {}, int passFd = -1) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    if (passFd >= 0) {
      if (passFd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(passFd, 3);
      }
    }
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return StartedProgram{pid, p[0]};
}

inline ProcResult StartedProgram::wait(std::chrono::seconds limit) {
  int p[2] = {out, -1};
  ProcResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      r.out += "\n[killed at the time limit]";
      break;
    }
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline ProcResult runProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {}, int passFd = -1,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  return startProgram(argv, env, passFd).wait(limit);
}

inline std::string toolPath(const std::string& name) {
  return std::string(VELCORD_BUILD_DIR) + "/tools/bin/" + name;
}

}  // namespace vc::testing
