#pragma once

#include <optional>

#include "core/profile.h"

/// Owns the process from start to exit; never returns.
[[noreturn]] void runProgram(const VariantProfile& profile);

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
/// answers from standard input and prints to the console.
DialogueResult runDialogue(const VariantProfile& profile);

/// The number a line holds, blanks around it ignored; nothing for anything else.
std::optional<int> parseAnswer(const std::optional<std::string>& line);

/// The restore list: the redirected names followed by the cleanup names.
std::vector<std::string> restoreList(const VariantProfile& profile);
