#include <gtest/gtest.h>

#include "tests/variants/route_check.h"
#include "variants/riot/profile.h"

namespace {

const VariantProfile& profile() {
  static const VariantProfile p = riotProfile();
  return p;
}

TEST(RiotProfile, ForwardsEveryHostToTheChosenCdn) {
  std::vector<std::string> hosts = profile().redirectHosts;
  hosts.insert(hosts.end(), {"example.org", "lol.dyn.riotcdn.net:80", "LOL.dyn.riotcdn.net"});
  for (const std::string& host : hosts) {
    for (const std::string& key : optionKeys(profile())) {
      const RouteDecision decision = routeRequest(profile(), getRequest(host), key);
      EXPECT_EQ(forwardTo(key), describe(decision)) << host;
    }
  }
}

TEST(RiotProfile, Targets) {
  EXPECT_EQ(std::optional<TargetList>("riotgamespatcher-a.akamaihd.net.edgesuite.net:80"),
            profile().targetsFor("Akamai"));
  EXPECT_EQ(std::optional<TargetList>("cf.dyn.riotcdn.net.cdn.cloudflare.net:80"),
            profile().targetsFor("Cloudflare"));
  const std::vector<std::pair<std::string, std::string>> tls = {
      {"Akamai", "riotgamespatcher-a.akamaihd.net.edgesuite.net:443"},
      {"Cloudflare", "cf.dyn.riotcdn.net.cdn.cloudflare.net:443"}};
  EXPECT_EQ(tls, profile().tlsTargets);
}

TEST(RiotProfile, MenuAndSwitches) {
  const VariantProfile& p = profile();
  EXPECT_EQ("Riot", p.variantTag);
  EXPECT_EQ("该程序用于重定向Riot下载CDN至IPV6/IPV4服务器", p.introLine);
  ASSERT_TRUE(p.cdnMenu);
  EXPECT_EQ("选择CDN \n1.Akamai\n2.Cloudflare\n\n请输入数字选择一个CDN:", p.cdnMenu->menuText);
  ASSERT_EQ(2u, p.cdnMenu->options.size());
  EXPECT_EQ(1, p.cdnMenu->options[0].answer);
  EXPECT_EQ("Akamai", p.cdnMenu->options[0].key);
  EXPECT_EQ(2, p.cdnMenu->options[1].answer);
  EXPECT_EQ("Cloudflare", p.cdnMenu->options[1].key);
  EXPECT_FALSE(p.cdnMenu->waitsForEnterOnInvalid);
  EXPECT_TRUE(p.ipv6ExcludedKeys.empty());
  EXPECT_EQ(names({kRiotSecureHost1, kRiotSecureHost2, kRiotSecureHost3, kRiotSecureHost4,
                   kRiotSecureHost5, kRiotSecureHost6, kRiotSecureHost7, kRiotSecureHost8,
                   kRiotSecureHost9, kRiotDynHost1, kRiotDynHost2, kRiotDynHost3, kRiotDynHost4,
                   kRiotDynHost5, kRiotDynHost6, kRiotDynHost7, kRiotDynHost8}),
            p.redirectHosts);
  EXPECT_TRUE(p.blackholeHosts.empty());
  EXPECT_EQ(names({kAkamaiEdgeHost}), p.cleanupHosts);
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
