#include "core/platform/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {
namespace {

// The handler only writes the signal number into a pipe, which is all that
// is safe inside a signal handler; the watcher task reads it at leisure.
int stopPipe[2] = {-1, -1};

void onStopSignal(int number) {
  int savedErrno = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

void subscribeStopSignals() {
  if (stopPipe[0] < 0) {
    if (::pipe(stopPipe) != 0) return;
    ::fcntl(stopPipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(stopPipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

StopSignal waitForStopSignal() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = ::read(stopPipe[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  return byte == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate;
}

}  // namespace platform
