#include <gtest/gtest.h>

#include "tests/variants/route_check.h"
#include "variants/steam/profile.h"

namespace {

const VariantProfile& profile() {
  static const VariantProfile p = steamProfile();
  return p;
}

TEST(SteamProfile, RoutesEachNameItsOwnWay) {
  const std::string toXinliu = redirectTo(kSteamXinliuHost, "301 keep-alive");
  const std::string toAli = redirectTo(kSteamAliHost, "301 keep-alive");
  const auto own = [](std::string_view host) { return forwardTo("baishan_" + std::string(host)); };
  const std::pair<std::string_view, std::string> rows[] = {
      {kSteamCnContentHost1, toXinliu},
      {kSteamContentServerAlias, toXinliu},
      {kSteamXinliuHost, forwardTo("xinliu")},
      {kSteamDownloadHost1, own(kSteamDownloadHost1)},
      {kSteamDownloadHost2, toXinliu},
      {kSteamDownloadHost3, toXinliu},
      {kSteamCnContentHost2, toXinliu},
      {kSteamCnContentHost3, toAli},
      {kSteamAliHost, forwardTo("ali")},
      {kSteamDownloadHost4, toXinliu},
      {kSteamDownloadHost5, own(kSteamDownloadHost5)},
      {kSteamDownloadHost6, own(kSteamDownloadHost6)},
      {kSteamDownloadHost7, own(kSteamDownloadHost7)},
      {kSteamDownloadHost8, own(kSteamDownloadHost8)},
      {"xz.pphimalayanrt.com:80", "unknown"},
      {"XZ.pphimalayanrt.com", "unknown"},
      {"xz.pphimalayanrt.com.", "unknown"},
      {"store.steampowered.com", "unknown"},
  };
  for (const auto& [host, expected] : rows) {
    EXPECT_EQ(expected, describeRoute(profile(), host, "")) << host;
  }
  // Without a CDN question the key is never read.
  EXPECT_EQ(forwardTo("ali"), describeRoute(profile(), kSteamAliHost, "xinliu"));
}

TEST(SteamProfile, RedirectAnswerBytes) {
  const std::string request = getRequest(kSteamCnContentHost1, "/depot/731/chunk/0f3a");
  const RouteDecision decision = routeRequest(profile(), request, "");
  ASSERT_EQ(RouteDecision::Kind::Redirect, decision.kind);
  EXPECT_EQ(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: http://xz.pphimalayanrt.com/depot/731/chunk/"
      "0f3a\r\nConnection: keep-alive\r\n\r\n",
      formatRedirect(decision.responseTemplate, decision.locationBase + "/depot/731/chunk/0f3a"));
}

TEST(SteamProfile, EveryForwardHasItsUpstream) {
  const std::pair<std::string, std::string_view> rows[] = {
      {"ali", kSteamUpstream1},
      {"xinliu", kSteamUpstream2},
      {"baishan_" + std::string(kSteamDownloadHost1), kSteamUpstream3},
      {"baishan_" + std::string(kSteamDownloadHost5), kSteamUpstream4},
      {"baishan_" + std::string(kSteamDownloadHost6), kSteamUpstream5},
      {"baishan_" + std::string(kSteamDownloadHost7), kSteamUpstream6},
      {"baishan_" + std::string(kSteamDownloadHost8), kSteamUpstream7},
  };
  for (const auto& [key, upstream] : rows) {
    EXPECT_EQ(std::optional<TargetList>(std::string(upstream) + ":80"), profile().targetsFor(key))
        << key;
  }
  // A redirected host has no upstream of its own.
  const std::string unknownKeys[] = {"", "baishan_", "Ali",
                                     "baishan_" + std::string(kSteamDownloadHost2)};
  for (const std::string& key : unknownKeys) {
    EXPECT_EQ(std::nullopt, profile().targetsFor(key)) << key;
  }
}

TEST(SteamProfile, Switches) {
  const VariantProfile& p = profile();
  EXPECT_EQ("Steam", p.variantTag);
  EXPECT_EQ("该程序用于重定向Steam下载CDN至IPV6/IPV4服务器", p.introLine);
  EXPECT_FALSE(p.cdnMenu);
  EXPECT_TRUE(p.ipv6ExcludedKeys.empty());
  EXPECT_EQ(names({kSteamCnContentHost1, kSteamContentServerAlias, kSteamXinliuHost,
                   kSteamDownloadHost1, kSteamDownloadHost2, kSteamDownloadHost3,
                   kSteamCnContentHost2, kSteamCnContentHost3, kSteamAliHost, kSteamDownloadHost4,
                   kSteamDownloadHost5, kSteamDownloadHost6, kSteamDownloadHost7,
                   kSteamDownloadHost8}),
            p.redirectHosts);
  EXPECT_TRUE(p.blackholeHosts.empty());
  EXPECT_EQ(names({kSteamUpstream1, kSteamUpstream2, kSteamUpstream3, kSteamUpstream4,
                   kSteamUpstream5, kSteamUpstream6, kSteamUpstream7}),
            p.cleanupHosts);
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
