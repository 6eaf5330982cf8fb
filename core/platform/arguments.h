#pragma once

#include <string>
#include <vector>

namespace platform {

/// The arguments the program was started with, without its own name, as
/// UTF-8. `argc` and `argv` are main()'s: POSIX hands the bytes over there as
/// they are. On Windows main()'s strings are in the ANSI code page, which
/// cannot hold every character, so there the UTF-16 command line is read
/// instead and `argv` is not used.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace platform
