#include "core/platform/console.h"

#include <windows.h>

#include <climits>

#include "core/platform/text_win32.h"

namespace platform {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

// The console's code pages are never changed: they belong to the console,
// which the program shares with the cmd or PowerShell window that started it
// and which keeps them after the program has ended. Nothing here depends on
// them: the console is written with WriteConsoleW and read with ReadConsoleW
// (UTF-16 both ways; the input code page only translates keys for the
// narrow ReadConsoleA and ReadFile), and redirected input and output are
// bytes passed through unchanged.
void writeConsole(HANDLE console, std::string_view utf8) {
  // WriteConsoleW shows Chinese text whatever code page the console was
  // opened with; bytes written with WriteFile would depend on it.
  std::wstring wide = widenUtf8(utf8);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD chunk = static_cast<DWORD>(rest.size() < 8192 ? rest.size() : 8192);
    // Never split a surrogate pair between two calls.
    if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

void writeBytes(HANDLE file, std::string_view bytes) {
  // Redirected output keeps the UTF-8 bytes as they are, for pipes and files.
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(bytes.size() < INT_MAX ? bytes.size() : INT_MAX);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

std::optional<std::string> readConsoleLine(HANDLE console) {
  // In line mode one ReadConsoleW call never returns more than one line, so
  // nothing typed ahead for a later question is lost.
  std::wstring line;
  bool gotAny = false;
  for (;;) {
    wchar_t buffer[256];
    DWORD got = 0;
    if (!::ReadConsoleW(console, buffer, 256, &got, nullptr) || got == 0) break;
    gotAny = true;
    line.append(buffer, got);
    if (line.back() == L'\n') break;
  }
  // Ctrl-Z at the start of a line is the console's way of ending input.
  if (!gotAny || (!line.empty() && line.front() == L'\x1a')) return std::nullopt;
  if (!line.empty() && line.back() == L'\n') line.pop_back();
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return narrowToUtf8(line);
}

std::optional<std::string> readByteLine(HANDLE file) {
  // Byte by byte, so that nothing after the line end is taken from a pipe.
  std::string line;
  bool gotAny = false;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(file, &c, 1, &got, nullptr) || got == 0) break;
    gotAny = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  if (!gotAny) return std::nullopt;
  return line;
}

}  // namespace

void writeStandardOutput(std::string_view utf8) {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (isConsole(output)) {
    writeConsole(output, utf8);
  } else if (output != INVALID_HANDLE_VALUE && output != nullptr) {
    writeBytes(output, utf8);
  }
}

std::optional<std::string> readStandardInputLine() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) return std::nullopt;
  if (isConsole(input)) return readConsoleLine(input);
  return readByteLine(input);
}

}  // namespace platform
