#include "core/platform/files.h"

#include <windows.h>

#include <climits>
#include <vector>

#include "core/platform/text_win32.h"

namespace platform {
namespace {

std::string failure(const char* operation, const std::string& path, DWORD code) {
  return std::string(operation) + " " + path + ": " + systemMessage(code);
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (isOpen()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void close() {
    if (isOpen()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(bytes.size() < INT_MAX ? bytes.size() : INT_MAX);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The last way out: no crash safety, but the only one left when the file
// cannot be swapped (held open by another program, or a folder we may not
// create files in). Opening without truncation and cutting the end off
// afterwards keeps a hidden or system attribute that CREATE_ALWAYS rejects.
std::string writeInPlace(const std::string& path, const std::wstring& widePath,
                         std::string_view content) {
  FileHandle file(::CreateFileW(widePath.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.isOpen()) return failure("open", path, ::GetLastError());
  if (!writeAll(file.get(), content) || !::SetEndOfFile(file.get()) ||
      !::FlushFileBuffers(file.get())) {
    return failure("write", path, ::GetLastError());
  }
  return {};
}

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

enum class TempOutcome { Written, CannotCreate, Failed };

TempOutcome writeTempFile(const std::wstring& tempPath, std::string_view content, DWORD* code) {
  FileHandle file(::CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.isOpen()) {
    *code = ::GetLastError();
    return TempOutcome::CannotCreate;
  }
  // Flushed before the swap, so that a power cut never leaves the hosts
  // file pointing at an empty replacement.
  if (!writeAll(file.get(), content) || !::FlushFileBuffers(file.get())) {
    *code = ::GetLastError();
    file.close();
    ::DeleteFileW(tempPath.c_str());
    return TempOutcome::Failed;
  }
  return TempOutcome::Written;
}

}  // namespace

std::optional<std::string> environmentVariable(const char* name) {
  std::wstring wideName = widenUtf8(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < buffer.size()) return narrowToUtf8(std::wstring_view(buffer.data(), size));
    buffer.resize(size);
  }
}

std::string hostsFilePath() {
  return environmentVariable("SystemRoot").value_or("") + "\\System32\\drivers\\etc\\hosts";
}

FileReadResult readWholeFile(const std::string& path) {
  FileReadResult result;
  FileHandle file(::CreateFileW(widenUtf8(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.isOpen()) {
    result.error = failure("open", path, ::GetLastError());
    return result;
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      result.error = failure("read", path, ::GetLastError());
      result.content.clear();
      return result;
    }
    if (got == 0) break;
    result.content.append(buffer, got);
  }
  result.ok = true;
  return result;
}

std::string replaceFileContent(const std::string& path, const std::string& content) {
  std::wstring widePath = widenUtf8(path);
  std::wstring tempPath =
      widePath + L".vantrell-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp";

  DWORD code = 0;
  switch (writeTempFile(tempPath, content, &code)) {
    case TempOutcome::Written:
      break;
    case TempOutcome::CannotCreate:
      return writeInPlace(path, widePath, content);
    case TempOutcome::Failed:
      // Most likely a full disk: writing in place now could leave the file
      // cut short, so the old content stays.
      return failure("write", path, code);
  }

  // ReplaceFileW, unlike a rename, gives the new file the old one's security
  // descriptor and creation time; the hidden and system bits are not on its
  // list, so they are put back by hand.
  const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
  if (::ReplaceFileW(widePath.c_str(), tempPath.c_str(), nullptr, 0, nullptr, nullptr)) {
    if (attributes != INVALID_FILE_ATTRIBUTES)
      ::SetFileAttributesW(widePath.c_str(), attributes & kKeptAttributes);
    return {};
  }
  code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
      code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // No file to replace (any more): the replacement only has to be moved in.
    if (::MoveFileExW(tempPath.c_str(), widePath.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
  }
  // The file is held open without delete sharing, mapped, or otherwise
  // impossible to swap: fall back to rewriting its content.
  ::DeleteFileW(tempPath.c_str());
  return writeInPlace(path, widePath, content);
}

}  // namespace platform
