#include "core/front_door.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/console.h"
#include "tests/loopback.h"

TEST(ParseRequestHead, Table) {
  struct Case {
    const char* comment;
    std::string_view request;
    std::optional<std::size_t> method;
    std::optional<std::string_view> target;
    std::optional<std::string_view> host;
  } cases[] = {
      {"plain GET", "GET /a/b.bin HTTP/1.1\r\nHost: cdn.test\r\n\r\n", 0, "/a/b.bin", "cdn.test"},
      {"HEAD", "HEAD /x?y=1 HTTP/1.1\r\nHost: cdn.test\r\n\r\n", 0, "/x?y=1", "cdn.test"},
      {"blanks around the host", "GET / HTTP/1.1\r\nHost:   cdn.test \t\r\n", 0, "/", "cdn.test"},
      {"two spaces: empty target", "GET  HTTP/1.1\r\nHost: h\r\n", 0, "", "h"},
      {"one space: no target", "GET HTTP/1.1\r\nHost: h\r\n", 0, std::nullopt, "h"},
      {"HTTP/1.0: no target", "GET /a HTTP/1.0\r\nHost: h\r\n", 0, std::nullopt, "h"},
      {"CR LF in the target: no target",
       "GET /x\r\nSet-Cookie: a=1 HTTP/1.1\r\nHost: h\r\n", 0, std::nullopt, "h"},
      {"bare LF in the target: no target", "GET /x\nA HTTP/1.1\r\nHost: h\r\n", 0,
       std::nullopt, "h"},
      {"bare CR in the target: no target", "GET /x\rA HTTP/1.1\r\nHost: h\r\n", 0,
       std::nullopt, "h"},
      {"GET wins over an earlier HEAD", "HEAD x\r\nX: GET /a HTTP/1.1\r\nHost: h\r\n", 11, "/a",
       "h"},
      {"Host: in the request line", "GET /Host: h HTTP/1.1\r\n", 0, "/Host: h",
       "h HTTP/1.1"},
      {"no Host line", "GET / HTTP/1.1\r\nhost: h\r\n\r\n", 0, "/", std::nullopt},
      {"Host line cut off", "GET / HTTP/1.1\r\nHost: cdn.te", 0, "/", std::nullopt},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"TLS bytes", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    RequestHead head = parseRequestHead(c.request);
    EXPECT_EQ(c.method, head.methodPosition) << c.comment;
    EXPECT_EQ(c.target, head.requestTarget) << c.comment;
    EXPECT_EQ(c.host, head.host) << c.comment;
  }
}

namespace {

// Routes "moved.test" to a redirect, "up.test" to a forward whose key has no
// targets (so the forwarder reports it), everything else to an unknown host.
VariantProfile frontDoorProfile(ListenerStyle style, bool reportsUnsupportedMethod) {
  VariantProfile profile;
  profile.listenerStyle = style;
  profile.reportsUnsupportedMethod = reportsUnsupportedMethod;
  profile.route = [](std::string_view host, std::optional<std::string_view>, std::string_view,
                     const RunSettings&) {
    if (host == "moved.test") return RouteDecision::redirect("http://new.test", kMoved301Template);
    if (host == "up.test") return RouteDecision::forward("no-such-key");
    if (host == "drop.test") return RouteDecision::drop();
    return RouteDecision::unknownHost();
  };
  profile.targetsFor = [](std::string_view) { return std::optional<TargetList>(); };
  return profile;
}

struct Outcome {
  std::string response;  // What the client received before the close.
  std::string console;
};

Outcome serve(const VariantProfile& profile, std::string_view request,
              std::string_view portLabel = "") {
  ConsoleCapture capture;
  ProgramContext context{profile, {"tcp4", ""}};
  LoopbackPair pair = makeLoopbackPair();
  std::thread server([&, client = std::move(pair.far)]() mutable {
    handleClientRequest(context, std::move(client), portLabel);
  });
  if (request.empty()) {
    pair.near.shutdownWrite();
  } else {
    pair.near.writeAll(request);
  }
  Outcome outcome;
  outcome.response = readAll(pair.near);
  server.join();
  outcome.console = capture.text();
  return outcome;
}

}  // namespace

TEST(HandleClientRequest, Outcomes) {
  const VariantProfile reporting = frontDoorProfile(ListenerStyle::Single, true);
  const VariantProfile silent = frontDoorProfile(ListenerStyle::PerAddress, false);
  struct Case {
    const char* comment;
    const VariantProfile& profile;
    std::string_view portLabel;
    std::string_view request;
    std::string_view response;
    std::string_view console;
  } cases[] = {
      {"redirect", reporting, "", "GET /a/b.bin HTTP/1.1\r\nHost: moved.test\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://new.test/a/b.bin\r\n\r\n", ""},
      {"redirect with an empty target", reporting, "", "GET  HTTP/1.1\r\nHost: moved.test\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://new.test\r\n\r\n", ""},
      {"redirect without a target closes", reporting, "",
       "GET /a HTTP/1.0\r\nHost: moved.test\r\n\r\n", "", ""},
      {"a target with a header line in it gets no redirect", reporting, "",
       "GET /x\r\nSet-Cookie: injected=1 HTTP/1.1\r\nHost: moved.test\r\n\r\n", "", ""},
      {"unknown host", reporting, "", "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n", "",
       "Unknown host: other.test\n"},
      {"drop", reporting, "", "GET / HTTP/1.1\r\nHost: drop.test\r\n\r\n", "", ""},
      {"forward reaches the forwarder with its key", reporting, "",
       "GET / HTTP/1.1\r\nHost: up.test\r\n\r\n", "", "Invalid domain type\n"},
      {"unsupported method reported", reporting, "", "POST / HTTP/1.1\r\nHost: up.test\r\n\r\n",
       "", "Only GET and HEAD requests are supported\n"},
      {"unsupported method silent", silent, "80", "POST / HTTP/1.1\r\nHost: up.test\r\n\r\n", "",
       ""},
      {"missing host", silent, "80", "GET / HTTP/1.1\r\n\r\n", "",
       "Cannot find Host header in request\n"},
      {"closed before sending", reporting, "", "", "", "Error reading: EOF\n"},
      {"per-address port 80 routes", silent, "80", "GET /x HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "", "Unknown host: other.test\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = serve(c.profile, c.request, c.portLabel);
    EXPECT_EQ(c.response, outcome.response) << c.comment;
    EXPECT_EQ(c.console, outcome.console) << c.comment;
  }
}

TEST(HandleClientRequest, Port443IsNeverParsedAsHttp) {
  VariantProfile profile = frontDoorProfile(ListenerStyle::PerAddress, true);
  profile.tlsTargets = {{"", "127.0.0.19:443"}};
  // The pass-through refuses a target that is the program itself, which shows
  // the connection went there and not to the HTTP path.
  Outcome outcome = serve(profile, "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n", "443");
  EXPECT_EQ("", outcome.response);
  EXPECT_EQ(std::string::npos, outcome.console.find("Unknown host")) << outcome.console;
  EXPECT_NE(std::string::npos, outcome.console.find("127.0.0.19:443")) << outcome.console;
}
