
/*
 * Starts a program as a child process on Linux, gathers what it prints and turns the way it ended
 * into an error or none; it also lists the paths where a program may sit and tests whether one can
 * be run. runChild creates an output pipe and a wake pipe, spawns the child, then does all its
 * waiting in one poll loop. Cancelling the context only writes a byte to the wake pipe, so killing
 * and reaping stay on the thread that runs the loop. Descriptors and the process are held by
 * owning objects, which clean up on early returns too.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "backend/tool_sys.h"
#include "base/error.h"
#include "base/text.h"

extern char** environ;

namespace vc::backend::sys {

namespace {

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no two
// objects close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd r, w;
};

Result<Pipe> makePipe() {
  int p[2];
  // Close-on-exec keeps these descriptors out of every program started here; the child gets only
  // the copies made by dup2, which lack the flag. A write end leaked into another child would hold
  // back end of file on this pipe.
  if (::pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// A started child process; one that was never reaped is killed and reaped
// when this goes, so no path leaves a zombie or a stray process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    killGroup();
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The child leads a process group of its own, so what it started goes
  // with it; only while it is unreaped, so the group id is still its own.
  void killGroup() {
    if (!reaped_ && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // Never blocks. Once it has succeeded the pid is not waited on again, and status() holds the
  // real exit status only from then on.
  bool tryReap() {
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    default:
      return strprintf("signal %d", sig);
  }
}

// The process's environment with the entries of extra set on top.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // An entry without "=" counts as all name, since find gives npos and substr then takes the whole
  // string.
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return nameOf(x) == nameOf(kv); });
    if (!replaced) out.push_back(std::move(kv));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Reaping waits on a pidfd where the kernel has them; otherwise the loop
// below checks the child at short intervals.
Fd pidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  // An empty Fd tells runChild to poll with a 20 ms timeout instead of waiting for the exit event.
  return Fd();
}

}  // namespace

RunOutcome runChild(const Context& run, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto out = makePipe();
  if (!out) return {{}, out.error()};
  auto wake = makePipe();
  if (!wake) return {{}, wake.error()};
  ::fcntl(out->r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(wake->w.get(), F_SETFL, O_NONBLOCK);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // These pointers, like those in envp, point into the string vectors, which must stay unchanged
  // until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnv(env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out->w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out->w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  // Blocked and ignored signals survive exec, so the program gets an empty mask and the default
  // SIGPIPE whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // Group 0 means a new group whose id is the child's own pid, which is what killGroup addresses
  // with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return {{}, sysError("fork/exec " + program, rc)};
  Child child(pid);
  out->w.reset();  // the child's copies are the only writers now

  // The callback may outlive this frame's view of the pipe, so it shares it.
  auto wakeW = std::make_shared<Fd>(std::move(wake->w));
  AfterCancel onCancel = run.afterCancel([wakeW] {
    char c = 1;
    (void)!::write(wakeW->get(), &c, 1);
  });
  Fd pfd = pidFd(pid);

  std::string output;
  bool overflow = false;  // read on, but not kept
  bool outOpen = true;
  bool killed = false;
  bool woken = false;
  TimePoint exitedAt{};
  Error ioErr;
  // Ends once the pipe is at end of file and the child is reaped, in either order, or when the
  // grace period after the exit runs out.
  while (outOpen || !child.reaped()) {
    pollfd fds[3];
    nfds_t n = 0;
    int iOut = -1, iWake = -1;
    if (outOpen) iOut = static_cast<int>(n), fds[n++] = {out->r.get(), POLLIN, 0};
    if (!child.reaped() && pfd.get() >= 0) fds[n++] = {pfd.get(), POLLIN, 0};  // wakes at the exit
    if (!woken) iWake = static_cast<int>(n), fds[n++] = {wake->r.get(), POLLIN, 0};
    int timeout = -1;
    if (child.reaped()) {
      auto left = exitedAt + kOutputGrace - Clock::now();
      if (left <= Duration::zero()) break;
      // Rounded up: with 0.4 ms left, truncation would give a timeout of 0 and the loop would
      // spin.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (pfd.get() < 0) {
      timeout = 20;
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) {
      ioErr = sysError("poll", errno);
      break;
    }
    if (r > 0 && iWake >= 0 && fds[iWake].revents) {
      woken = true;
      // A reaped pid may already belong to someone else.
      if (!child.tryReap()) {
        child.killGroup();
        killed = true;
      } else {
        exitedAt = Clock::now();
      }
    }
    if (r > 0 && iOut >= 0 && fds[iOut].revents) {
      char buf[4096];
      ssize_t k = ::read(out->r.get(), buf, sizeof buf);
      if (k > 0) {
        // With 4194000 bytes kept and 4096 read, 304 are taken to reach the 4194304 limit and
        // overflow is set. Later reads take 0 but still drain the pipe, so the program does not
        // block on a full one.
        size_t take = std::min(static_cast<size_t>(k), kOutputLimit - output.size());
        output.append(buf, take);
        overflow = overflow || take < static_cast<size_t>(k);
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        outOpen = false;
      }
    }
    if (!child.reaped() && child.tryReap()) exitedAt = Clock::now();
  }
  onCancel.stop();
  if (ioErr) return {output, ioErr};  // Child's destructor kills and reaps
  int st = child.status();
  // Checked before the wait status, which would show a plain SIGKILL and lose the cause. Overflow
  // comes last, so a failing exit status is reported in preference to it.
  if (killed) return {output, Error::withCause("signal: killed", run.err())};
  if (WIFSIGNALED(st)) return {output, Error::make("signal: " + signalName(WTERMSIG(st)))};
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
    return {output, Error::make(strprintf("exit status %d", WEXITSTATUS(st)))};
  if (overflow)
    return {output, Error::make(strprintf("more than %zu MiB of output", kOutputLimit >> 20))};
  return {output, {}};
}

std::vector<std::string> searchCandidates(const std::string& name, const std::string& searchPath) {
  if (name.find('/') != std::string::npos) return {name};
  std::string path = searchPath;
  if (path.empty()) {
    const char* p = std::getenv("PATH");
    path = p ? p : "";
  }
  std::vector<std::string> out;
  size_t start = 0;
  // The "<=" lets the last entry through: "/a:/b" gives starts 0 and 3, then 6, which is past the
  // size of 5.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // A relative entry would run whatever sits in the working directory.
    if (dir.empty() || dir[0] != '/') continue;
    out.push_back(dir + "/" + name);
  }
  return out;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  // The regular file check matters because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vc::backend::sys
