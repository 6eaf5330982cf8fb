#include "core/command_line.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace {

constexpr std::string_view kSeeHelp = " (见/see --help)";

std::string unknownOption(std::string_view argument) {
  return "未知选项 unknown option: " + std::string(argument) + std::string(kSeeHelp);
}
std::string strayArgument(std::string_view argument) {
  return "多余的参数 unexpected argument: " + std::string(argument) + std::string(kSeeHelp);
}
std::string missingValue(std::string_view option) {
  return "缺少取值 missing value: " + std::string(option) + std::string(kSeeHelp);
}
std::string givenTwice(std::string_view option) {
  return "选项重复 option given twice: " + std::string(option) + std::string(kSeeHelp);
}
std::string notTogether(std::string_view first, std::string_view second) {
  return "不能同时使用 cannot be combined: " + std::string(first) + " " + std::string(second) +
         std::string(kSeeHelp);
}

std::string protocolValues() {
  return "--protocol 的取值 allowed values: 1 (IPV6), 2 (IPV4), 3 (IPV6+IPV4)";
}

std::string cdnValues(const CdnMenu& menu) {
  std::string text = "--cdn 的取值 allowed values: ";
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    if (i > 0) text += i + 1 == menu.options.size() ? " or " : ", ";
    text += std::to_string(menu.options[i].answer);
  }
  return text;
}

std::optional<int> decimalValue(std::string_view text) {
  int value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || status != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

bool offersCdn(const CdnMenu& menu, int answer) {
  return std::any_of(menu.options.begin(), menu.options.end(),
                     [&](const CdnOption& option) { return option.answer == answer; });
}

/// The options as they were met, before their combination is judged.
struct SeenOptions {
  std::vector<std::string> actions;  ///< The spellings of --help, --version, --restore, --check.
  std::optional<std::string> protocol;
  std::optional<std::string> cdn;
  bool json = false;
};

CommandLine::Action actionOf(std::string_view spelling) {
  if (spelling == "-h" || spelling == "--help") return CommandLine::Action::Help;
  if (spelling == "-V" || spelling == "--version") return CommandLine::Action::Version;
  if (spelling == "--restore") return CommandLine::Action::Restore;
  return CommandLine::Action::Check;
}

bool isAction(std::string_view argument) {
  return argument == "-h" || argument == "--help" || argument == "-V" || argument == "--version" ||
         argument == "--restore" || argument == "--check";
}

// Collects the options, rejecting what is wrong on its own; returns the error.
std::string collectOptions(const std::vector<std::string>& arguments, SeenOptions& seen) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (isAction(argument)) {
      for (const std::string& earlier : seen.actions) {
        if (actionOf(earlier) == actionOf(argument)) return givenTwice(argument);
      }
      seen.actions.emplace_back(argument);
      continue;
    }
    if (argument == "--json") {
      if (seen.json) return givenTwice(argument);
      seen.json = true;
      continue;
    }
    std::string_view name = argument.substr(0, argument.find('='));
    if (name != "--protocol" && name != "--cdn") {
      return argument.size() > 1 && argument.front() == '-' ? unknownOption(argument)
                                                            : strayArgument(argument);
    }
    std::optional<std::string>& slot = name == "--protocol" ? seen.protocol : seen.cdn;
    if (slot) return givenTwice(name);
    if (name.size() < argument.size()) {
      slot = std::string(argument.substr(name.size() + 1));
    } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
      slot = arguments[++i];
    } else {
      return missingValue(name);
    }
  }
  return "";
}

std::string judgeOptions(const SeenOptions& seen, const VariantProfile& profile,
                         const ProgramIdentity& identity, CommandLine& result) {
  if (seen.actions.size() > 1) return notTogether(seen.actions[0], seen.actions[1]);
  if (!seen.actions.empty()) {
    result.action = actionOf(seen.actions.front());
    if (seen.protocol) return notTogether(seen.actions.front(), "--protocol");
    if (seen.cdn) return notTogether(seen.actions.front(), "--cdn");
  }
  if (seen.json && result.action != CommandLine::Action::Check)
    return "--json 需要 --check / --json needs --check" + std::string(kSeeHelp);
  result.json = seen.json;

  if (seen.protocol) {
    result.protocol = decimalValue(*seen.protocol);
    if (!result.protocol || *result.protocol < 1 || *result.protocol > 3) return protocolValues();
  }
  if (seen.cdn) {
    if (!profile.cdnMenu) {
      return std::string(identity.program) + " 没有CDN选择, 不接受 --cdn / " +
             std::string(identity.program) + " has no CDN question: --cdn is not accepted";
    }
    result.cdn = decimalValue(*seen.cdn);
    if (!result.cdn || !offersCdn(*profile.cdnMenu, *result.cdn))
      return cdnValues(*profile.cdnMenu);
  }
  return "";
}

}  // namespace

