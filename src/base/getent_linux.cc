/*
 * Runs /usr/bin/getent with posix_spawn, collects its standard output through a pipe, then reaps
 * the child and turns its exit status into text, an empty string or nullopt.
 */
#include "base/getent_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vc {

std::optional<std::string> getent(const std::string& db, const std::string& key) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off the copy, so the child keeps its output while the original pipe
  // ends close.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = "getent", a1 = db, a2 = key;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/usr/bin/getent", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or read would never report the end.
  std::string out;
  char b[4096];
  for (ssize_t r; rc == 0;) {
    r = ::read(fds[0], b, sizeof b);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Past 1 MiB the output is dropped but still read, so the child does not block on a full pipe.
    if (out.size() < (1u << 20)) out.append(b, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 2) return std::string();
  if (WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace vc
