#include "variants/epic/profile.h"

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMenuText =
    "可用CDN \n"
    "1.Akamai(推荐)\n"
    "2.Amazon\n"
    "3.Fastly\n"
    "4.Cloudflare\n"
    "5.腾讯云(国内,无IPV6)\n\n"
    "请输入数字选择一个CDN:";

/// Under each CDN choice one download host is forwarded and the others are
/// sent to it.
struct OwnHost {
  std::string_view cdnKey;
  std::string_view host;
  std::string_view responseTemplate;
  std::string_view upstream;
};

constexpr OwnHost kOwnHosts[] = {
    {"akamai", kEpicAkamaiHost, kMoved301KeepAliveTemplate, kSteamContentEdgeAlias},
    {"amazon", kEpicDownloadHost, kMoved301Template, kAwsSiteHost},
    {"fastly", kEpicFastlyHost, kMoved301Template, kFastlyDualStackHost},
    {"cloudflare", kEpicCloudflareHost, kMoved301Template, kEpicCloudflareAlias},
    {"qcloud", kEpicQcloudHost, kMoved301Template, kEpicQcloudCdnAlias},
};

const OwnHost* ownHostFor(std::string_view cdnKey) {
  for (const OwnHost& own : kOwnHosts) {
    if (own.cdnKey == cdnKey) return &own;
  }
  return nullptr;
}

RouteDecision route(std::string_view host, std::optional<std::string_view>, std::string_view,
                    const RunSettings& settings) {
  const OwnHost* own = ownHostFor(settings.cdnKey);
  if (own == nullptr) return RouteDecision::drop();
  if (host == own->host) return RouteDecision::forward(settings.cdnKey);
  // The Cloudflare host is missing here on purpose: under the other choices
  // it stays an unknown host instead of being moved to another provider.
  for (std::string_view other : {kEpicDownloadHost, kEpicDownloadHost2, kEpicDownloadHost3,
                                 kEpicDownloadHost4, kEpicAkamaiHost, kEpicFastlyHost,
                                 kEpicQcloudHost}) {
    if (host == other) {
      return RouteDecision::redirect("http://" + std::string(own->host), own->responseTemplate);
    }
  }
  return RouteDecision::unknownHost();
}

std::optional<TargetList> targetsFor(std::string_view key) {
  const OwnHost* own = ownHostFor(key);
  if (own == nullptr) return std::nullopt;
  return std::string(own->upstream) + ":80";
}

}  // namespace

VariantProfile epicGamesProfile() {
  VariantProfile profile;
  profile.variantTag = "EPIC_Games";
  profile.introLine = "该程序用于重定向EPIC下载CDN至IPV6/IPV4服务器";
  profile.cdnMenu = CdnMenu{
      std::string(kMenuText),
      {{1, "akamai"}, {2, "amazon"}, {3, "fastly"}, {4, "cloudflare"}, {5, "qcloud"}},
      false,
  };
  profile.ipv6ExcludedKeys = {"qcloud"};
  profile.redirectHosts = {
      std::string(kEpicDownloadHost),  std::string(kEpicDownloadHost2),
      std::string(kEpicDownloadHost3), std::string(kEpicDownloadHost4),
      std::string(kEpicAkamaiHost),    std::string(kEpicFastlyHost),
      std::string(kEpicCloudflareHost), std::string(kEpicQcloudHost),
  };
  // The storage host also stands here as the fifth upstream name. Its CDN
  // alias needs no entry of its own: it contains the storage host's name, so
  // a line naming it is matched all the same.
  profile.cleanupHosts = {
      std::string(kSteamContentEdgeAlias), std::string(kAwsSiteHost),
      std::string(kFastlyDualStackHost),   std::string(kEpicCloudflareAlias),
      std::string(kEpicQcloudHost),
  };
  profile.listenerStyle = ListenerStyle::Single;
  profile.listenAddresses = {"127.0.0.19:80"};
  profile.reportsUnsupportedMethod = true;
  profile.route = route;
  profile.targetsFor = targetsFor;
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  return profile;
}