CommandLineParse parseCommandLine(const std::vector<std::string>& arguments,
                                  const VariantProfile& profile, const ProgramIdentity& identity) {
  CommandLineParse parse;
  SeenOptions seen;
  parse.error = collectOptions(arguments, seen);
  if (parse.error.empty()) parse.error = judgeOptions(seen, profile, identity, parse.commandLine);
  if (!parse.error.empty()) parse.commandLine = CommandLine{};
  return parse;
}

std::string versionLine(const ProgramIdentity& identity) {
  return std::string(identity.program) + " " + std::string(identity.version) + " (" +
         std::string(identity.platform) + ")";
}

std::string menuChoiceText(std::string_view menuText, int answer) {
  const std::string prefix = std::to_string(answer) + ".";
  std::size_t start = 0;
  while (start <= menuText.size()) {
    std::size_t end = std::min(menuText.find('\n', start), menuText.size());
    std::string_view line = trimWhiteSpace(menuText.substr(start, end - start));
    if (line.starts_with(prefix)) return std::string(line);
    start = end + 1;
  }
  return std::to_string(answer);
}

std::string usageText(const VariantProfile& profile, const ProgramIdentity& identity) {
  const std::string program(identity.program);
  const std::string platformName(identity.platform);
  std::string text = versionLine(identity) + "\n\n";
  text += profile.introLine + "\n";
  text += "Points " + platformName +
          "'s download host names at 127.0.0.19 in the hosts file and forwards the\n"
          "downloads to the CDN you choose, over IPv6, IPv4 or both.\n"
          "不带选项时程序逐一提问; 停止时按 Ctrl-C 或关闭窗口, hosts 文件随即还原。\n"
          "Without options it asks its questions; Ctrl-C or closing the window restores the "
          "hosts file.\n\n";
  text += "用法 Usage: " + program + " [选项 options]\n\n";
  text += "选项 Options:\n";
  text += "  -h, --help        显示本说明 / show this help\n";
  text += "  -V, --version     显示版本 / show the version\n";
  text +=
      "  --protocol N      IP协议, 不再询问 / the IP protocol, not asked then:\n"
      "                      1 IPV6, 2 IPV4, 3 混合 both (IPV6+IPV4)\n";
  if (profile.cdnMenu) {
    text += "  --cdn N           CDN, 不再询问 / the CDN, not asked then:\n";
    for (const CdnOption& option : profile.cdnMenu->options) {
      std::string choice = menuChoiceText(profile.cdnMenu->menuText, option.answer);
      text += "                      " + std::to_string(option.answer) + " " +
              choice.substr(choice.find('.') + 1) + "\n";
    }
  }
  text +=
      "  --restore         删除hosts文件中本系列程序的行后退出 (如断电后)\n"
      "                    remove the lines of this family of programs from the hosts\n"
      "                    file and exit (e.g. after a power loss)\n";
  text +=
      "  --check           检查每个CDN选择在本网络上是否可用, 打印表格后退出\n"
      "                    check which CDN choices work on this network, print a table\n"
      "                    and exit; the hosts file is not touched\n";
  text += "  --check --json    同上, 输出一个JSON文档 / the same as one JSON document\n\n";
  text += "例 Examples:\n";
  text += "  " + program + " --protocol 2" +
          (profile.cdnMenu ? " --cdn " + std::to_string(profile.cdnMenu->options.front().answer)
                           : std::string()) +
          "\n";
  text += "  " + program + " --restore\n\n";
  text += "退出状态 Exit status: 0 正常 ok, 1 失败 failure, 2 参数错误 bad arguments\n";
  return text;
}
