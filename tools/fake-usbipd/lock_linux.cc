/*
 * Takes a blocking flock and leaves the descriptor open, since closing it would end the lock.
 */
#include <fcntl.h>
#include <sys/file.h>

#include "lock.h"

bool lockForLife(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
}
