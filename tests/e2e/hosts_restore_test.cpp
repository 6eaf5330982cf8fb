#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/program_fixture.h"

namespace e2e {
namespace {

using HostsRestore = ProgramTest;

std::string joinLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

TEST_F(HostsRestore, EveryStopSignalRestoresTheFileAsItWas) {
  const std::string installed =
      joinLines({std::string(kPlainHosts), programLine("127.0.0.19", "redirect.test"),
                 programLine("127.0.0.19", "forward.test"), programLine("127.0.0.19", "three.test"),
                 programLine("0.0.0.0", "blackhole.test")});
  // SIGTERM and SIGHUP, like closing the console on Windows, are stops that
  // the system follows up with a kill if the program takes its time.
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "interrupt"}, {SIGTERM, "time-limited"}, {SIGHUP, "time-limited"}};
  for (const auto& [signalNumber, stopKind] : signals) {
    SCOPED_TRACE(strsignal(signalNumber));
    useHosts(kPlainHosts);
    auto program = startTestProgram("single", {kTcp6, "1"});
    EXPECT_EQ(hosts().read(), installed);
    program->sendSignal(signalNumber);
    EXPECT_TRUE(exitsWith(*program, 0));
    EXPECT_EQ(hosts().read(), kPlainHosts);
    // The start hook runs before listening, the exit hook after the restore.
    const std::string output = withoutSpeedLines(program->output());
    const std::size_t startHook = output.find("test start hook\n");
    const std::size_t listening = output.find("Listening on 127.0.0.19:80\n");
    const std::size_t restoring = output.find(std::string(kRestoring) + "\n");
    const std::size_t exitHook = output.find("test exit hook: " + std::string(stopKind) + "\n");
    EXPECT_LT(startHook, listening) << output;
    EXPECT_LT(listening, restoring) << output;
    EXPECT_LT(restoring, exitHook) << output;
    EXPECT_NE(exitHook, std::string::npos) << output;
  }
}

// Blank lines go, LF becomes CR LF, a user line for a taken-over name is
// replaced in its place and stays gone, a name inside a comment is matched,
// and the restore also removes the cleanup name and the black-hole name,
// which "tcp4" never installed.
TEST_F(HostsRestore, InstallAndRestoreNormaliseAMessyFile) {
  useHosts(
      "127.0.0.1 localhost\n"
      "\n"
      "10.1.1.1 forward.test # mine\n"
      "   \n"
      "# comment about redirect.testing\n"
      "1.2.3.4 blackhole.test\n"
      "5.6.7.8 cleanup.test\n");
  auto program = startTestProgram("single", {kTcp4, "1"});
  EXPECT_EQ(hosts().read(),
            joinLines({"127.0.0.1 localhost", programLine("127.0.0.19", "forward.test"), "   ",
                       programLine("127.0.0.19", "redirect.test"), "1.2.3.4 blackhole.test",
                       "5.6.7.8 cleanup.test", programLine("127.0.0.19", "three.test")}));
  program->sendSignal(SIGINT);
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_EQ(hosts().read(), joinLines({"127.0.0.1 localhost", "   "}));
}

TEST_F(HostsRestore, RestoreRemovesMarkedLinesOfOtherProgramsToo) {
  useHosts(joinLines({std::string(kPlainHosts), programLine("127.0.0.19", "other.program.test")}));
  auto program = startTestProgram("single", {kTcp4, "1"});
  program->sendSignal(SIGINT);
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

TEST_F(HostsRestore, FailedInstallIsReportedAndEndsWithZeroAfterThreeSeconds) {
  ASSERT_TRUE(hosts().makeReadOnly());
  auto program = start(testProgramPath());
  program->writeLine(kTcp4);
  program->writeLine("1");
  ASSERT_TRUE(printed(*program, "修改hosts文件时出错: "));
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 2500ms) << "the 3-second pause was cut short";
  EXPECT_EQ(program->output().find("Listening on"), std::string::npos) << program->output();
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

}  // namespace
}  // namespace e2e
