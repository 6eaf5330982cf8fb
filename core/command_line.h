#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile.h"

/// Who the running program is, as the build names it.
struct ProgramIdentity {
  std::string_view program;   ///< e.g. "keswin"
  std::string_view version;   ///< e.g. "1.0.0.0"
  std::string_view platform;  ///< e.g. "Steam"
};

/// What the arguments ask for.
struct CommandLine {
  enum class Action { Run, Help, Version, Restore, Check };

  Action action = Action::Run;
  std::optional<int> protocol;  ///< Run only: the protocol menu's answer, 1 to 3.
  std::optional<int> cdn;       ///< Run only: one of the CDN menu's answers.
  bool json = false;            ///< Check only.
};

struct CommandLineParse {
  CommandLine commandLine;
  std::string error;  ///< One line for the user; empty when the arguments are good.
};

/// Reads the arguments (without the program's name). An unknown option, a
/// missing or invalid value, a stray argument, an option given twice or two
/// options that do not go together make an error; nothing else is looked at.
CommandLineParse parseCommandLine(const std::vector<std::string>& arguments,
                                  const VariantProfile& profile, const ProgramIdentity& identity);

/// "<program> <version> (<platform>)".
std::string versionLine(const ProgramIdentity& identity);

/// The usage text printed by --help, in Chinese and English.
std::string usageText(const VariantProfile& profile, const ProgramIdentity& identity);

/// The text a menu shows for `answer` ("2.IPV4" for 2), found as the menu line
/// that starts with the number and a dot; the number alone when there is none.
std::string menuChoiceText(std::string_view menuText, int answer);
