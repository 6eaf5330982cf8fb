#pragma once

namespace platform {

/// Interrupt: Ctrl-C (SIGINT; Ctrl-C or Ctrl-Break on Windows).
/// Terminate: SIGTERM or SIGHUP; closing the console, log-off or shut-down on Windows.
enum class StopSignal { Interrupt, Terminate };

/// Starts catching interrupt and termination. From here on they no longer end
/// the process by themselves: they wait in a queue for waitForStopSignal().
/// Call it before the program starts its other tasks.
/// On Windows a termination event keeps the process alive (within the grace
/// time the system allows) until the process ends itself.
void subscribeStopSignals();

/// Blocks until the first stop signal after subscribeStopSignals().
StopSignal waitForStopSignal();

}  // namespace platform
