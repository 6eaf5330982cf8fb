#pragma once

#include <chrono>
#include <string>
#include <string_view>

/// All program output goes through here: one call writes its text whole, so
/// lines of concurrent connection tasks never interleave inside a line.
void print(std::string_view text);
/// `text` followed by a line end.
void printLine(std::string_view text);

/// Prints `text` from a task of its own and waits at most `limit` for it.
/// For the stop path, which must go on even while a console write is held up
/// (a selection in a Windows console pauses every write until it ends).
/// Returns whether the text went out in time; if not, it still goes out
/// later, unless the process has ended. Without a task to spare it prints
/// here and waits after all.
bool printWithin(std::string text, std::chrono::milliseconds limit);

/// While alive, output is collected in memory instead of being written to
/// standard output. For tests.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() const;
};
