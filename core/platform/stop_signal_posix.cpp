#include "core/platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void subscribeStopSignals() {
  // Blocked here, before the program starts its other tasks, so that every
  // task inherits the mask and the signals wait for the watcher's sigwait
  // instead of interrupting whichever thread they happen to hit.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignal waitForStopSignal() {
  sigset_t set = stopSignals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  return number == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate;
}

}  // namespace platform
