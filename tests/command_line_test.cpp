#include "core/command_line.h"

#include <gtest/gtest.h>

namespace {

const ProgramIdentity kIdentity{"tester", "1.2.3.4", "Test Platform"};

VariantProfile profileWithMenu() {
  VariantProfile profile;
  profile.introLine = "介绍";
  profile.cdnMenu = CdnMenu{"选择CDN \n1.Alpha(推荐)\n2.Beta\n7.Gamma(无IPV6)\n\n请输入数字:",
                            {{1, "a"}, {2, "b"}, {7, "g"}},
                            false};
  return profile;
}

std::string describe(const CommandLineParse& parse) {
  if (!parse.error.empty()) return "error: " + parse.error;
  const CommandLine& line = parse.commandLine;
  static const char* const kActions[] = {"run", "help", "version", "restore", "check"};
  std::string text = kActions[static_cast<int>(line.action)];
  if (line.protocol) text += " protocol=" + std::to_string(*line.protocol);
  if (line.cdn) text += " cdn=" + std::to_string(*line.cdn);
  if (line.json) text += " json";
  return text;
}

}  // namespace

TEST(ParseCommandLine, Table) {
  const std::string seeHelp = " (见/see --help)";
  const std::string protocolValues =
      "error: --protocol 的取值 allowed values: 1 (IPV6), 2 (IPV4), 3 (IPV6+IPV4)";
  const std::string cdnValues = "error: --cdn 的取值 allowed values: 1, 2 or 7";
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{}, "run"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-V"}, "version"},
      {{"--version"}, "version"},
      {{"--restore"}, "restore"},
      {{"--check"}, "check"},
      {{"--check", "--json"}, "check json"},
      {{"--json", "--check"}, "check json"},
      {{"--protocol", "2"}, "run protocol=2"},
      {{"--protocol=3"}, "run protocol=3"},
      {{"--cdn", "7", "--protocol", "1"}, "run protocol=1 cdn=7"},
      {{"--cdn=2"}, "run cdn=2"},
      // Values outside the menus, or not plain numbers.
      {{"--protocol", "4"}, protocolValues},
      {{"--protocol", "0"}, protocolValues},
      {{"--protocol", " 2"}, protocolValues},
      {{"--protocol", "2x"}, protocolValues},
      {{"--protocol="}, protocolValues},
      {{"--cdn", "3"}, cdnValues},
      {{"--cdn", "-1"}, cdnValues},
      // Missing values: at the end, or an option where the value should be.
      {{"--protocol"}, "error: 缺少取值 missing value: --protocol" + seeHelp},
      {{"--cdn", "--protocol", "1"}, "error: 缺少取值 missing value: --cdn" + seeHelp},
      // Given twice, in either spelling.
      {{"--protocol", "1", "--protocol=1"},
       "error: 选项重复 option given twice: --protocol" + seeHelp},
      {{"-h", "--help"}, "error: 选项重复 option given twice: --help" + seeHelp},
      {{"--check", "--json", "--json"}, "error: 选项重复 option given twice: --json" + seeHelp},
      // Unknown options and stray arguments; the first problem is named.
      {{"--bogus"}, "error: 未知选项 unknown option: --bogus" + seeHelp},
      {{"-x", "stray"}, "error: 未知选项 unknown option: -x" + seeHelp},
      {{"stray"}, "error: 多余的参数 unexpected argument: stray" + seeHelp},
      {{"-"}, "error: 多余的参数 unexpected argument: -" + seeHelp},
      {{"--protocol", "2", "2"}, "error: 多余的参数 unexpected argument: 2" + seeHelp},
      {{"--HELP"}, "error: 未知选项 unknown option: --HELP" + seeHelp},
      // Options that do not go together.
      {{"--restore", "--check"},
       "error: 不能同时使用 cannot be combined: --restore --check" + seeHelp},
      {{"--version", "-h"}, "error: 不能同时使用 cannot be combined: --version -h" + seeHelp},
      {{"--restore", "--protocol", "2"},
       "error: 不能同时使用 cannot be combined: --restore --protocol" + seeHelp},
      {{"--cdn", "1", "--check"},
       "error: 不能同时使用 cannot be combined: --check --cdn" + seeHelp},
      {{"--json"}, "error: --json 需要 --check / --json needs --check" + seeHelp},
      {{"--protocol", "2", "--json"},
       "error: --json 需要 --check / --json needs --check" + seeHelp},
  };
  const VariantProfile profile = profileWithMenu();
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& argument : c.arguments) joined += "[" + argument + "]";
    EXPECT_EQ(c.expected, describe(parseCommandLine(c.arguments, profile, kIdentity))) << joined;
  }
}

TEST(ParseCommandLine, CdnIsRefusedWithoutACdnQuestion) {
  VariantProfile profile;
  const std::string refusal =
      "error: tester 没有CDN选择, 不接受 --cdn / tester has no CDN question: --cdn is not accepted";
  EXPECT_EQ(refusal, describe(parseCommandLine({"--cdn", "1"}, profile, kIdentity)));
  EXPECT_EQ(refusal,
            describe(parseCommandLine({"--protocol", "2", "--cdn=1"}, profile, kIdentity)));
  EXPECT_EQ("run protocol=2", describe(parseCommandLine({"--protocol", "2"}, profile, kIdentity)));
}

TEST(CommandLineTexts, VersionLineAndHelpNameEveryChoice) {
  EXPECT_EQ("tester 1.2.3.4 (Test Platform)", versionLine(kIdentity));
  const std::string help = usageText(profileWithMenu(), kIdentity);
  EXPECT_EQ(0u, help.find("tester 1.2.3.4 (Test Platform)\n"));
  for (std::string_view expected :
       {"--help", "--version", "--protocol N", "1 IPV6, 2 IPV4, 3 混合", "--cdn N",
        "1 Alpha(推荐)\n", "2 Beta\n", "7 Gamma(无IPV6)\n", "--restore", "--check --json", "介绍"})
    EXPECT_NE(std::string::npos, help.find(expected)) << expected;
  EXPECT_EQ(std::string::npos, usageText(VariantProfile{}, kIdentity).find("--cdn"));
}

TEST(MenuChoiceText, FindsTheLineOfTheAnswer) {
  constexpr std::string_view kMenu = "======自动====== \n\n1.国内(自动)\n11.其他 \n\n请输入:";
  EXPECT_EQ("1.国内(自动)", menuChoiceText(kMenu, 1));
  EXPECT_EQ("11.其他", menuChoiceText(kMenu, 11));
  EXPECT_EQ("5", menuChoiceText(kMenu, 5));
}
