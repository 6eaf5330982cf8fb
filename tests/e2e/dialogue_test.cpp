#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/program_fixture.h"

namespace e2e {
namespace {

using Dialogue = ProgramTest;

/// A program that should wait for one more line must still run this long
/// after its message; one that ends on its own does so well within it.
constexpr auto kStillWaiting = 400ms;

/// The output after the first banner line, whose attribution text is the
/// program's own.
std::string afterBannerLine(const std::string& output, std::string_view tag) {
  const std::string start = "[Vantrell - " + std::string(tag) + "] ";
  if (output.rfind(start, 0) != 0)
    return "(no banner line \"" + start + "...\" in: " + output + ")";
  return output.substr(output.find('\n') + 1);
}

const std::string kCdnMenu = "CDN \n1.alpha\n2.beta(无IPV6)\n\n请输入数字选择一个CDN:";

TEST_F(Dialogue, BannerAndProtocolMenuAreExact) {
  auto program = start(testProgramPath());
  ASSERT_TRUE(printed(*program, std::string(kProtocolMenu) + "\n"));
  EXPECT_EQ(afterBannerLine(program->output(), "E2E"),
            "end-to-end test program\n" + std::string(kProtocolMenu) + "\n");
}

TEST_F(Dialogue, InvalidProtocolAnswerWaitsForOneLineAndEndsWithZero) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // Nothing: end of input.
  };
  const Case cases[] = {
      {"not offered", "4"},        {"zero", "0"},         {"a word", "two"},
      {"a number and more", "1x"}, {"an empty line", ""}, {"end of input", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = start(testProgramPath());
    if (c.answer)
      program->writeLine(*c.answer);
    else
      program->closeInput();
    ASSERT_TRUE(printed(*program, std::string(kInvalidProtocol) + "\n"));
    if (c.answer) {
      std::this_thread::sleep_for(kStillWaiting);
      EXPECT_TRUE(program->running()) << "ended before the extra line was read";
      program->writeLine("");
    }
    EXPECT_TRUE(exitsWith(*program, 0));
    EXPECT_EQ(afterBannerLine(program->output(), "E2E"), "end-to-end test program\n" +
                                                             std::string(kProtocolMenu) + "\n" +
                                                             std::string(kInvalidProtocol) + "\n");
    EXPECT_EQ(hosts().read(), kPlainHosts);
  }
}

TEST_F(Dialogue, AnswersMayCarryBlanksAroundTheNumber) {
  auto program = startTestProgram("single", {" \t2 ", "1 "});
  EXPECT_TRUE(printed(*program, kCdnMenu + "\n"));
}

TEST_F(Dialogue, InvalidCdnAnswerWaitsForOneLineOnlyWhereTheProfileSaysSo) {
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "single (waits)" : "per-address (does not wait)");
    auto program =
        start(testProgramPath(), {{"VANTRELL_E2E_PROFILE", waits ? "single" : "per-address"}});
    program->writeLine("1");
    program->writeLine("3");
    ASSERT_TRUE(printed(*program, std::string(kInvalidCdn) + "\n"));
    if (waits) {
      std::this_thread::sleep_for(kStillWaiting);
      EXPECT_TRUE(program->running()) << "ended before the extra line was read";
      program->writeLine("");
    }
    EXPECT_TRUE(exitsWith(*program, 0));
    EXPECT_EQ(afterBannerLine(program->output(), "E2E"),
              "end-to-end test program\n" + std::string(kProtocolMenu) + "\n" + kCdnMenu + "\n" +
                  std::string(kInvalidCdn) + "\n");
    EXPECT_EQ(hosts().read(), kPlainHosts);
  }
}

TEST_F(Dialogue, InvalidCdnAnswerAtEndOfInputEndsAtOnce) {
  auto program = start(testProgramPath());
  program->writeLine("1");
  program->closeInput();
  ASSERT_TRUE(printed(*program, std::string(kInvalidCdn) + "\n"));
  EXPECT_TRUE(exitsWith(*program, 0));
}

TEST_F(Dialogue, Ipv6WithExcludedCdnIsRefusedAfterThreeSecondsWithoutTouchingHosts) {
  auto program = start(testProgramPath());
  program->writeLine(kTcp6);
  program->writeLine("2");
  ASSERT_TRUE(printed(*program, std::string(kIpv6Refused) + "\n"));
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 2500ms) << "the 3-second pause was cut short";
  EXPECT_EQ(afterBannerLine(program->output(), "E2E"),
            "end-to-end test program\n" + std::string(kProtocolMenu) + "\n" + kCdnMenu + "\n" +
                std::string(kIpv6Refused) + "\n");
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

TEST_F(Dialogue, ExcludedCdnIsAcceptedWithIpv4) {
  auto program = startTestProgram("single", {kTcp4, "2"});
  EXPECT_EQ(program->output().find(kIpv6Refused), std::string::npos);
}

}  // namespace
}  // namespace e2e
