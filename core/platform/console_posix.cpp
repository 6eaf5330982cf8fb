#include "core/platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void writeStandardOutput(std::string_view utf8) {
  while (!utf8.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, utf8.data(), utf8.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report it: the console is gone.
    }
    utf8.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::optional<std::string> readStandardInputLine() {
  // Byte by byte, so that nothing after the line end is taken from the
  // input: a later question reads the next line itself.
  std::string line;
  bool gotAny = false;
  for (;;) {
    char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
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

}  // namespace platform
