#include "tests/e2e/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>

extern char** environ;

namespace e2e {
namespace {

std::vector<std::string> mergedEnvironment(const ProgramProcess::Environment& extra) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // The programs must use /etc/hosts, which the test has bound its own file over.
  variables.erase("SystemRoot");
  for (const auto& [name, value] : extra) variables[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProgramProcess::ProgramProcess(const std::string& path, const Environment& extra,
                               const std::vector<std::string>& programArguments) {
  int inputPipe[2];
  int outputPipe[2];
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 2);

  // The test binary ignores SIGPIPE, and ignored signals survive exec.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigset_t none;
  ::sigfillset(&defaults);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> arguments = {path};
  arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
  std::vector<std::string> environment = mergedEnvironment(extra);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);
  int status = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  if (status != 0) {
    pid_ = -1;
    startError_ = "cannot start " + path + ": " + std::strerror(status);
    ::close(inputPipe[1]);
    ::close(outputPipe[0]);
    return;
  }
  input_ = inputPipe[1];
  reader_ = std::thread(&ProgramProcess::collectOutput, this, outputPipe[0]);
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !exitStatus_) {
    // The whole group, so that a child the program started cannot keep the
    // output pipe open.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
  // In the sanitizer builds the programs report what they find on their
  // output; no test looks for it there, so every program is checked here.
  for (std::string_view report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                  "ERROR: LeakSanitizer", "runtime error: "}) {
    if (output_.find(report) != std::string::npos)
      ADD_FAILURE() << "the program reported \"" << report << "\"; its output:\n" << output_;
  }
}

void ProgramProcess::collectOutput(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (got <= 0) {
      outputEnded_ = true;
      grew_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<std::size_t>(got));
    grew_.notify_all();
  }
  ::close(fd);
}

void ProgramProcess::writeLine(std::string_view line) {
  std::string text = std::string(line) + "\n";
  if (input_ >= 0) {
    ssize_t written = ::write(input_, text.data(), text.size());
    (void)written;  // A program that has already ended shows up in its exit status.
  }
}

void ProgramProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool ProgramProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                   std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] {
    return output_.find(text, from) != std::string::npos || outputEnded_;
  }) && output_.find(text, from) != std::string::npos;
}

std::string ProgramProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

void ProgramProcess::sendSignal(int signalNumber) {
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, signalNumber);
}

std::optional<int> ProgramProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exitStatus_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Leave nothing of the program behind, such as a child still running,
      // and take in the last of its output before anyone looks at it.
      ::kill(-pid_, SIGKILL);
      std::unique_lock<std::mutex> lock(mutex_);
      grew_.wait_for(lock, kPatience, [&] { return outputEnded_; });
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ProgramProcess::running() { return !waitForExit(0ms).has_value() && pid_ > 0; }

testing::AssertionResult printed(ProgramProcess& program, std::string_view text,
                                 std::chrono::milliseconds timeout, std::size_t from) {
  if (program.waitForOutput(text, timeout, from)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the program did not print \"" << text << "\""
         << (from ? " after byte " + std::to_string(from) : "") << "; its output:\n"
         << program.output();
}

testing::AssertionResult exitsWith(ProgramProcess& program, int status,
                                   std::chrono::milliseconds timeout) {
  std::optional<int> got = program.waitForExit(timeout);
  if (got == status) return testing::AssertionSuccess();
  testing::AssertionResult result = testing::AssertionFailure();
  if (got)
    result << "the program ended with status " << *got << ", expected " << status;
  else
    result << "the program still runs after " << timeout.count() << " ms";
  return result << "; its output:\n" << program.output();
}

std::string withoutSpeedLines(std::string_view output) {
  static const std::regex speedLine("\r下载速度: [0-9.]+ MB/s, 上传速度: [0-9.]+ MB/s");
  // The start-up check's block: a line end, then its lines. In the test bed
  // the upstream names often resolve only once the program runs.
  static const std::regex startupCheckLines(
      "\n(?:(?:上游 [^\n]*platform's own CDN\\)|IPv6在本网络上似乎不可用[^\n]*)\n)+");
  return std::regex_replace(
      std::regex_replace(std::string(output), startupCheckLines, ""), speedLine, "");
}

}  // namespace e2e
