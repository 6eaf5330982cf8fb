#include "core/platform/arguments.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "core/platform/text_win32.h"

namespace platform {

// CommandLineToArgvW splits the command line the way the C run-time splits
// it for argv (quotes, and backslashes before a quote), with the program's
// name as the first element. It returns one block that a single LocalFree
// releases, or NULL on failure; then the program runs as if given nothing,
// which is also what an empty command line yields.
std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(narrowToUtf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace platform
