#include "core/upstreams.h"

#include <gtest/gtest.h>

namespace {

// Two choices; names forwarded per key, one redirected, one forwarded to a
// key without targets, and a list whose later items have other ports.
VariantProfile twoChoiceProfile() {
  VariantProfile profile;
  profile.cdnMenu = CdnMenu{"1.A\n2.B\n", {{1, "a"}, {2, "b"}}, false};
  profile.redirectHosts = {"one.test", "two.test", "moved.test", "lost.test", "three.test"};
  profile.route = [](std::string_view host, std::optional<std::string_view>, std::string_view,
                     const RunSettings& settings) {
    if (host == "moved.test") return RouteDecision::redirect("http://one.test", kMoved301Template);
    if (host == "lost.test") return RouteDecision::forward("unknown key");
    if (host == "three.test") return RouteDecision::forward("list");
    return RouteDecision::forward(settings.cdnKey);
  };
  profile.targetsFor = [](std::string_view key) -> std::optional<TargetList> {
    if (key == "a") return "cdn-a.test:80";
    if (key == "b") return "cdn-b.test:8080";
    if (key == "list") return " first.test:80 , cdn-a.test:81,[2001:db8::1]:82, bad-item";
    return std::nullopt;
  };
  profile.tlsTargets = {{"a", "tls-a.test:443"}, {"b", "tls-b.test:443"}};
  return profile;
}

std::string describe(const std::vector<Upstream>& upstreams) {
  std::string text;
  for (const Upstream& upstream : upstreams) {
    text +=
        upstream.host + ":" + std::to_string(upstream.port) + (upstream.passesTls ? " tls" : "");
    for (const std::string& host : upstream.platformHosts) text += " " + host;
    text += "\n";
  }
  return text;
}

}  // namespace

TEST(Upstreams, ForwardedKeysTheirListItemsAndTheTlsTarget) {
  const VariantProfile profile = twoChoiceProfile();
  // Every item of a list goes on the first item's port; an item that cannot
  // be read ends the list, as in the forwarder.
  EXPECT_EQ(
      "cdn-a.test:80 one.test two.test three.test\n"
      "first.test:80 three.test\n"
      "2001:db8::1:80 three.test\n"
      "tls-a.test:443 tls\n",
      describe(upstreamsFor(profile, {"tcp", "a"})));

  std::vector<UpstreamChoice> choices = upstreamChoices(profile, "tcp4");
  ASSERT_EQ(2u, choices.size());
  EXPECT_EQ(1, choices[0].answer);
  EXPECT_EQ("a", choices[0].cdnKey);
  EXPECT_EQ(2, choices[1].answer);
  EXPECT_EQ("b", choices[1].cdnKey);
  EXPECT_EQ(
      "cdn-b.test:8080 one.test two.test\n"
      "first.test:80 three.test\n"
      "cdn-a.test:80 three.test\n"
      "2001:db8::1:80 three.test\n"
      "tls-b.test:443 tls\n",
      describe(choices[1].upstreams));
}

TEST(Upstreams, AProfileWithoutMenuHasOneChoiceWithoutAnswer) {
  VariantProfile profile = twoChoiceProfile();
  profile.cdnMenu.reset();
  profile.tlsTargets.clear();
  std::vector<UpstreamChoice> choices = upstreamChoices(profile, "tcp");
  ASSERT_EQ(1u, choices.size());
  EXPECT_EQ(std::nullopt, choices[0].answer);
  EXPECT_EQ("", choices[0].cdnKey);
  EXPECT_EQ("first.test:80 three.test\ncdn-a.test:80 three.test\n2001:db8::1:80 three.test\n",
            describe(choices[0].upstreams));
}
