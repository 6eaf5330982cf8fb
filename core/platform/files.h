#pragma once

#include <optional>
#include <string>

namespace platform {

/// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> environmentVariable(const char* name);

/// Windows: the hosts file in the folder that the DataBasePath value of the
/// Tcpip parameters names, where it names another folder than its default;
/// else %SystemRoot%\System32\drivers\etc\hosts (an unset variable counts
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
/// content is written in place instead, with the old content kept in a backup
/// beside the file until the new one is flushed (see recoverInterruptedWrite).
/// A missing file is created with the platform's normal permissions. On
/// Windows a read-only attribute is cleared for the write and set again
/// afterwards; `readOnlyCleared` (when given) is then set to true. Returns
/// the system's message, empty on success.
std::string replaceFileContent(const std::string& path, const std::string& content,
                               bool* readOnlyCleared = nullptr);

/// Finishes what an interrupted write left beside `path`, before anything
/// reads the file: a backup of an in-place write puts the old content back
/// (unless the file already holds the complete new content) and is then
/// removed; leftover replacement files of this family are removed, never any
/// other file (on Windows, one of them becomes the file again when the file
/// itself is gone). Returns the system's message when a backup is there but
/// the file cannot be put right; the file must then not be written, so that
/// the backup is not lost. `readOnlyCleared` as for replaceFileContent.
std::string recoverInterruptedWrite(const std::string& path, bool* readOnlyCleared = nullptr);

}  // namespace platform
