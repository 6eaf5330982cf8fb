#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace e2e {

/// What a running program holds, read from /proc as `ls /proc/<pid>/fd` and
/// `grep VmRSS /proc/<pid>/status` would show it.
struct ProcessUsage {
  std::size_t openDescriptors = 0;
  std::size_t residentKib = 0;      ///< VmRSS
  std::size_t peakResidentKib = 0;  ///< VmHWM
};

/// The process this test binary started from `executable` and that still
/// runs; ProgramProcess keeps its id to itself.
std::optional<pid_t> childRunning(const std::string& executable);

/// Nothing when the process has gone.
std::optional<ProcessUsage> usageOf(pid_t pid);

/// Polls `condition` until it holds or `timeout` has passed; true if it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace e2e
