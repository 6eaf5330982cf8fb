#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

using namespace std::chrono_literals;

/// Long enough for a loaded machine; only there so a fault cannot hang the run.
inline constexpr std::chrono::milliseconds kPatience = 10s;

/// One program under test: standard input and output are pipes, standard
/// error goes to the same pipe as standard output, and the program runs in a
/// process group of its own so that whatever it starts dies with it.
class ProgramProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  /// Starts `path` with the test's environment plus `extra` (which overrides)
  /// and the given command-line arguments.
  explicit ProgramProcess(const std::string& path, const Environment& extra = {},
                          const std::vector<std::string>& arguments = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  const std::string& startError() const { return startError_; }

  /// Writes `line` and a line end to the program's standard input.
  void writeLine(std::string_view line);
  /// The program then reads end of input.
  void closeInput();

  /// Waits until the output, from byte `from` on, holds `text`.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = kPatience,
                     std::size_t from = 0);
  std::string output() const;

  void sendSignal(int signalNumber);
  /// The exit status, 128 + the signal number when a signal ended it, or
  /// nothing when the program still runs after `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kPatience);
  bool running();

 private:
  void collectOutput(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exitStatus_;
  std::string startError_;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string output_;
  bool outputEnded_ = false;
  std::thread reader_;
};

/// Passes when the program prints `text` in time; shows all its output if not.
testing::AssertionResult printed(ProgramProcess& program, std::string_view text,
                                 std::chrono::milliseconds timeout = kPatience,
                                 std::size_t from = 0);

/// Passes when the program ends in time with `status`.
testing::AssertionResult exitsWith(ProgramProcess& program, int status,
                                   std::chrono::milliseconds timeout = kPatience);

/// The output with every speed line ("\r下载速度: ... MB/s") and the start-up
/// check's lines taken out, so the lines printed around these background
/// tasks can be compared exactly.
std::string withoutSpeedLines(std::string_view output);

}  // namespace e2e
