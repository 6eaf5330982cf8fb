#pragma once

#include <chrono>
#include <functional>
#include <string_view>

/// How the service routines wait between steps; tests pass one that returns
/// at once.
using ServiceSleep = std::function<void(std::chrono::seconds)>;

/// Blocks the calling task for the given time.
void sleepForReal(std::chrono::seconds duration);

/// Restarts the Delivery Optimization service so that it drops connections
/// and name look-ups made before the hosts file changed. Reports on the
/// console; a failure ends the restart, never the program.
void RestartDoSvc(const ServiceSleep& sleep = sleepForReal);

/// For an exit that the system cuts short: never stops the service, and
/// starts it when it is stopped (after a stop under way has finished). Prints
/// only on failure.
void StartDoSvcIfStopped(const ServiceSleep& sleep = sleepForReal);

/// Sends "stop" or "start" to the service and waits until it reaches the
/// matching state. False when the command failed or the state did not come.
bool changeServiceStatus(std::string_view serviceName, std::string_view action,
                         const ServiceSleep& sleep = sleepForReal);

/// Whether the service is now in the state that `action` ("stop" or "start")
/// leads to.
bool checkServiceStatus(std::string_view serviceName, std::string_view action);
