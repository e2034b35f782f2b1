/*
 * Turns SIGINT and SIGTERM into a context cancel: the constructor blocks both and a task reads
 * them from a signalfd. The destructor wakes that task through an eventfd, and only then tears
 * down the descriptors and the mask.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cmd/stop_signal.h"

namespace vc::cmd {

StopSignal::StopSignal(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  sfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC);
  task_ = Task([this] { loop(); });
}

StopSignal::~StopSignal() {
  uint64_t one = 1;
  ssize_t r = ::write(stop_, &one, sizeof one);
  (void)r;
  // The loop polls both descriptors until it returns, so they are closed after the join.
  task_.join();
  ::close(sfd_);
  ::close(stop_);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::string StopSignal::received() const {
  int sig = received_.load();
  if (sig == 0) return "";
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "signal " + std::to_string(sig);
}

void StopSignal::loop() {
  pollfd p[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (p[0].revents) {
      signalfd_siginfo si{};
      if (::read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        received_.store(static_cast<int>(si.ssi_signo));
      // Cancelled after the store, so a waiter woken by the context can already read the signal's
      // name.
      ctx_.cancel();
    }
  }
}

}  // namespace vc::cmd
