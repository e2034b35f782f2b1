/*
 * Adjusts the descriptor limit and the SIGPIPE action through POSIX calls; both affect the whole
 * process.
 */
#include "base/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

namespace vc {

Error raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return sysError("getrlimit", errno);
  if (l.rlim_cur == l.rlim_max) return {};
  // Raising the soft limit up to the hard one needs no privilege.
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return sysError("setrlimit", errno);
  return {};
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace vc
