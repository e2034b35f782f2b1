/*
 * Keeps a port's record in a small file guarded by flock, and splits attach into a parent that
 * reports the port and a forked child that holds the device. The lock belongs to the open file
 * description, which a forked child shares, so it lasts until both processes have closed it. A
 * failed connect or import is reported before the fork, while the caller's output is still in
 * place.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fake_usbip.h"

namespace fakeusbip {

std::unique_ptr<PortFile> PortFile::open(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return nullptr;
  return std::unique_ptr<PortFile>(new PortFile(fd));
}

PortFile::~PortFile() {
  ::close(fd_);
}

bool PortFile::tryLock() {
  return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool PortFile::lock() {
  return ::flock(fd_, LOCK_EX) == 0;
}

bool PortFile::put(const std::string& text) {
  // Without the truncation the tail of a longer old text would stay behind the new one.
  if (::ftruncate(fd_, 0) != 0) return false;
  return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string PortFile::content() {
  // At most 31 bytes come back, and an empty file and a failed read look the same to the caller.
  char buf[32] = {0};
  ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long selfPid() {
  return ::getpid();
}

void endProcess(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

// The holder is a forked child that leaves the caller's session and
// output, as a driver's device outlives the command that attached it.
int attachAndHold(const AttachRequest& req) {
  Imported im = connectAndImport(req);
  if (!im.error.empty()) fail(im.error);
  const int port = im.port;
  // Output still buffered here would be copied into the child and could be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    hold(std::move(im));
  }
  printAttached(req, port);
  return 0;
}

}  // namespace fakeusbip
