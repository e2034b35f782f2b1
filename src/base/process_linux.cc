/*
 * Makes the process-wide settings and reads the environment; heap trimming is compiled out in
 * sanitizer builds.
 */
#include "base/process.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros; Clang is asked through __has_feature below.
#define VC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VC_SANITIZED 1
#endif
#endif

namespace vc {

Error raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return sysError("getrlimit", errno);
  if (l.rlim_cur == l.rlim_max) return {};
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

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null, so an unset variable reads the same as an empty
  // one.
  return v ? v : "";
}

void trimHeap() {
#ifndef VC_SANITIZED
  // 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace vc
