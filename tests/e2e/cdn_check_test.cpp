// The CDN checks against a stand-in set of upstreams, one per CDN choice of
// the test program's "check" profile: good (IPv4 and IPv6), missing (the DNS
// does not know it), silent (connection attempts are dropped) and v4only.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/program_fixture.h"
#include "tests/e2e/stand_in_dns.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kHeadAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

class CdnCheck : public ProgramWithDnsTest {
 protected:
  void SetUp() override {
    ProgramWithDnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The platform's own name, the baseline.
    dns().setAddresses("game.test", {"127.0.0.79"});
    serve("127.0.0.79", 80, StandInServer::respond(kHeadAnswer));
  }

  void standInSet() {
    dns().setAddresses("good.cdn.test", {"127.0.0.76", "fd00::51"});
    serve("127.0.0.76", 80, StandInServer::respond(kHeadAnswer));
    serve("fd00::51", 80, StandInServer::respond(kHeadAnswer));
    dns().setAddresses("silent.cdn.test", {"127.0.0.77", "fd00::53"});
    silent_.push_back(std::make_unique<SilentListener>("127.0.0.77", 80));
    silent_.push_back(std::make_unique<SilentListener>("fd00::53", 80));
    dns().setAlias("v4only.cdn.test", "edge.v4only.test");
    dns().setAddresses("edge.v4only.test", {"127.0.0.78"});
    serve("127.0.0.78", 80, StandInServer::respond(kNotFound));
    for (const auto& silent : silent_) ASSERT_TRUE(silent->ok());
  }

  std::unique_ptr<ProgramProcess> startCheckProgram(const std::vector<std::string>& arguments) {
    auto program = std::make_unique<ProgramProcess>(
        testProgramPath(), ProgramProcess::Environment{{"VANTRELL_E2E_PROFILE", "check"}},
        arguments);
    EXPECT_EQ(program->startError(), "");
    program->closeInput();
    return program;
  }

  std::vector<std::unique_ptr<SilentListener>> silent_;
};

// Times differ from run to run, and the look-up error is the resolver's text.
std::string withoutTimesAndLookupErrors(const std::string& json) {
  static const std::regex time("(\"(ipv4|ipv6|ms)\": )[0-9]+\\.[0-9]");
  static const std::regex lookupError("\"error\": \"[^\"]*\"");
  return std::regex_replace(std::regex_replace(json, time, "$1T"), lookupError, "\"error\": \"E\"");
}

TEST_F(CdnCheck, JsonNamesEveryUpstreamWithItsState) {
  standInSet();
  const std::string hostsBefore(kPlainHosts);
  auto check = startCheckProgram({"--check", "--json"});
  EXPECT_TRUE(exitsWith(*check, 0, 15s));
  const std::string json = check->output();
  static const std::regex recommendedIpv4("(\"recommended\": \\{\"ipv4\": )[14],");
  EXPECT_EQ(
      std::regex_replace(withoutTimesAndLookupErrors(json), recommendedIpv4, "$1R,"),
      "{\"program\": \"e2e_test_program\", \"version\": \"0.0.0.0\",\n"
      " \"choices\": [\n"
      "  {\"answer\": 1, \"key\": \"good\", \"upstreams\": [\n"
      "    {\"host\": \"good.cdn.test\", \"ipv4\": [\"127.0.0.76\"], \"ipv6\": [\"fd00::51\"], "
      "\"error\": null, \"connect_ms\": {\"ipv4\": T, \"ipv6\": T}, \"port\": 80, "
      "\"http\": {\"host\": \"game.test\", \"status\": 200, \"ms\": T}, \"tls\": false}],\n"
      "   \"ok\": {\"ipv4\": true, \"ipv6\": true}},\n"
      "  {\"answer\": 2, \"key\": \"missing\", \"upstreams\": [\n"
      "    {\"host\": \"missing.cdn.test\", \"ipv4\": [], \"ipv6\": [], "
      "\"error\": \"E\", \"connect_ms\": {\"ipv4\": null, \"ipv6\": null}, \"port\": 80, "
      "\"http\": {\"host\": \"game.test\", \"status\": null, \"ms\": null}, \"tls\": false}],\n"
      "   \"ok\": {\"ipv4\": false, \"ipv6\": false}},\n"
      "  {\"answer\": 3, \"key\": \"silent\", \"upstreams\": [\n"
      "    {\"host\": \"silent.cdn.test\", \"ipv4\": [\"127.0.0.77\"], \"ipv6\": [\"fd00::53\"], "
      "\"error\": null, \"connect_ms\": {\"ipv4\": null, \"ipv6\": null}, \"port\": 80, "
      "\"http\": {\"host\": \"game.test\", \"status\": null, \"ms\": null}, \"tls\": false}],\n"
      "   \"ok\": {\"ipv4\": false, \"ipv6\": false}},\n"
      "  {\"answer\": 4, \"key\": \"v4only\", \"upstreams\": [\n"
      "    {\"host\": \"v4only.cdn.test\", \"ipv4\": [\"127.0.0.78\"], \"ipv6\": [], "
      "\"error\": null, \"connect_ms\": {\"ipv4\": T, \"ipv6\": null}, \"port\": 80, "
      "\"http\": {\"host\": \"game.test\", \"status\": 404, \"ms\": T}, \"tls\": false}],\n"
      "   \"ok\": {\"ipv4\": true, \"ipv6\": false}}],\n"
      " \"platform\": [\n"
      "  {\"host\": \"game.test\", \"ipv4\": [\"127.0.0.79\"], \"ipv6\": [], \"error\": null, "
      "\"connect_ms\": {\"ipv4\": T, \"ipv6\": null}}],\n"
      // Good and v4only both work over IPv4; which connected faster is chance.
      " \"recommended\": {\"ipv4\": R, \"ipv6\": 1}}\n");
  EXPECT_NE(json.find("missing.cdn.test"), json.rfind("\"error\": \""))
      << "the error names the host";
  EXPECT_EQ(hosts().read(), hostsBefore);
}

