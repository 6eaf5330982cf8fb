#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Writes UTF-8 text to standard output exactly as given and flushes it.
void writeStandardOutput(std::string_view utf8);

/// Reads one line from standard input, without its line end (LF or CR LF),
/// as UTF-8. Returns nothing at end of input.
std::optional<std::string> readStandardInputLine();

}  // namespace platform
