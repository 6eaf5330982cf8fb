#include "variants/xboxpc/service_restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/platform/process.h"
#include "variants/xboxpc/profile.h"

namespace {

namespace fs = std::filesystem;

// Stands in for the Windows service tool. The service's state lives in files
// next to the script: "state" holds what a query shows; after a stop or start
// the state stays pending for "delay" more queries; "fail_<command>" makes
// that command fail with the exit code it holds, for the given number of
// calls or, without a number, always. Every call is logged to "calls".
constexpr const char* kStandInScript = R"sh(#!/bin/sh
dir=${0%/*}
echo "$*" >> "$dir/calls"
if [ -f "$dir/fail_$1" ]; then
  read -r code times < "$dir/fail_$1"
  if [ "${times:-1}" -gt 0 ]; then
    [ -n "$times" ] && echo "$code $((times - 1))" > "$dir/fail_$1"
    echo "[SC] $1 FAILED $code"
    exit "$code"
  fi
fi
delay=0
[ -f "$dir/delay" ] && read -r delay < "$dir/delay"
case "$1" in
  query)
    read -r state < "$dir/state"
    if [ -f "$dir/settling" ]; then
      read -r left final < "$dir/settling"
      if [ "$left" -gt 0 ]; then
        echo "$((left - 1)) $final" > "$dir/settling"
      else
        state=$final
        echo "$state" > "$dir/state"
      fi
    fi
    echo "SERVICE_NAME: $2"
    echo "        TYPE               : 20  WIN32_SHARE_PROCESS"
    echo "        STATE              : 4  $state"
    ;;
  stop)
    echo STOP_PENDING > "$dir/state"
    echo "$delay STOPPED" > "$dir/settling"
    ;;
  start)
    echo START_PENDING > "$dir/state"
    echo "$delay RUNNING" > "$dir/settling"
    ;;
esac
exit 0
)sh";

class ServiceRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sc-stand-in-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
    const fs::path script = dir_ / "sc";
    write("sc", kStandInScript);
    fs::permissions(script, fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }

  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  /// The state a query shows, with no change under way.
  void setState(const std::string& word) {
    write("state", word + "\n");
    fs::remove(dir_ / "settling");
  }

  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  /// Records the waits instead of sleeping.
  ServiceSleep recordSleeps() {
    return [this](std::chrono::seconds duration) { sleeps_.push_back(duration.count()); };
  }

  fs::path dir_;
  std::string savedPath_;
  std::vector<long long> sleeps_;
};

const std::string kRestarting = "\n正在重启传递优化服务...\n";
const std::string kRestarted = "传递优化服务:Delivery Optimization...(DoSvc)已重启\n";

TEST_F(ServiceRestartTest, RunningServiceIsStoppedThenStarted) {
  setState("RUNNING");
  write("delay", "1\n");  // each change shows a pending state once
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting + kRestarted, console.text());
  EXPECT_EQ((std::vector<std::string>{"query DoSvc", "stop DoSvc", "query DoSvc", "query DoSvc",
                                      "start DoSvc", "query DoSvc", "query DoSvc"}),
            calls());
  // One wait per pending check, and the pause between the stop and the start.
  EXPECT_EQ((std::vector<long long>{3, 3, 3}), sleeps_);
}

TEST_F(ServiceRestartTest, StoppedServiceIsStartedWithoutPause) {
  setState("STOPPED");
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting + kRestarted, console.text());
  EXPECT_EQ((std::vector<std::string>{"query DoSvc", "start DoSvc", "query DoSvc"}), calls());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ServiceRestartTest, RefusedStopEndsTheRestart) {
  setState("RUNNING");
  write("fail_stop", "2\n");
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting +
                "无法执行 stop 操作: DoSvc, 错误: exit status 2\n"
                "无法停止服务: DoSvc\n",
            console.text());
  EXPECT_EQ((std::vector<std::string>{"query DoSvc", "stop DoSvc"}), calls());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ServiceRestartTest, RefusedStartEndsTheRestart) {
  setState("STOPPED");
  write("fail_start", "5\n");
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting +
                "无法执行 start 操作: DoSvc, 错误: exit status 5\n"
                "无法启动服务: DoSvc\n",
            console.text());
}

TEST_F(ServiceRestartTest, StateThatNeverArrivesFailsAfterFiveChecks) {
  setState("RUNNING");
  write("delay", "1000\n");
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting + "无法停止服务: DoSvc\n", console.text());
  std::vector<std::string> expectedCalls = {"query DoSvc", "stop DoSvc"};
  expectedCalls.insert(expectedCalls.end(), 5, "query DoSvc");
  EXPECT_EQ(expectedCalls, calls());
  EXPECT_EQ((std::vector<long long>{3, 3, 3, 3, 3}), sleeps_);
}

TEST_F(ServiceRestartTest, FailedQueryCountsAsNotYetThere) {
  // The first query fails, so the stop is sent; the first check after it
  // fails too and is one failed check among five.
  setState("STOPPED");
  write("fail_query", "1 2\n");
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  const std::string queryError = "查询服务状态时出错: exit status 1\n";
  EXPECT_EQ(kRestarting + queryError + queryError + kRestarted, console.text());
  EXPECT_EQ((std::vector<std::string>{"query DoSvc", "stop DoSvc", "query DoSvc", "query DoSvc",
                                      "start DoSvc", "query DoSvc"}),
            calls());
  EXPECT_EQ((std::vector<long long>{3, 3}), sleeps_);
}

TEST_F(ServiceRestartTest, MissingToolIsReportedAndTheStopGivenUp) {
  const fs::path empty = dir_ / "empty";
  fs::create_directory(empty);
  ::setenv("PATH", empty.c_str(), 1);
  const std::string error = platform::runSystemTool("sc", {"query", "DoSvc"}).error;
  ASSERT_FALSE(error.empty());
  ConsoleCapture console;
  RestartDoSvc(recordSleeps());
  EXPECT_EQ(kRestarting + "查询服务状态时出错: " + error + "\n" +
                "无法执行 stop 操作: DoSvc, 错误: " + error + "\n" + "无法停止服务: DoSvc\n",
            console.text());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ServiceRestartTest, UnknownActionsAreRefused) {
  setState("RUNNING");
  ConsoleCapture console;
  EXPECT_FALSE(changeServiceStatus("DoSvc", "Stop", recordSleeps()));
  EXPECT_TRUE(calls().empty());
  // The check queries first and only then finds it has no state to look for.
  EXPECT_FALSE(checkServiceStatus("DoSvc", "restart"));
  EXPECT_EQ((std::vector<std::string>{"query DoSvc"}), calls());
  EXPECT_EQ("未知的操作: Stop\n服务重启失败: restart\n", console.text());
}

TEST_F(ServiceRestartTest, ChecksLookForTheStateWordOfTheAction) {
  setState("RUNNING");
  EXPECT_TRUE(checkServiceStatus("DoSvc", "start"));
  EXPECT_FALSE(checkServiceStatus("DoSvc", "stop"));
  setState("STOP_PENDING");
  EXPECT_FALSE(checkServiceStatus("DoSvc", "stop"));
  EXPECT_FALSE(checkServiceStatus("DoSvc", "start"));
}

TEST_F(ServiceRestartTest, ProfileHooksRestartTheService) {
  // A stopped service needs no waits, so the hooks' real sleeps never run.
  const VariantProfile profile = xboxPcProfile();
  setState("STOPPED");
  {
    ConsoleCapture console;
    profile.startHook();
    EXPECT_EQ(kRestarting + kRestarted, console.text());
  }
  setState("STOPPED");
  ConsoleCapture console;
  profile.exitHook(StopKind::Interrupt);
  EXPECT_EQ("\n正在重启传递优化服务并退出...\n" + kRestarting + kRestarted, console.text());
}

TEST_F(ServiceRestartTest, TimeLimitedExitNeverStopsTheService) {
  // Each case: the state a query shows first, what it settles to after that
  // many queries, a failing command; then the tool's calls, the waits and
  // the console text.
  struct Case {
    const char* state;
    const char* settling;
    const char* failure;
    std::vector<std::string> calls;
    std::vector<long long> sleeps;
    std::string printed;
  };
  const Case cases[] = {
      {"RUNNING", nullptr, nullptr, {"query DoSvc"}, {}, ""},
      {"STOPPED", nullptr, nullptr, {"query DoSvc", "start DoSvc", "query DoSvc"}, {}, ""},
      // The start-up restart's stop is still under way.
      {"STOP_PENDING",
       "1 STOPPED",
       nullptr,
       {"query DoSvc", "query DoSvc", "start DoSvc", "query DoSvc"},
       {1},
       ""},
      {"STOP_PENDING",
       "1000 STOPPED",
       nullptr,
       std::vector<std::string>(3, "query DoSvc"),
       {1, 1, 1},
       ""},
      {"STOPPED",
       nullptr,
       "fail_query",
       {"query DoSvc"},
       {},
       "查询服务状态时出错: exit status 4\n"},
      {"STOPPED",
       nullptr,
       "fail_start",
       {"query DoSvc", "start DoSvc"},
       {},
       "无法执行 start 操作: DoSvc, 错误: exit status 4\n无法启动服务: DoSvc\n"},
  };
  const VariantProfile profile = xboxPcProfile();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + (c.failure ? c.failure : ""));
    setState(c.state);
    if (c.settling) write("settling", std::string(c.settling) + "\n");
    fs::remove(dir_ / "calls");
    fs::remove(dir_ / "fail_query");
    fs::remove(dir_ / "fail_start");
    if (c.failure) write(c.failure, "4\n");
    sleeps_.clear();
    ConsoleCapture console;
    StartDoSvcIfStopped(recordSleeps());
    EXPECT_EQ(c.printed, console.text());
    EXPECT_EQ(c.calls, calls());
    EXPECT_EQ(c.sleeps, sleeps_);
  }
  // The profile's hook takes this path for such an exit and adds no line.
  setState("RUNNING");
  fs::remove(dir_ / "calls");
  ConsoleCapture console;
  profile.exitHook(StopKind::TimeLimited);
  EXPECT_EQ("", console.text());
  EXPECT_EQ((std::vector<std::string>{"query DoSvc"}), calls());
}

}  // namespace
