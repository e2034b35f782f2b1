/*
 * Blocks the control signals so that they stay pending until sigwait collects them, instead of
 * ending the process. SIGPIPE is ignored so that writing to a closed connection returns an error.
 */
#include <pthread.h>
#include <signal.h>

#include "signals.h"

namespace vc::serialboard {

namespace {

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Signals::Signals() {
  sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Signals::nextIsReload() {
  sigset_t set = controlSignals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig == SIGHUP;
}

}  // namespace vc::serialboard
