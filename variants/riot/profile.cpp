#include "variants/riot/profile.h"

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMenuText =
    "选择CDN \n"
    "1.Akamai\n"
    "2.Cloudflare\n\n"
    "请输入数字选择一个CDN:";

/// Both CDNs serve every product by its Host line, so the host value does not
/// matter: whatever reaches the program goes to the chosen CDN.
RouteDecision route(std::string_view, std::optional<std::string_view>, std::string_view,
                    const RunSettings& settings) {
  return RouteDecision::forward(settings.cdnKey);
}

std::optional<TargetList> targetsFor(std::string_view key) {
  if (key == "Akamai") return std::string(kAkamaiEdgeHost) + ":80";
  if (key == "Cloudflare") return std::string(kRiotCloudflareAlias) + ":80";
  return std::nullopt;
}

}  // namespace

VariantProfile riotProfile() {
  VariantProfile profile;
  profile.variantTag = "Riot";
  profile.introLine = "该程序用于重定向Riot下载CDN至IPV6/IPV4服务器";
  profile.cdnMenu = CdnMenu{std::string(kMenuText), {{1, "Akamai"}, {2, "Cloudflare"}}, false};
  profile.redirectHosts = {
      std::string(kRiotSecureHost1), std::string(kRiotSecureHost2), std::string(kRiotSecureHost3),
      std::string(kRiotSecureHost4), std::string(kRiotSecureHost5), std::string(kRiotSecureHost6),
      std::string(kRiotSecureHost7), std::string(kRiotSecureHost8), std::string(kRiotSecureHost9),
      std::string(kRiotDynHost1),    std::string(kRiotDynHost2),    std::string(kRiotDynHost3),
      std::string(kRiotDynHost4),    std::string(kRiotDynHost5),    std::string(kRiotDynHost6),
      std::string(kRiotDynHost7),    std::string(kRiotDynHost8),
  };
  profile.cleanupHosts = {std::string(kAkamaiEdgeHost)};
  profile.listenerStyle = ListenerStyle::PerAddress;
  profile.listenAddresses = {"127.0.0.19:80", "127.0.0.19:443"};
  profile.reportsUnsupportedMethod = false;
  profile.route = route;
  profile.targetsFor = targetsFor;
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  profile.tlsTargets = {
      {"Akamai", std::string(kAkamaiEdgeHost) + ":443"},
      {"Cloudflare", std::string(kRiotCloudflareAlias) + ":443"},
  };
  return profile;
}
