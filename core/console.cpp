#include "core/console.h"

#include <mutex>
#include <optional>

#include "core/platform/console.h"

namespace {

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

// Set while a ConsoleCapture is alive; guarded by consoleMutex().
std::optional<std::string>& capturedText() {
  static std::optional<std::string> text;
  return text;
}

}  // namespace

void print(std::string_view text) {
  std::lock_guard lock(consoleMutex());
  if (capturedText()) {
    capturedText()->append(text);
    return;
  }
  platform::writeStandardOutput(text);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  print(line);
}

ConsoleCapture::ConsoleCapture() {
  std::lock_guard lock(consoleMutex());
  capturedText().emplace();
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard lock(consoleMutex());
  capturedText().reset();
}

std::string ConsoleCapture::text() const {
  std::lock_guard lock(consoleMutex());
  return capturedText().value_or(std::string());
}
