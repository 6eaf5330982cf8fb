// The Windows platform layer against the real Windows API (run under Wine by
// tests/wine/smoke.sh). The portable behaviour is covered by the Linux tests;
// these cases are about what only the Windows side can get wrong.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/console.h"
#include "core/platform/files.h"
#include "core/platform/memory.h"
#include "core/platform/process.h"
#include "core/platform/socket.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path pathFromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh folder with a Chinese name, so that every path goes through the
// UTF-8 to UTF-16 conversion.
class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            pathFromUtf8("vantrell 测试 " + std::to_string(::GetCurrentProcessId()) + "-" +
                         std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(utf8(entry.path().filename()));
    return names;
  }

 private:
  fs::path path_;
};

std::string readPipe(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  return text;
}

bool endsWithLineEnd(const std::string& text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

Endpoint endpointOf(const char* address, std::uint16_t port = 0) {
  return {*parseIpAddress(address), port};
}

fs::path thisProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

}  // namespace

TEST(ConsoleWin32, RedirectedOutputKeepsTheUtf8Bytes) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
  const std::string text = "该程序用于重定向Steam下载CDN至IPV6/IPV4服务器\n\r下载速度: 0.00 MB/s";
  writeStandardOutput(text);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(writeEnd);
  EXPECT_EQ(text, readPipe(readEnd));
  ::CloseHandle(readEnd);
}

TEST(ConsoleWin32, RedirectedInputGivesLinesThenEnd) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  const std::string input = "1\r\n 2 \n\r\n选择";
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteFile(writeEnd, input.data(), static_cast<DWORD>(input.size()), &written, nullptr));
  ::CloseHandle(writeEnd);
  HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, readEnd);
  std::vector<std::optional<std::string>> lines;
  for (int i = 0; i < 6; ++i) lines.push_back(readStandardInputLine());
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  ::CloseHandle(readEnd);
  std::vector<std::optional<std::string>> expected = {"1",    " 2 ",        "",
                                                      "选择", std::nullopt, std::nullopt};
  EXPECT_EQ(expected, lines);
}

// The hosts path, which also follows the registry, is checked in
// files_win32_test.cpp.
TEST(FilesWin32, Environment) {
  ::SetEnvironmentVariableW(L"VANTRELL_CHECK", L"值 value");
  EXPECT_EQ("值 value", environmentVariable("VANTRELL_CHECK"));
  ::SetEnvironmentVariableW(L"VANTRELL_CHECK", nullptr);
  EXPECT_EQ(std::nullopt, environmentVariable("VANTRELL_CHECK"));
}

