#pragma once

#include <optional>
#include <string>

namespace platform {

/// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> environmentVariable(const char* name);

/// Windows: %SystemRoot%\System32\drivers\etc\hosts (an unset variable counts
/// as empty). POSIX: /etc/hosts, or $SystemRoot/System32/drivers/etc/hosts
/// when SystemRoot is set.
std::string hostsFilePath();

struct FileReadResult {
  bool ok = false;
  std::string content;  ///< The whole file, byte for byte.
  std::string error;    ///< The system's message when !ok.
};

FileReadResult readWholeFile(const std::string& path);

/// Replaces the whole content of a file so that a crash leaves either the old
/// or the new content: the new content is written beside the file, flushed
/// and moved over it, keeping the file's permissions (and owner on POSIX).
/// Where the file cannot be replaced (a bind-mounted or held-open file) the
/// content is written in place instead. A missing file is created with the
/// platform's normal permissions. Returns the system's message, empty on success.
std::string replaceFileContent(const std::string& path, const std::string& content);

}  // namespace platform
