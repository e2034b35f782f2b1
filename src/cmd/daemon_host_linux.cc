/*
 * Caps glibc's malloc arenas and tests for root by effective user id.
 */
#include <malloc.h>
#include <unistd.h>

#include "cmd/daemon_host.h"

namespace vc::cmd {

void limitAllocatorArenas() {
  mallopt(M_ARENA_MAX, 2);
}

bool runningPrivileged() {
  return ::geteuid() == 0;
}

}  // namespace vc::cmd
