// A program of the family with a made-up platform, so that the end-to-end
// tests can drive every path of the core without the real profiles' host
// names. VANTRELL_E2E_PROFILE picks the listener style: "single" (default)
// or "per-address" (which also listens on 443 and rewrites
// "Connection: close").

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/driver.h"
#include "core/profile.h"

namespace {

RouteDecision routeTestRequest(std::string_view host, std::optional<std::string_view>,
                               std::string_view, const RunSettings&) {
  if (host == "redirect.test")
    return RouteDecision::redirect("http://target.test", kMoved301KeepAliveTemplate);
  if (host == "forward.test") return RouteDecision::forward("one");
  if (host == "three.test") return RouteDecision::forward("three");
  if (host == "malformed.test") return RouteDecision::forward("malformed");
  if (host == "nokey.test") return RouteDecision::forward("no such key");
  if (host == "rewrite.test")
    return RouteDecision::forward(
        "one", std::string("GET /rewritten HTTP/1.1\r\nHost: rewritten.test\r\n\r\n"));
  if (host == "drop.test") return RouteDecision::drop();
  return RouteDecision::unknownHost();
}

std::optional<TargetList> testTargets(std::string_view key) {
  if (key == "one") return "cdn-a.test:80";
  // The blanks around items are on purpose; the ports of the later items
  // differ from the first one's, which alone is dialled.
  if (key == "three") return "bad-first.test:80, cdn-a.test:81 ,cdn-b.test:82";
  if (key == "malformed") return "cdn-a.test:80,no-port-here";
  return std::nullopt;
}

VariantProfile singleProfile() {
  VariantProfile profile;
  profile.variantTag = "E2E";
  profile.introLine = "end-to-end test program";
  profile.cdnMenu = CdnMenu{
      "CDN \n1.alpha\n2.beta(无IPV6)\n\n请输入数字选择一个CDN:", {{1, "alpha"}, {2, "beta"}}, true};
  profile.ipv6ExcludedKeys = {"beta"};
  profile.redirectHosts = {"redirect.test", "forward.test", "three.test"};
  profile.blackholeHosts = {"blackhole.test"};
  profile.blackholeOnlyIpv6 = true;
  profile.cleanupHosts = {"cleanup.test"};
  profile.listenerStyle = ListenerStyle::Single;
  profile.listenAddresses = {"127.0.0.19:80"};
  profile.reportsUnsupportedMethod = true;
  profile.route = routeTestRequest;
  profile.targetsFor = testTargets;
  profile.displayUrl = [](std::string_view field, std::string_view, const RunSettings&) {
    return "http://shown" + std::string(field);
  };
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  profile.startHook = [] { printLine("test start hook"); };
  profile.exitHook = [] { printLine("test exit hook"); };
  return profile;
}

VariantProfile perAddressProfile() {
  VariantProfile profile = singleProfile();
  profile.cdnMenu->waitsForEnterOnInvalid = false;
  profile.listenerStyle = ListenerStyle::PerAddress;
  profile.listenAddresses = {"127.0.0.19:80", "127.0.0.19:443"};
  profile.reportsUnsupportedMethod = false;
  profile.displayUrl = nullptr;
  profile.rewriteConnectionClose = true;
  profile.tlsTargets = {{"alpha", "tls.test:443"}, {"beta", "tls.test:443"}};
  profile.startHook = nullptr;
  profile.exitHook = nullptr;
  return profile;
}

}  // namespace

int main(int argc, char** argv) {
  const char* choice = std::getenv("VANTRELL_E2E_PROFILE");
  static const VariantProfile profile =
      choice != nullptr && std::string_view(choice) == "per-address" ? perAddressProfile()
                                                                     : singleProfile();
  runProgram(profile, {"e2e_test_program", "0.0.0.0", "E2E"}, argc, argv);
}
