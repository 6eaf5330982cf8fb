#include "variants/battlenet/profile.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace {

// The global group's names of other CDNs and of another Akamai property. The
// edges behind the upstream name serve the Korean Akamai host, so these go
// there with their Host line changed to it.
constexpr std::string_view kRewrittenHosts[] = {
    kBnKoreaCdnHost, kBnAkamaiHost,  kBnLevel3Host,    kBnCdnKrHost,
    kBnCdnUsHost,    kBnCdnEuHost,   kBnLevel3SslHost,
};

constexpr std::string_view kChinaHosts[] = {
    kBnChinaHost1, kBnChinaHost2, kBnChinaHost3, kBnChinaHost4, kBnChinaHost5,
    kBnChinaHost6, kBnChinaHost7, kBnChinaHost8, kBnChinaHost9,
};

template <std::size_t N>
bool isOneOf(std::string_view host, const std::string_view (&names)[N]) {
  for (std::string_view name : names) {
    if (host == name) return true;
  }
  return false;
}

/// The request with its first "Host: <host>" made "Host: <Korean Akamai
/// host>". A Host line with more than one blank before the name is left as it
/// is; whatever follows the name, blanks and line end included, stays.
std::string rewriteHostLine(std::string_view requestText, std::string_view host) {
  const std::string search = "Host: " + std::string(host);
  std::string request(requestText);
  const std::size_t at = request.find(search);
  if (at != std::string::npos) {
    request.replace(at, search.size(), "Host: " + std::string(kBnAkamaiKrHost));
  }
  return request;
}

RouteDecision route(std::string_view host, std::optional<std::string_view>,
                    std::string_view requestText, const RunSettings&) {
  if (isOneOf(host, kRewrittenHosts)) {
    return RouteDecision::forward("Global", rewriteHostLine(requestText, host));
  }
  if (host == kBnAkamaiKrHost) return RouteDecision::forward("Global");
  if (isOneOf(host, kChinaHosts)) return RouteDecision::forward("China");
  return RouteDecision::unknownHost();
}

std::optional<TargetList> targetsFor(std::string_view key) {
  if (key == "China") return std::string(kBnChinaCdnAlias) + ":80";
  return std::string(kSteamContentEdgeAlias) + ":80";
}

}  // namespace

VariantProfile battleNetProfile() {
  VariantProfile profile;
  profile.variantTag = "Battle.net";
  profile.introLine = "该程序用于重定向Battle.net战网下载CDN至IPV6/IPV4服务器";
  profile.redirectHosts = {
      std::string(kBnKoreaCdnHost), std::string(kBnAkamaiHost),   std::string(kBnAkamaiKrHost),
      std::string(kBnLevel3Host),   std::string(kBnCdnKrHost),    std::string(kBnCdnUsHost),
      std::string(kBnCdnEuHost),    std::string(kBnLevel3SslHost),
  };
  for (std::string_view china : kChinaHosts) profile.redirectHosts.emplace_back(china);
  profile.cleanupHosts = {std::string(kBnChinaCdnAlias), std::string(kSteamContentEdgeAlias)};
  profile.listenerStyle = ListenerStyle::Single;
  profile.listenAddresses = {"127.0.0.19:80"};
  profile.reportsUnsupportedMethod = true;
  profile.route = route;
  profile.targetsFor = targetsFor;
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  return profile;
}
