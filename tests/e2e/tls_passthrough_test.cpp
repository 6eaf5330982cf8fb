#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/program_fixture.h"
#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

/// The per-address test program's TLS target is tls.test:443, here at an
/// IPv6 and an IPv4 address (in that order) with an echoing server on each.
class TlsPassthrough : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on lo in the sandbox";
    useHosts(std::string(kPlainHosts) + "\r\nfd00::52 tls.test\r\n127.0.0.61 tls.test");
    v6_ = &serve("fd00::52", 443, StandInServer::echo());
    v4_ = &serve("127.0.0.61", 443, StandInServer::echo());
  }

  StandInServer* v6_ = nullptr;
  StandInServer* v4_ = nullptr;
};

/// Lets a program finish printing what a closed connection made it print.
constexpr auto kSettle = 300ms;

/// The start of a TLS ClientHello: handshake record, version, length.
std::string clientHelloStart(std::size_t size) {
  std::string bytes = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  bytes += patternBytes(size - bytes.size(), 7);
  return bytes;
}

// Bytes sent after the program's first read of up to 4096 bytes go the same
// way, unchanged, and so does everything the upstream sends back.
TEST_F(TlsPassthrough, BytesPassUnchangedBothWays) {
  auto program = startTestProgram("per-address", {kTcp, "1"});
  const std::size_t mark = program->output().size();
  const std::string first = clientHelloStart(517);
  const std::string rest = patternBytes(3 * 1024 * 1024 + 11, 8);
  TestClient client(kProgramAddress, 443);
  ASSERT_TRUE(client.send(first));
  EXPECT_EQ(client.readAtLeast(first.size()).bytes, first);
  std::thread sender([&] { client.send(rest); });
  EXPECT_TRUE(client.readAtLeast(rest.size(), 60s).bytes == rest);
  sender.join();
  client.close();
  ASSERT_TRUE(v4_->waitForPeerEnd(0));
  EXPECT_TRUE(v4_->received(0) == first + rest);
  EXPECT_EQ(v6_->connectionCount(), 0u) << "\"tcp\" takes the first IPv4 address";
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(withoutSpeedLines(program->output().substr(mark)), "");
}

TEST_F(TlsPassthrough, TargetAddressFollowsTheProtocolAnswer) {
  struct Case {
    std::string_view protocol;
    const char* expected;
  };
  for (const Case& c :
       {Case{kTcp4, "127.0.0.61"}, Case{kTcp6, "fd00::52"}, Case{kTcp, "127.0.0.61"}}) {
    SCOPED_TRACE(c.expected);
    const std::size_t v4Before = v4_->connectionCount();
    const std::size_t v6Before = v6_->connectionCount();
    auto program = startTestProgram("per-address", {c.protocol, "1"});
    TestClient client(kProgramAddress, 443);
    ASSERT_TRUE(client.send("hello"));
    EXPECT_EQ(client.readAtLeast(5).bytes, "hello");
    const bool toV4 = std::string_view(c.expected) == "127.0.0.61";
    EXPECT_EQ(v4_->connectionCount() - v4Before, toV4 ? 1u : 0u);
    EXPECT_EQ(v6_->connectionCount() - v6Before, toV4 ? 0u : 1u);
  }
}

TEST_F(TlsPassthrough, PlainHttpOn443IsRelayedWithoutAWord) {
  auto program = startTestProgram("per-address", {kTcp4, "1"});
  const std::size_t mark = program->output().size();
  const std::string request = getRequest("redirect.test", "/not/redirected");
  TestClient client(kProgramAddress, 443);
  ASSERT_TRUE(client.send(request));
  EXPECT_EQ(client.readAtLeast(request.size()).bytes, request);
  client.close();
  ASSERT_TRUE(v4_->waitForPeerEnd(0));
  EXPECT_EQ(v4_->received(0), request);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(withoutSpeedLines(program->output().substr(mark)), "");
}

TEST_F(TlsPassthrough, ClientClosingWithoutSendingIsReportedAsEof) {
  auto program = startTestProgram("per-address", {kTcp4, "1"});
  const std::size_t mark = program->output().size();
  TestClient(kProgramAddress, 443).close();
  EXPECT_TRUE(printed(*program, "Error reading: EOF\n", kPatience, mark));
  EXPECT_EQ(v4_->connectionCount(), 0u);
}

TEST_F(TlsPassthrough, FailuresCloseTheClientWithTheirLine) {
  struct Case {
    const char* name;
    std::string_view protocol;
    std::string hostsLines;
    std::string line;
  };
  const Case cases[] = {
      {"no IPv6 address with tcp6", kTcp6, "127.0.0.61 tls.test",
       "ResolveTCPAddr failed for SSL: "},
      {"target not resolvable", kTcp4, "", "ResolveTCPAddr failed for SSL: "},
      {"nothing listens at the target", kTcp4, "127.0.0.62 tls.test", "Dial failed for SSL: "},
      {"the target is the program itself", kTcp4, "127.0.0.19 tls.test",
       "resolves to this program's own address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useHosts(std::string(kPlainHosts) + (c.hostsLines.empty() ? "" : "\r\n" + c.hostsLines));
    auto program = startTestProgram("per-address", {c.protocol, "1"});
    const std::size_t mark = program->output().size();
    TestClient client(kProgramAddress, 443);
    ASSERT_TRUE(client.send(clientHelloStart(300)));
    Received answer = client.readToEnd();
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.bytes, "");
    EXPECT_TRUE(printed(*program, c.line, kPatience, mark));
    std::this_thread::sleep_for(kSettle);
    const std::string printedSince = withoutSpeedLines(program->output().substr(mark));
    EXPECT_EQ(std::count(printedSince.begin(), printedSince.end(), '\n'), 1) << printedSince;
  }
}

}  // namespace
}  // namespace e2e