// The table works beside a running program of the family: it listens on
// nothing and leaves the hosts file alone.
TEST_F(CdnCheck, TableEndsWithOneRecommendationPerFamily) {
  standInSet();
  auto running = startTestProgram("single", {kTcp4, "1"});
  const std::string hostsBefore = hosts().read();
  auto check = startCheckProgram({"--check"});
  EXPECT_TRUE(exitsWith(*check, 0, 15s));
  const std::string table = check->output();
  EXPECT_EQ(table.rfind("CDN检查 CDN check: e2e_test_program 0.0.0.0 (E2E)\n\n", 0), 0u) << table;
  for (std::string_view row :
       {"1 good", "2 missing", "3 silent", "4 v4only", "平台 platform  game.test:80", "200 ",
        "404 ", "失败 failed: ", "Host: game.test"})
    EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
  // Good and v4only both work over IPv4; which connected faster is chance.
  EXPECT_TRUE(
      table.ends_with("\n推荐 recommended IPv4: 1 (good)\n推荐 recommended IPv6: 1 (good)\n") ||
      table.ends_with("\n推荐 recommended IPv4: 4 (v4only)\n推荐 recommended IPv6: 1 (good)\n"))
      << table;
  EXPECT_EQ(hosts().read(), hostsBefore);
  EXPECT_TRUE(running->running());
}

// Every address silent: the check still ends in time, and with status 1.
TEST_F(CdnCheck, NothingWorkingEndsWithStatusOne) {
  for (const char* name :
       {"good.cdn.test", "missing.cdn.test", "silent.cdn.test", "v4only.cdn.test"})
    dns().setAddresses(name, {"127.0.0.77", "fd00::53"});
  silent_.push_back(std::make_unique<SilentListener>("127.0.0.77", 80));
  silent_.push_back(std::make_unique<SilentListener>("fd00::53", 80));
  for (const auto& silent : silent_) ASSERT_TRUE(silent->ok());
  auto check = startCheckProgram({"--check", "--json"});
  EXPECT_TRUE(exitsWith(*check, 1, 15s));
  EXPECT_TRUE(check->output().ends_with("\"recommended\": {\"ipv4\": null, \"ipv6\": null}}\n"))
      << check->output();
}

// The start-up lines come after listening, each on a line of its own.
TEST_F(CdnCheck, StartUpLinesNameTheUpstreamAndTheFamily) {
  standInSet();
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--protocol", "1", "--cdn", "4"},
       "上游 v4only.cdn.test 没有IPv6地址, 其下载将改用平台默认CDN (v4only.cdn.test has no IPv6 "
       "address: its downloads will use the platform's own CDN)\n"},
      {{"--protocol", "2", "--cdn", "2"},
       "上游 missing.cdn.test 没有IPv4地址, 其下载将改用平台默认CDN (missing.cdn.test has no "
       "IPv4 address: its downloads will use the platform's own CDN)\n"},
      {{"--protocol", "3", "--cdn", "2"},
       "上游 missing.cdn.test 没有IP地址, 其下载将改用平台默认CDN (missing.cdn.test has no IP "
       "address: its downloads will use the platform's own CDN)\n"},
      // Its one IPv6 address drops the connection attempt.
      {{"--protocol", "1", "--cdn", "3"},
       "IPv6在本网络上似乎不可用, 建议改用协议 2 (IPV4) 或 3 (混合) (IPv6 does not seem to work on "
       "this network: try protocol 2 or 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1] + " " + c.arguments[3]);
    useHosts(kPlainHosts);
    auto program = startCheckProgram(c.arguments);
    ASSERT_TRUE(printed(*program, "Listening on 127.0.0.19:80\n"));
    ASSERT_TRUE(printed(*program, c.line));
    const std::string output = program->output();
    const std::size_t at = output.find(c.line);
    EXPECT_GT(at, output.find("Listening on 127.0.0.19:80\n"));
    EXPECT_EQ(output[at - 1], '\n') << output;
    program->sendSignal(SIGINT);
    EXPECT_TRUE(exitsWith(*program, 0));
  }
}

}  // namespace
}  // namespace e2e
