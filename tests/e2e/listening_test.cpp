#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/program_fixture.h"

namespace e2e {
namespace {

using Listening = ProgramTest;

/// Lets a program finish printing what a closed connection made it print.
constexpr auto kSettle = 300ms;

TEST_F(Listening, RedirectIsAnsweredByteForByteAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string location;
  };
  const Case cases[] = {
      {"path and query", getRequest("redirect.test", "/a/b.bin?x=1&y=%20"),
       "http://target.test/a/b.bin?x=1&y=%20"},
      {"empty request-target", "GET  HTTP/1.1\r\nHost: redirect.test\r\n\r\n",
       "http://target.test"},
      {"HEAD", "HEAD /h.bin HTTP/1.1\r\nHost: redirect.test\r\n\r\n", "http://target.test/h.bin"},
      {"blanks around the host value", "GET /x HTTP/1.1\r\nHost:  redirect.test \t\r\n\r\n",
       "http://target.test/x"},
  };
  auto program = startTestProgram("single", {kTcp4, "1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received answer = exchange(c.request);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.bytes, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + c.location +
                                "\r\nConnection: keep-alive\r\n\r\n");
  }
}

TEST_F(Listening, RequestsThatAreNotServedGetTheirLineAndNoAnswer) {
  struct Case {
    const char* profile;
    std::string request;
    std::string line;  // Empty: the connection is closed without a word.
  };
  const Case cases[] = {
      {"single", getRequest("other.test"), "Unknown host: other.test\n"},
      {"single", getRequest("redirect.test:80"), "Unknown host: redirect.test:80\n"},
      {"single", "GET /x HTTP/1.1\r\nUser-Agent: e2e\r\n\r\n",
       "Cannot find Host header in request\n"},
      {"single", "POST /x HTTP/1.1\r\nHost: redirect.test\r\n\r\n",
       "Only GET and HEAD requests are supported\n"},
      {"per-address", "POST /x HTTP/1.1\r\nHost: redirect.test\r\n\r\n", ""},
      {"single", getRequest("drop.test"), ""},
      {"single", getRequest("nokey.test"), "Invalid domain type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + (": " + c.request));
    auto program = startTestProgram(c.profile, {kTcp4, "1"});
    const std::size_t mark = program->output().size();
    Received answer = exchange(c.request);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.bytes, "");
    if (!c.line.empty()) {
      EXPECT_TRUE(printed(*program, c.line, kPatience, mark));
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(withoutSpeedLines(program->output().substr(mark)), c.line);
  }
}

TEST_F(Listening, ClientClosingWithoutSendingIsReportedAsEof) {
  for (const char* profile : {"single", "per-address"}) {
    SCOPED_TRACE(profile);
    auto program = startTestProgram(profile, {kTcp4, "1"});
    const std::size_t mark = program->output().size();
    TestClient(kProgramAddress, 80).close();
    EXPECT_TRUE(printed(*program, "Error reading: EOF\n", kPatience, mark));
  }
}

TEST_F(Listening, SpeedLineShowsNoTrafficAsZero) {
  auto program = startTestProgram("single", {kTcp4, "1"});
  EXPECT_TRUE(printed(*program, "\r下载速度: 0.00 MB/s, 上传速度: 0.00 MB/s"));
}

TEST_F(Listening, SingleListenerOnATakenPortFailsAfterThreeSecondsWithoutTouchingHosts) {
  StandInServer& squatter = serve(kProgramAddress, 80, StandInServer::closeAtOnce());
  ASSERT_EQ(squatter.error(), "");
  auto program = start(testProgramPath());
  program->writeLine(kTcp4);
  program->writeLine("1");
  ASSERT_TRUE(printed(*program, std::string(std::strerror(EADDRINUSE))));
  const auto shown = std::chrono::steady_clock::now();
  std::optional<int> status = program->waitForExit();
  ASSERT_TRUE(status.has_value()) << program->output();
  EXPECT_NE(*status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 2500ms) << "the 3-second pause was cut short";
  const std::string output = program->output();
  EXPECT_EQ(output.find("Listening on"), std::string::npos) << output;
  EXPECT_EQ(output.find("test exit hook"), std::string::npos) << output;
  // The listener is bound before the install, so that the names never point
  // at a program that cannot serve them.
  EXPECT_EQ(output.find("test start hook"), std::string::npos) << output;
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

TEST_F(Listening, PerAddressListenerOnATaken443StillServes80) {
  StandInServer& squatter = serve(kProgramAddress, 443, StandInServer::closeAtOnce());
  ASSERT_EQ(squatter.error(), "");
  auto program =
      startListening(testProgramPath(), {kTcp4, "1"}, {{"VANTRELL_E2E_PROFILE", "per-address"}});
  EXPECT_TRUE(printed(*program, "Error listening on 127.0.0.19:443: "));
  EXPECT_TRUE(printed(*program, std::string(std::strerror(EADDRINUSE)) + "\n"));
  Received answer = exchange(getRequest("redirect.test", "/still"));
  EXPECT_EQ(answer.bytes,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: http://target.test/still"
            "\r\nConnection: keep-alive\r\n\r\n");
  program->sendSignal(SIGINT);
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

}  // namespace
}  // namespace e2e
