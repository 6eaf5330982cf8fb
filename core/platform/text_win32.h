#pragma once

#include <string>
#include <string_view>

// Helpers shared by the *_win32.cpp files. Windows speaks UTF-16 and the
// rest of the program UTF-8, so every text crosses here on its way in or out.

namespace platform {

std::wstring widenUtf8(std::string_view utf8);
std::string narrowToUtf8(std::wstring_view wide);

/// The system's own message for a Win32 or Winsock error code, in UTF-8 and
/// without the trailing line end; "error N" when the system has none.
std::string systemMessage(unsigned long code);

}  // namespace platform
