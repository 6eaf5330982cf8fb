#include <gtest/gtest.h>

#include "tests/variants/route_check.h"
#include "variants/ubisoft/profile.h"

namespace {

const VariantProfile& profile() {
  static const VariantProfile p = ubisoftConnectProfile();
  return p;
}

TEST(UbisoftConnectProfile, RoutesEveryNameInBothRegions) {
  const std::string toChina = redirectTo(kUbiChinaHost, "301 keep-alive");
  struct Row {
    std::string_view host;
    std::string china, global;
  } rows[] = {
      {kUbiPrimaryHost, toChina, forwardTo("Global")},
      {kUbiWorldwideHost, toChina, forwardTo("Global")},
      {kUbiChinaHost, forwardTo("CN"), forwardTo("Global")},
      // Taken over for port 443 only.
      {kUbiClientCdnHost, "unknown", "unknown"},
      {"uplaypc-s-ubisoft.cdn.ubi.com:80", "unknown", "unknown"},
      {"UPLAYPC-S-UBISOFT.cdn.ubi.com", "unknown", "unknown"},
      {"example.org", "unknown", "unknown"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.china, describeRoute(profile(), row.host, "CN")) << row.host;
    EXPECT_EQ(row.global, describeRoute(profile(), row.host, "Global")) << row.host;
  }
}

TEST(UbisoftConnectProfile, HeadIsRoutedLikeGetAndTheQueryStaysInTheLocation) {
  const std::string head = "HEAD /dl/a.bin?sig=1&t=2 HTTP/1.1\r\nHost: " +
                           std::string(kUbiWorldwideHost) + "\r\n\r\n";
  const RouteDecision decision = routeRequest(profile(), head, "CN");
  ASSERT_EQ(RouteDecision::Kind::Redirect, decision.kind);
  EXPECT_EQ(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: "
      "http://uplaypc-s-ubisoft.cdn.ubionline.com.cn/dl/a.bin?sig=1&t=2\r\n"
      "Connection: keep-alive\r\n\r\n",
      formatRedirect(decision.responseTemplate,
                     decision.locationBase + std::string(*parseRequestHead(head).requestTarget)));
}

TEST(UbisoftConnectProfile, Targets) {
  EXPECT_EQ(std::optional<TargetList>(std::string(kUbiChinaEdgeAlias) + ":80"),
            profile().targetsFor("CN"));
  EXPECT_EQ(std::optional<TargetList>(std::string(kAkamaiEdgeHost) + ":80"),
            profile().targetsFor("Global"));
  const std::string tls = std::string(kUbiClientEdgeAlias) + ":443";
  const std::vector<std::pair<std::string, std::string>> expected = {{"CN", tls},
                                                                     {"Global", tls}};
  EXPECT_EQ(expected, profile().tlsTargets);
}

TEST(UbisoftConnectProfile, MenuAndSwitches) {
  const VariantProfile& p = profile();
  EXPECT_EQ("UbiConnect(Uplay)", p.variantTag);
  EXPECT_EQ("该程序用于重定向UbiConnect(Uplay)下载CDN至IPV6/IPV4服务器", p.introLine);
  ASSERT_TRUE(p.cdnMenu);
  EXPECT_EQ(
      "选择CDN地区 \n1.重定向到国内(推荐,适合绝大多数游戏)\n2.自动(避免个别新游戏无国内CDN缓存)\n\n请"
      "输入数字选择一个CDN地区:",
      p.cdnMenu->menuText);
  ASSERT_EQ(2u, p.cdnMenu->options.size());
  EXPECT_EQ(1, p.cdnMenu->options[0].answer);
  EXPECT_EQ("CN", p.cdnMenu->options[0].key);
  EXPECT_EQ(2, p.cdnMenu->options[1].answer);
  EXPECT_EQ("Global", p.cdnMenu->options[1].key);
  EXPECT_FALSE(p.cdnMenu->waitsForEnterOnInvalid);
  EXPECT_TRUE(p.ipv6ExcludedKeys.empty());
  EXPECT_EQ(names({kUbiPrimaryHost, kUbiWorldwideHost, kUbiChinaHost, kUbiClientCdnHost}),
            p.redirectHosts);
  EXPECT_TRUE(p.blackholeHosts.empty());
  EXPECT_EQ(names({kUbiChinaEdgeAlias, kAkamaiEdgeHost, kUbiClientEdgeAlias}), p.cleanupHosts);
  EXPECT_EQ(ListenerStyle::PerAddress, p.listenerStyle);
  EXPECT_EQ(names({"127.0.0.19:80", "127.0.0.19:443"}), p.listenAddresses);
  EXPECT_FALSE(p.reportsUnsupportedMethod);
  EXPECT_FALSE(p.rewriteConnectionClose);
  EXPECT_TRUE(p.printReadErrors);
  EXPECT_FALSE(p.displayUrl);
  EXPECT_FALSE(p.startHook);
  EXPECT_FALSE(p.exitHook);
}

}  // namespace