TEST(FilesWin32, ReplaceCreatesThenReplacesKeepingAttributes) {
  TempFolder folder;
  const std::string path = utf8(folder.path() / u8"hosts 文件");
  EXPECT_EQ("", replaceFileContent(path, "127.0.0.19 a #ZEPHIQ"));
  EXPECT_EQ("127.0.0.19 a #ZEPHIQ", readWholeFile(path).content);

  const std::wstring widePath = (folder.path() / u8"hosts 文件").wstring();
  ASSERT_TRUE(::SetFileAttributesW(widePath.c_str(), FILE_ATTRIBUTE_HIDDEN));
  const std::string content = "127.0.0.1 localhost\r\n# 用户";
  EXPECT_EQ("", replaceFileContent(path, content));
  FileReadResult read = readWholeFile(path);
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(content, read.content);
  EXPECT_TRUE(::GetFileAttributesW(widePath.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(std::vector<std::string>{"hosts 文件"}, folder.names());  // no temp file left
}

TEST(FilesWin32, ReplaceSucceedsWhileTheFileIsHeldOpen) {
  TempFolder folder;
  const fs::path file = folder.path() / "hosts";
  const std::string path = utf8(file);
  ASSERT_EQ("", replaceFileContent(path, "old content that is longer"));
  // Held open without delete sharing, as a scanner or the DNS client may:
  // Windows then refuses the swap and the content is written in place.
  HANDLE held =
      ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  EXPECT_EQ("", replaceFileContent(path, "new"));
  ::CloseHandle(held);
  EXPECT_EQ("new", readWholeFile(path).content);
  for (const std::string& name : folder.names())
    EXPECT_EQ(std::string::npos, name.find("vantrell"));
}

TEST(FilesWin32, WritesInPlaceWhenNoFileCanBeMadeBesideIt) {
  TempFolder folder;
  const fs::path file = folder.path() / "hosts";
  const std::string path = utf8(file);
  ASSERT_EQ("", replaceFileContent(path, "old content that is longer"));
  // A folder squatting on the name of the replacement file stands for a
  // folder we may not create files in.
  fs::create_directory(folder.path() /
                       ("hosts.vantrell-new-" + std::to_string(::GetCurrentProcessId())));
  EXPECT_EQ("", replaceFileContent(path, "new"));
  EXPECT_EQ("new", readWholeFile(path).content);
}

TEST(FilesWin32, ErrorsNameThePathAndCarryTheSystemMessage) {
  TempFolder folder;
  const std::string missing = utf8(folder.path() / "missing");
  FileReadResult read = readWholeFile(missing);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(0u, read.error.find("open " + missing + ": "));
  EXPECT_GT(read.error.size(), ("open " + missing + ": ").size());
  EXPECT_FALSE(endsWithLineEnd(read.error));

  std::string error = replaceFileContent(utf8(folder.path() / "no folder" / "hosts"), "x");
  EXPECT_NE("", error);
  EXPECT_FALSE(endsWithLineEnd(error));
}

TEST(ProcessWin32, CapturesBothOutputsAndTheExitStatus) {
  ProcessResult failed =
      runSystemTool("cmd", {"/c", "echo", "out&", "echo", "err", "1>&2&", "exit", "3"});
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ("exit status 3", failed.error);
  EXPECT_NE(std::string::npos, failed.output.find("out"));
  EXPECT_NE(std::string::npos, failed.output.find("err"));

  ProcessResult fine = runSystemTool("cmd", {"/c", "exit", "0"});
  EXPECT_TRUE(fine.succeeded);
  EXPECT_EQ("", fine.error);
}

TEST(ProcessWin32, ArgumentsArriveAsTheyWereGiven) {
  // cmd's echo shows the command line as it was built; splitting it the way
  // every C runtime does must give the arguments back.
  const std::vector<std::wstring> arguments = {L"a b", L"x\"y", L"c:\\dir\\", L"tab\there",
                                               L"\\\\server\\share"};
  std::vector<std::string> toolArguments = {"/c", "echo"};
  for (const auto& argument : arguments) toolArguments.push_back(utf8(fs::path(argument)));
  ProcessResult echoed = runSystemTool("cmd", toolArguments);
  ASSERT_TRUE(echoed.succeeded) << echoed.error;
  std::string line = echoed.output.substr(0, echoed.output.find_first_of("\r\n"));
  std::wstring commandLine = L"tool " + pathFromUtf8(line).wstring();
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(commandLine.c_str(), &count);
  ASSERT_NE(nullptr, split);
  std::vector<std::wstring> parsed(split + 1, split + count);
  ::LocalFree(split);
  EXPECT_EQ(arguments, parsed) << line;
}

TEST(ProcessWin32, AToolPlantedInTheCurrentFolderNeverRuns) {
  TempFolder folder;
  fs::copy_file(thisProgramFolder() / "planted_tool.exe", folder.path() / "cmd.exe");
  fs::path savedFolder = fs::current_path();
  fs::current_path(folder.path());
  std::wstring savedPath = pathFromUtf8(environmentVariable("PATH").value_or("")).wstring();
  std::wstring path = folder.path().wstring() + L";" + savedPath;
  ::SetEnvironmentVariableW(L"PATH", path.c_str());

  ProcessResult result = runSystemTool("cmd", {"/c", "echo", "system-cmd"});

  ::SetEnvironmentVariableW(L"PATH", savedPath.c_str());
  fs::current_path(savedFolder);
  EXPECT_TRUE(result.succeeded) << result.error;
  EXPECT_NE(std::string::npos, result.output.find("system-cmd"));
  EXPECT_FALSE(fs::exists(folder.path() / "planted-tool-ran"));
}

TEST(ProcessWin32, AMissingToolReportsWhy) {
  ProcessResult result = runSystemTool("vantrell-no-such-tool", {"query"});
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(0u, result.error.find("exec: \"vantrell-no-such-tool\": "));
  EXPECT_FALSE(endsWithLineEnd(result.error));
}

TEST(SocketWin32, ASecondListenerOnTheSameAddressFails) {
  TcpListener first;
  std::string error;
  ASSERT_TRUE(first.listen(endpointOf("127.0.0.1"), &error)) << error;
  TcpListener second;
  EXPECT_FALSE(second.listen(*first.localEndpoint(), &error));
  EXPECT_NE("", error);
  EXPECT_FALSE(endsWithLineEnd(error));
}

TEST(SocketWin32, Ipv6LoopbackCarriesBytesBothWaysThenEndOfStream) {
  TcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.listen(endpointOf("::1"), &error)) << error;
  DialResult dialed = dialTcp(*listener.localEndpoint(), std::chrono::seconds(5));
  ASSERT_EQ("", dialed.error);
  AcceptResult accepted = listener.accept();
  ASSERT_EQ("", accepted.error);
  EXPECT_EQ(dialed.connection.localEndpoint()->port, accepted.connection.remoteEndpoint()->port);
  EXPECT_EQ("::1", accepted.connection.localEndpoint()->address.text());

  EXPECT_TRUE(dialed.connection.setNoDelay(true));
  EXPECT_TRUE(dialed.connection.setReceiveBufferSize(4 << 20));
  EXPECT_TRUE(dialed.connection.setSendBufferSize(4 << 20));
  EXPECT_TRUE(dialed.connection.setKeepAlive(true));
  EXPECT_TRUE(dialed.connection.setKeepAlivePeriod(30));
  dialed.connection.clearDeadlines();

  ASSERT_TRUE(dialed.connection.writeAll("request"));
  ASSERT_TRUE(accepted.connection.writeAll("answer"));
  char buffer[64];
  ReadResult read = accepted.connection.read(buffer, sizeof buffer);
  ASSERT_EQ(ReadStatus::Data, read.status);
  EXPECT_EQ("request", std::string(buffer, read.size));
  read = dialed.connection.read(buffer, sizeof buffer);
  ASSERT_EQ(ReadStatus::Data, read.status);
  EXPECT_EQ("answer", std::string(buffer, read.size));

  dialed.connection.shutdownWrite();
  read = accepted.connection.read(buffer, sizeof buffer);
  EXPECT_EQ(ReadStatus::EndOfStream, read.status);
  EXPECT_EQ("EOF", read.error);
}

TEST(SocketWin32, DialingAClosedPortFails) {
  Endpoint closed;
  {
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(endpointOf("127.0.0.1"), &error)) << error;
    closed = *listener.localEndpoint();
  }
  DialResult dialed = dialTcp(closed, std::chrono::seconds(5));
  EXPECT_FALSE(dialed.connection.isOpen());
  EXPECT_NE("", dialed.error);
  EXPECT_FALSE(endsWithLineEnd(dialed.error));
}

