#pragma once

#include <optional>

#include "core/command_line.h"
#include "core/profile.h"

/// Owns the process from start to exit; never returns. `argc` and `argv` are
/// main()'s.
[[noreturn]] void runProgram(const VariantProfile& profile, const ProgramIdentity& identity,
                             int argc, char** argv);

/// How the dialogue ended.
enum class DialogueOutcome {
  Proceed,             ///< Settings are complete.
  Exit,                ///< End with status 0 now.
  ExitAfterPause,      ///< End with status 0 after the 3-second pause.
};

struct DialogueResult {
  DialogueOutcome outcome = DialogueOutcome::Exit;
  RunSettings settings;
};

/// Steps 1 to 4: banner, protocol menu, CDN menu and the IPv6 refusal. Reads
/// answers from standard input and prints to the console. A question whose
/// answer is given here (from the command line) is not asked; one line states
/// the choice instead.
DialogueResult runDialogue(const VariantProfile& profile,
                           std::optional<int> protocolAnswer = std::nullopt,
                           std::optional<int> cdnAnswer = std::nullopt);

/// The number a line holds, blanks around it ignored; nothing for anything else.
std::optional<int> parseAnswer(const std::optional<std::string>& line);

/// The restore list: the redirected names followed by the cleanup names.
std::vector<std::string> restoreList(const VariantProfile& profile);
