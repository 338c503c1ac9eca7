/*
 * Stop signals are blocked and then collected by sigwait, so no handler runs; both steps use the
 * set from StopSet.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ploz {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  // Without the block, a signal arriving outside sigwait would take its default action and end the
  // process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
  sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

bool RunsInteractively() {
  return getppid() != 1;
}

}  // namespace ploz