TEST(SocketWin32, ResolverGivesLiteralsBackAndNamesUnknownHosts) {
  ResolveResult v4 = resolveHost("127.0.0.19");
  ASSERT_EQ(1u, v4.addresses.size()) << v4.error;
  EXPECT_EQ("127.0.0.19", v4.addresses[0].text());
  ResolveResult v6 = resolveHost("::1");
  ASSERT_EQ(1u, v6.addresses.size()) << v6.error;
  EXPECT_EQ("::1", v6.addresses[0].text());

  ResolveResult empty = resolveHost("");
  EXPECT_TRUE(empty.addresses.empty());
  EXPECT_EQ(0u, empty.error.find("lookup : "));

  ResolveResult unknown = resolveHost("vantrell-check.invalid");
  EXPECT_TRUE(unknown.addresses.empty());
  EXPECT_EQ(0u, unknown.error.find("lookup vantrell-check.invalid: "));
  EXPECT_FALSE(endsWithLineEnd(unknown.error));
}

TEST(MemoryWin32, PagesComeZeroedAndWritable) {
  const std::size_t size = 8u << 20;
  auto* pages = static_cast<unsigned char*>(allocatePages(size));
  ASSERT_NE(nullptr, pages);
  EXPECT_EQ(0, pages[0]);
  EXPECT_EQ(0, pages[size - 1]);
  pages[size / 2] = 7;
  EXPECT_EQ(7, pages[size / 2]);
  freePages(pages, size);
}
