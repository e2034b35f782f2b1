#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tui/term_wait.h"

namespace vc::tui {

namespace {

// Written by the signal handler to wake the loop; one loop per process.
int gWakeFd = -1;
volatile sig_atomic_t gStop = 0;
const int kStopSignals[3] = {SIGTERM, SIGHUP, SIGINT};

void onStopSignal(int) {
  gStop = 1;
  if (gWakeFd >= 0) {
    char b = 's';
    [[maybe_unused]] ssize_t n = write(gWakeFd, &b, 1);
  }
}

}  // namespace

bool onTerminal() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

TermWait::TermWait() {
  if (pipe2(fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = Error::make(std::string("pipe: ") + std::strerror(errno));
    return;
  }
  gStop = 0;
  gWakeFd = fd_[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &sa, &old_[i]);
}

TermWait::~TermWait() {
  if (fd_[0] < 0) return;
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
  gWakeFd = -1;
  for (int f : fd_) ::close(f);
}

void TermWait::wake() {
  char b = 'm';
  [[maybe_unused]] ssize_t n = write(fd_[1], &b, 1);
}

bool TermWait::stopped() const {
  return gStop != 0;
}

Result<TermWait::Ready> TermWait::wait(int timeoutMs) {
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd_[0], POLLIN, 0}};
  int n = poll(fds, 2, timeoutMs);
  Ready r;
  // A signal (a stop, or the resize that ncurses reads as a key) ends the
  // wait early.
  if (n < 0 && errno != EINTR) return Error::make(std::string("poll: ") + std::strerror(errno));
  if (n <= 0) return r;
  if (fds[1].revents & POLLIN) {
    char buf[256];
    while (read(fd_[0], buf, sizeof buf) > 0) {
    }
    r.woken = true;
  }
  r.input = fds[0].revents & POLLIN;
  r.hangup = (fds[0].revents & (POLLHUP | POLLERR)) && !r.input;
  return r;
}

}  // namespace vc::tui
