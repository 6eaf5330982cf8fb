#include "tests/e2e/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The parent's id from /proc/<pid>/stat; the command name before it is in
/// parentheses and may itself hold blanks and parentheses.
std::optional<pid_t> parentOf(const std::string& pid) {
  const std::string stat = readText("/proc/" + pid + "/stat");
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

std::string executableOf(const std::string& pid) {
  char target[PATH_MAX];
  ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

std::size_t statusKib(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

}  // namespace

std::optional<pid_t> childRunning(const std::string& executable) {
  char resolved[PATH_MAX];
  const std::string wanted =
      ::realpath(executable.c_str(), resolved) != nullptr ? resolved : executable;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(pid) == ::getpid() && executableOf(pid) == wanted) {
      found = static_cast<pid_t>(std::stol(pid));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::optional<ProcessUsage> usageOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* descriptors = ::opendir((base + "/fd").c_str());
  if (descriptors == nullptr) return std::nullopt;
  ProcessUsage usage;
  while (dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] != '.') ++usage.openDescriptors;
  }
  ::closedir(descriptors);
  const std::string status = readText(base + "/status");
  usage.residentKib = statusKib(status, "VmRSS");
  usage.peakResidentKib = statusKib(status, "VmHWM");
  return usage;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace e2e
