#pragma once

#include <string>
#include <string_view>

/// All program output goes through here: one call writes its text whole, so
/// lines of concurrent connection tasks never interleave inside a line.
void print(std::string_view text);
/// `text` followed by a line end.
void printLine(std::string_view text);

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
