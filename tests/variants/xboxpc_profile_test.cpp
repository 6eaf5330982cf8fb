#include <gtest/gtest.h>

#include "tests/variants/route_check.h"
#include "variants/xboxpc/profile.h"

namespace {

const VariantProfile& profile() {
  static const VariantProfile p = xboxPcProfile();
  return p;
}

constexpr std::string_view k302 = "302 Keep-Alive";

TEST(XboxPcProfile, RoutesEveryNameInBothRegions) {
  const std::string cnPrimary = redirectTo(kCnAssetHost1, k302);
  const std::string glPrimary = redirectTo(kGlAssetHost1, k302);
  struct Row {
    std::string_view host;
    std::string china;   // under "xinliu_cn"
    std::string global;  // under "akamai_gl"
  } rows[] = {
      {kCnAssetHost1, forwardTo("xinliu_cn"), glPrimary},
      {kCnAssetHost2, cnPrimary, glPrimary},
      {kContentHost1, cnPrimary, glPrimary},
      {kContentHost2, cnPrimary, glPrimary},
      {kGlAssetHost1, cnPrimary, forwardTo("akamai_gl")},
      {kGlAssetHost2, cnPrimary, glPrimary},
      {kWuDeliveryHost, forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {kWuNode1, forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {kWuNode2, forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {kWuNode3, forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {kWuNode4, forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      // Never installed, a port after the name, another letter case: no name
      // matches, so the request goes to the CDN.
      {"example.org", forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {"assets1.xboxlive.cn:80", forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {"assets1.xboxlive.com:80", forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
      {"XVCF1.xboxlive.com", forwardTo("xinliu_cn"), forwardTo("akamai_gl")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.china, describeRoute(profile(), row.host, "xinliu_cn")) << row.host;
    EXPECT_EQ(row.global, describeRoute(profile(), row.host, "akamai_gl")) << row.host;
  }
}

TEST(XboxPcProfile, EveryChoiceBelongsToItsRegion) {
  struct Row {
    std::string_view key;
    bool china;
  } rows[] = {
      {"auto_cn", true},      {"auto_gl", false},     {"xinliu_cn", true},  {"qcloud_cn", true},
      {"ksyun_cn", true},     {"baidu_cn", true},     {"wangsu_cn", true},  {"akamai_gl", false},
      {"fastly_gl", false},   {"limelight_gl", false}, {"qcloud_gl", false}, {"qwilt_gl", false},
      {"edgecast_gl", false},
  };
  for (const Row& row : rows) {
    const std::string key(row.key);
    const std::string_view own = row.china ? kCnAssetHost1 : kGlAssetHost1;
    const std::string_view other = row.china ? kGlAssetHost1 : kCnAssetHost1;
    EXPECT_EQ(forwardTo(key), describeRoute(profile(), own, key));
    EXPECT_EQ(redirectTo(own, k302), describeRoute(profile(), other, key));
    EXPECT_EQ(forwardTo(key), describeRoute(profile(), kWuNode2, key));
  }
}

TEST(XboxPcProfile, RedirectAnswerKeepsTheRequestTarget) {
  const RouteDecision decision =
      routeRequest(profile(), getRequest(kGlAssetHost1, "/a/b.bin"), "qcloud_cn");
  ASSERT_EQ(RouteDecision::Kind::Redirect, decision.kind);
  EXPECT_EQ(
      "HTTP/1.1 302 Moved Permanently\r\nLocation: http://assets1.xboxlive.cn/a/b.bin\r\n"
      "Connection: Keep-Alive\r\n\r\n",
      formatRedirect(decision.responseTemplate, decision.locationBase + "/a/b.bin"));
}

TEST(XboxPcProfile, TargetsPerChoice) {
  auto item = [](std::string_view host) { return std::string(host) + ":80"; };
  struct Row {
    std::string_view key;
    std::string list;
  } rows[] = {
      {"auto_cn", item(kQcloudCnAlias) + "," + item(kKsyunAlias) + "," + item(kXinliuAlias) +
                      "," + item(kWangsuAlias) + "," + item(kBaiduAlias)},
      {"auto_gl", item(kAkamaiAlias) + "," + item(kFastlyMapHost) + "," + item(kQcloudGlAlias)},
      {"xinliu_cn", item(kXinliuAlias)},
      {"qcloud_cn", item(kQcloudCnAlias)},
      {"ksyun_cn", item(kKsyunAlias)},
      {"baidu_cn", item(kBaiduAlias)},
      {"wangsu_cn", item(kWangsuAlias)},
      {"akamai_gl", item(kAkamaiAlias)},
      {"fastly_gl", item(kFastlyMapHost)},
      {"limelight_gl", item(kLimelightHost)},
      {"qcloud_gl", item(kQcloudGlAlias)},
      {"qwilt_gl", item(kQwiltHost)},
      {"edgecast_gl", item(kEdgecastHost)},
      // Any other key falls back to Microsoft's own delivery alias.
      {"", item(kMsCnDeliveryAlias)},
      {"auto", item(kMsCnDeliveryAlias)},
      {"AKAMAI_GL", item(kMsCnDeliveryAlias)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::optional<TargetList>(row.list), profile().targetsFor(row.key)) << row.key;
  }
  // The rotation key of each mix is the host of its first item.
  EXPECT_EQ(std::string(kQcloudCnAlias), targetHosts(*profile().targetsFor("auto_cn")).front());
  EXPECT_EQ(std::string(kAkamaiAlias), targetHosts(*profile().targetsFor("auto_gl")).front());
}

TEST(XboxPcProfile, ShowsDeliveryDownloadsUnderTheDeliveryHost) {
  const RunSettings china{"tcp6", "auto_cn"};
  const RunSettings global{"tcp6", "fastly_gl"};
  const std::string path = "/filestreamingservice/files/0a1b/pieces";
  const std::string delivery = getRequest(kWuNode3, path);
  for (const RunSettings& settings : {china, global}) {
    EXPECT_EQ("http://tlu.dl.delivery.mp.microsoft.com" + path,
              profile().displayUrl(path, delivery, settings));
  }
  // The test covers the whole text, so a delivery-domain name in any header
  // counts; letter case does.
  const std::string referred =
      "GET /x.bin HTTP/1.1\r\nHost: example.org\r\nReferer: http://7.tlu.dl.delivery.mp."
      "microsoft.com/\r\n\r\n";
  EXPECT_EQ("http://tlu.dl.delivery.mp.microsoft.com/x.bin",
            profile().displayUrl("/x.bin", referred, china));
  const std::string upperCase = getRequest("2.TLU.DL.DELIVERY.MP.MICROSOFT.COM", "/x.bin");
  EXPECT_EQ("http://assets1.xboxlive.cn/x.bin", profile().displayUrl("/x.bin", upperCase, china));
}

TEST(XboxPcProfile, ShowsOtherDownloadsUnderTheRegionsPrimaryHost) {
  const std::string request = getRequest(kCnAssetHost2, "/Z/game.msixvc");
  EXPECT_EQ("http://assets1.xboxlive.cn/Z/game.msixvc",
            profile().displayUrl("/Z/game.msixvc", request, RunSettings{"tcp4", "baidu_cn"}));
  EXPECT_EQ("http://assets1.xboxlive.com/Z/game.msixvc",
            profile().displayUrl("/Z/game.msixvc", request, RunSettings{"tcp4", "qwilt_gl"}));
}

TEST(XboxPcProfile, MenuAndSwitches) {
  const VariantProfile& p = profile();
  EXPECT_EQ("XBOXPC", p.variantTag);
  EXPECT_EQ("该程序用于重定向XBOX PC下载CDN至IPV6/IPV4服务器", p.introLine);
  ASSERT_TRUE(p.cdnMenu);
  EXPECT_EQ(
      "======自动====== \n\n1.国内(自动)\n2.国际(自动)\n\n======国内======\n\n3.新流云(推荐)\n4."
      "腾讯云(无IPV6)\n5.金山云(无IPV6)\n6.百度云(无IPV6)\n7.网宿\n\n======国际======\n\n8.Akamai\n9."
      "Fastly\n10.Limelight(无IPV6)\n11.腾讯云国际(无IPV6)\n12.Qwilt\n13.Edgecast\n\n请输入对应序号选"
      "择一个CDN:",
      p.cdnMenu->menuText);
  const std::vector<std::string> keys = {
      "auto_cn",   "auto_gl",   "xinliu_cn",    "qcloud_cn", "ksyun_cn", "baidu_cn",   "wangsu_cn",
      "akamai_gl", "fastly_gl", "limelight_gl", "qcloud_gl", "qwilt_gl", "edgecast_gl"};
  ASSERT_EQ(keys.size(), p.cdnMenu->options.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i) + 1, p.cdnMenu->options[i].answer);
    EXPECT_EQ(keys[i], p.cdnMenu->options[i].key);
  }
  EXPECT_TRUE(p.cdnMenu->waitsForEnterOnInvalid);
  // Four keys, not five: "qcloud_gl" passes with IPv6 despite its menu line.
  EXPECT_EQ(names({"qcloud_cn", "ksyun_cn", "baidu_cn", "limelight_gl"}), p.ipv6ExcludedKeys);

  EXPECT_EQ(names({kCnAssetHost1, kCnAssetHost2, kContentHost1, kContentHost2, kGlAssetHost1,
                   kGlAssetHost2, kWuDeliveryHost, kWuNode1, kWuNode2, kWuNode3, kWuNode4}),
            p.redirectHosts);
  EXPECT_EQ(names({kLimelightHost}), p.blackholeHosts);
  EXPECT_TRUE(p.blackholeOnlyIpv6);
  EXPECT_EQ(names({kWangsuAlias, kMsGlDeliveryAlias, kWangsuAlias, kQcloudCnAlias, kKsyunAlias,
                   kBaiduAlias, kXinliuAlias, kAkamaiAlias, kFastlyMapHost, kLimelightHost,
                   kQcloudGlAlias, kQwiltHost, kEdgecastHost, kMsCnDeliveryAlias}),
            p.cleanupHosts);

  EXPECT_EQ(ListenerStyle::Single, p.listenerStyle);
  EXPECT_EQ(names({"127.0.0.19:80"}), p.listenAddresses);
  EXPECT_TRUE(p.reportsUnsupportedMethod);
  EXPECT_TRUE(p.rewriteConnectionClose);
  EXPECT_FALSE(p.printReadErrors);
  EXPECT_TRUE(p.tlsTargets.empty());
  EXPECT_TRUE(p.displayUrl);
  EXPECT_TRUE(p.startHook);
  EXPECT_TRUE(p.exitHook);
}

}  // namespace
