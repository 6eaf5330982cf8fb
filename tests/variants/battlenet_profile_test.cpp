#include <gtest/gtest.h>

#include "tests/variants/route_check.h"
#include "variants/battlenet/profile.h"

namespace {

const VariantProfile& profile() {
  static const VariantProfile p = battleNetProfile();
  return p;
}

TEST(BattleNetProfile, SortsEveryNameIntoItsGroup) {
  const std::string rewritten = "forward Global rewritten";
  const std::pair<std::string_view, std::string> rows[] = {
      {kBnKoreaCdnHost, rewritten},
      {kBnAkamaiHost, rewritten},
      {kBnAkamaiKrHost, forwardTo("Global")},
      {kBnLevel3Host, rewritten},
      {kBnCdnKrHost, rewritten},
      {kBnCdnUsHost, rewritten},
      {kBnCdnEuHost, rewritten},
      {kBnLevel3SslHost, rewritten},
      {kBnChinaHost1, forwardTo("China")},
      {kBnChinaHost2, forwardTo("China")},
      {kBnChinaHost3, forwardTo("China")},
      {kBnChinaHost4, forwardTo("China")},
      {kBnChinaHost5, forwardTo("China")},
      {kBnChinaHost6, forwardTo("China")},
      {kBnChinaHost7, forwardTo("China")},
      {kBnChinaHost8, forwardTo("China")},
      {kBnChinaHost9, forwardTo("China")},
      {"us.cdn.blizzard.com:80", "unknown"},
      {"US.cdn.blizzard.com", "unknown"},
      {"example.org", "unknown"},
  };
  for (const auto& [host, expected] : rows) {
    EXPECT_EQ(expected, describeRoute(profile(), host, "")) << host;
  }
}

TEST(BattleNetProfile, RewritesTheFirstHostLineOnly) {
  struct Row {
    const char* what;
    std::string request;
    std::string upstream;
  } rows[] = {
      {"plain",
       "GET /tpr/wow/data/ab/cd HTTP/1.1\r\nHost: us.cdn.blizzard.com\r\nUser-Agent: x\r\n\r\n",
       "GET /tpr/wow/data/ab/cd HTTP/1.1\r\nHost: blzddistkr1-a.akamaihd.net\r\nUser-Agent: "
       "x\r\n\r\n"},
      // X-Forwarded-Host holds the search text too and stays as it is.
      {"second occurrence",
       "GET /a HTTP/1.1\r\nHost: level3.blizzard.com\r\nX-Forwarded-Host: "
       "level3.blizzard.com\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: blzddistkr1-a.akamaihd.net\r\nX-Forwarded-Host: "
       "level3.blizzard.com\r\n\r\n"},
      {"blanks after the name stay",
       "GET /a HTTP/1.1\r\nHost: eu.cdn.blizzard.com  \r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: blzddistkr1-a.akamaihd.net  \r\n\r\n"},
      {"extra blanks before the name: unchanged",
       "GET /a HTTP/1.1\r\nHost:   kr.cdn.blizzard.com\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost:   kr.cdn.blizzard.com\r\n\r\n"},
  };
  for (const Row& row : rows) {
    const RouteDecision decision = routeRequest(profile(), row.request, "");
    ASSERT_EQ(RouteDecision::Kind::Forward, decision.kind) << row.what;
    EXPECT_EQ("Global", decision.targetKey) << row.what;
    EXPECT_EQ(row.upstream, decision.upstreamRequest.value_or("<none>")) << row.what;
  }
  // The text grows or shrinks by the difference of the two names.
  const std::string request = getRequest(kBnLevel3SslHost);
  const RouteDecision decision = routeRequest(profile(), request, "");
  EXPECT_EQ(request.size() + kBnAkamaiKrHost.size() - kBnLevel3SslHost.size(),
            decision.upstreamRequest->size());
}

TEST(BattleNetProfile, RoutesByHostWithoutHttpVersion) {
  const std::string request = "GET /tpr/ow/config/aa/bb\r\nHost: " + std::string(kBnChinaHost5) +
                              "\r\n\r\n";
  ASSERT_FALSE(parseRequestHead(request).requestTarget);
  const RouteDecision decision = routeRequest(profile(), request, "");
  EXPECT_EQ(forwardTo("China"), describe(decision));
}

TEST(BattleNetProfile, Targets) {
  EXPECT_EQ(std::optional<TargetList>(std::string(kBnChinaCdnAlias) + ":80"),
            profile().targetsFor("China"));
  for (std::string_view key : {"Global", "", "china"}) {
    EXPECT_EQ(std::optional<TargetList>("steamusercontent-a.akamaihd.net:80"),
              profile().targetsFor(key))
        << key;
  }
}

TEST(BattleNetProfile, Switches) {
  const VariantProfile& p = profile();
  EXPECT_EQ("Battle.net", p.variantTag);
  EXPECT_EQ("该程序用于重定向Battle.net战网下载CDN至IPV6/IPV4服务器", p.introLine);
  EXPECT_FALSE(p.cdnMenu);
  EXPECT_TRUE(p.ipv6ExcludedKeys.empty());
  EXPECT_EQ(names({kBnKoreaCdnHost, kBnAkamaiHost, kBnAkamaiKrHost, kBnLevel3Host, kBnCdnKrHost,
                   kBnCdnUsHost, kBnCdnEuHost, kBnLevel3SslHost, kBnChinaHost1, kBnChinaHost2,
                   kBnChinaHost3, kBnChinaHost4, kBnChinaHost5, kBnChinaHost6, kBnChinaHost7,
                   kBnChinaHost8, kBnChinaHost9}),
            p.redirectHosts);
  EXPECT_TRUE(p.blackholeHosts.empty());
  EXPECT_EQ(names({kBnChinaCdnAlias, kSteamContentEdgeAlias}), p.cleanupHosts);
  EXPECT_EQ(ListenerStyle::Single, p.listenerStyle);
  EXPECT_EQ(names({"127.0.0.19:80"}), p.listenAddresses);
  EXPECT_TRUE(p.reportsUnsupportedMethod);
  EXPECT_FALSE(p.rewriteConnectionClose);
  EXPECT_TRUE(p.printReadErrors);
  EXPECT_FALSE(p.displayUrl);
  EXPECT_TRUE(p.tlsTargets.empty());
  EXPECT_FALSE(p.startHook);
  EXPECT_FALSE(p.exitHook);
}

}  // namespace
