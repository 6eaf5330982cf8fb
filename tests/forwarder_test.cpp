#include "core/forwarder.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/console.h"
#include "core/relay.h"
#include "tests/loopback.h"

namespace {

platform::IpAddress ip(const char* text) { return *platform::parseIpAddress(text); }

}  // namespace

TEST(FilterByNetworkMode, MappedAddressesCountAsIpv4) {
  const std::vector<platform::IpAddress> all = {ip("10.0.0.1"), ip("fd00::1"),
                                                ip("::ffff:10.0.0.2"), ip("::1")};
  EXPECT_EQ((std::vector{ip("10.0.0.1"), ip("::ffff:10.0.0.2")}), filterByNetworkMode(all, "tcp4"));
  EXPECT_EQ((std::vector{ip("fd00::1"), ip("::1")}), filterByNetworkMode(all, "tcp6"));
  EXPECT_EQ(all, filterByNetworkMode(all, "tcp"));
}

TEST(GetNextIP, RoundRobinPerKey) {
  const std::vector<platform::IpAddress> two = {ip("10.0.0.1"), ip("10.0.0.2")};
  EXPECT_EQ(ip("10.0.0.1"), getNextIP("rr.test", two));
  EXPECT_EQ(ip("10.0.0.2"), getNextIP("rr.test", two));
  EXPECT_EQ(ip("10.0.0.1"), getNextIP("rr.test", two));
  EXPECT_EQ(ip("10.0.0.1"), getNextIP("other.test", two));  // Keys rotate apart.
  // Position 1 is stored; a list that shrank to one starts again at its head.
  EXPECT_EQ(ip("10.0.0.9"), getNextIP("rr.test", {ip("10.0.0.9")}));
  EXPECT_EQ(std::nullopt, getNextIP("rr.test", {}));
}

TEST(RewriteConnectionClose, EveryOccurrenceCaseSensitive) {
  EXPECT_EQ("A\r\nConnection: keep-alive\r\nKeep-Alive: timeout=300, max=1000\r\nB"
            "Connection: keep-alive\r\nKeep-Alive: timeout=300, max=1000connection: close",
            rewriteConnectionClose("A\r\nConnection: close\r\nBConnection: closeconnection: close"));
  EXPECT_EQ("no header", rewriteConnectionClose("no header"));
}

namespace {

// A stand-in upstream: records the first request it gets and answers it.
struct StandInServer {
  platform::TcpListener listener;
  std::thread thread;
  std::string received;

  explicit StandInServer(const char* address, std::string answer = "OK") {
    std::string error;
    EXPECT_TRUE(listener.listen(loopbackEndpoint(address), &error)) << error;
    thread = std::thread([this, answer] {
      platform::AcceptResult accepted = listener.accept();
      received = readAll(accepted.connection);
      accepted.connection.writeAll(answer);
    });
  }
  ~StandInServer() {
    if (thread.joinable()) thread.join();
  }
  std::string port() const { return std::to_string(listener.localEndpoint()->port); }
};

struct ForwardRun {
  std::string console;
  std::string response;
};

ForwardRun forward(const VariantProfile& profile, const std::string& request,
                   const std::string& networkMode = "tcp4") {
  ConsoleCapture capture;
  ProgramContext context{profile, {networkMode, ""}};
  LoopbackPair pair = makeLoopbackPair();
  std::thread task([&] { processTCPForward(context, pair.far, request, request, "key"); });
  pair.near.shutdownWrite();  // The request was "already read"; nothing more comes.
  ForwardRun run;
  std::thread reader([&] { run.response = readAll(pair.near); });
  task.join();
  pair.far.close();  // The front door's close.
  reader.join();
  run.console = capture.text();
  return run;
}

VariantProfile profileWithTargets(std::optional<TargetList> targets) {
  VariantProfile profile;
  profile.targetsFor = [targets](std::string_view) { return targets; };
  return profile;
}

}  // namespace

TEST(ProcessTCPForward, FailuresBeforeTheDial) {
  struct Case {
    std::optional<TargetList> targets;
    std::string networkMode;
    std::string console;
  } cases[] = {
      {std::nullopt, "tcp4", "Invalid domain type\n"},
      {"cdn.test", "tcp4", "Invalid target address: address cdn.test: missing port in address\n"},
      {"10.0.0.1:80, bad", "tcp4", "Invalid target address: address bad: missing port in address\n"},
      {"[fd00::1]:80", "tcp4", "No valid IP addresses found for any target\n"},
      {"10.0.0.1:80", "tcp6", "No valid IP addresses found for any target\n"},
      {"127.0.0.19:80", "tcp4",
       "Upstream 127.0.0.19 resolves to this program's own address 127.0.0.19:80, not forwarded\n"},
  };
  for (const Case& c : cases) {
    ForwardRun run = forward(profileWithTargets(c.targets), "GET / HTTP/1.1\r\n\r\n", c.networkMode);
    EXPECT_EQ(c.console, run.console) << c.targets.value_or("none");
    EXPECT_EQ("", run.response);
  }
}

TEST(ProcessTCPForward, RelaysToTheUpstreamAndRewritesWhenAsked) {
  for (bool rewrite : {false, true}) {
    StandInServer upstream("127.0.0.1", "HTTP/1.1 200 OK\r\n\r\nbody");
    VariantProfile profile = profileWithTargets(" \t127.0.0.1:" + upstream.port() + " ");
    profile.rewriteConnectionClose = rewrite;
    const std::string request = "GET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ForwardRun run = forward(profile, request);
    EXPECT_EQ("", run.console);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbody", run.response);
    upstream.thread.join();
    EXPECT_EQ(rewrite ? rewriteConnectionClose(request) : request, upstream.received);
  }
}

TEST(ProcessTCPForward, FirstItemGivesKeyAndPortAndAFailedItemIsSkipped) {
  StandInServer upstream("127.0.0.1");
  // The empty host fails to resolve without asking any name server.
  VariantProfile profile = profileWithTargets("127.0.0.1:" + upstream.port() + ",:1,127.0.0.1:1");
  ForwardRun first = forward(profile, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0u, first.console.find("DNS resolution failed for : lookup : ")) << first.console;
  EXPECT_EQ("OK", first.response);
}

TEST(ProcessTCPForward, FailedDialClosesTheClientWithoutAnswer) {
  platform::TcpListener closed;
  std::string error;
  ASSERT_TRUE(closed.listen(loopbackEndpoint(), &error));
  std::string port = std::to_string(closed.localEndpoint()->port);
  closed.close();  // Nothing listens there any more.
  ForwardRun run = forward(profileWithTargets("127.0.0.1:" + port), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ("Dial failed: Connection refused\n", run.console);
  EXPECT_EQ("", run.response);
}

TEST(ProcessTCPForward, DisplayUrlGetsTheSecondField) {
  VariantProfile profile = profileWithTargets(std::nullopt);
  profile.displayUrl = [](std::string_view field, std::string_view, const RunSettings& settings) {
    return "http://shown" + std::string(field) + "|" + settings.networkMode;
  };
  setCurrentDownloadUrl("");
  forward(profile, "GET /a/b.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ("http://shown/a/b.bin|tcp4", currentDownloadUrl());
  forward(profile, "nospace");
  EXPECT_EQ("http://shown/a/b.bin|tcp4", currentDownloadUrl());  // No second field: unchanged.
}
