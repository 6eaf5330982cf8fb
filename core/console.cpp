#include "core/console.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

bool printWithin(std::string text, std::chrono::milliseconds limit) {
  // Shared with the printing task, which may outlive this call.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<Progress> progress;
  try {
    progress = std::make_shared<Progress>();
    std::thread([progress, text] {
      print(text);
      {
        std::lock_guard lock(progress->mutex);
        progress->done = true;
      }
      progress->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No task to spare: printed here, at the risk of the wait, rather than
    // lost (the watcher that cannot start is just such a case).
    print(text);
    return true;
  } catch (const std::bad_alloc&) {
    // The same without memory for the task.
    print(text);
    return true;
  }
  std::unique_lock lock(progress->mutex);
  return progress->changed.wait_for(lock, limit, [&] { return progress->done; });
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
