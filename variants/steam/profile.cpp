#include "variants/steam/profile.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

enum class Treatment {
  RedirectToXinliu,
  RedirectToAli,
  ForwardXinliu,
  ForwardAli,
  ForwardOwnUpstream,  ///< Key "baishan_" + host: every such host has its own upstream.
};

struct HostRule {
  std::string_view host;
  Treatment treatment;
};

// Install order. A redirected client comes back for one of the two forwarded
// hosts, which the hosts file also points at the program.
constexpr HostRule kHostRules[] = {
    {kSteamCnContentHost1, Treatment::RedirectToXinliu},
    {kSteamContentServerAlias, Treatment::RedirectToXinliu},
    {kSteamXinliuHost, Treatment::ForwardXinliu},
    {kSteamDownloadHost1, Treatment::ForwardOwnUpstream},
    {kSteamDownloadHost2, Treatment::RedirectToXinliu},
    {kSteamDownloadHost3, Treatment::RedirectToXinliu},
    {kSteamCnContentHost2, Treatment::RedirectToXinliu},
    {kSteamCnContentHost3, Treatment::RedirectToAli},
    {kSteamAliHost, Treatment::ForwardAli},
    {kSteamDownloadHost4, Treatment::RedirectToXinliu},
    {kSteamDownloadHost5, Treatment::ForwardOwnUpstream},
    {kSteamDownloadHost6, Treatment::ForwardOwnUpstream},
    {kSteamDownloadHost7, Treatment::ForwardOwnUpstream},
    {kSteamDownloadHost8, Treatment::ForwardOwnUpstream},
};

std::string ownUpstreamKey(std::string_view host) { return "baishan_" + std::string(host); }

/// Target key to upstream host; its order is also the cleanup order.
const std::vector<std::pair<std::string, std::string_view>>& targetTable() {
  static const std::vector<std::pair<std::string, std::string_view>> table = {
      {"ali", kSteamUpstream1},
      {"xinliu", kSteamUpstream2},
      {ownUpstreamKey(kSteamDownloadHost1), kSteamUpstream3},
      {ownUpstreamKey(kSteamDownloadHost5), kSteamUpstream4},
      {ownUpstreamKey(kSteamDownloadHost6), kSteamUpstream5},
      {ownUpstreamKey(kSteamDownloadHost7), kSteamUpstream6},
      {ownUpstreamKey(kSteamDownloadHost8), kSteamUpstream7},
  };
  return table;
}

RouteDecision decide(const HostRule& rule) {
  switch (rule.treatment) {
    case Treatment::RedirectToXinliu:
      return RouteDecision::redirect("http://" + std::string(kSteamXinliuHost),
                                     kMoved301KeepAliveTemplate);
    case Treatment::RedirectToAli:
      return RouteDecision::redirect("http://" + std::string(kSteamAliHost),
                                     kMoved301KeepAliveTemplate);
    case Treatment::ForwardXinliu:
      return RouteDecision::forward("xinliu");
    case Treatment::ForwardAli:
      return RouteDecision::forward("ali");
    case Treatment::ForwardOwnUpstream:
      return RouteDecision::forward(ownUpstreamKey(rule.host));
  }
  return RouteDecision::unknownHost();
}

RouteDecision route(std::string_view host, std::optional<std::string_view>, std::string_view,
                    const RunSettings&) {
  for (const HostRule& rule : kHostRules) {
    if (host == rule.host) return decide(rule);
  }
  return RouteDecision::unknownHost();
}

std::optional<TargetList> targetsFor(std::string_view key) {
  for (const auto& [name, upstream] : targetTable()) {
    if (key == name) return std::string(upstream) + ":80";
  }
  return std::nullopt;
}

}  // namespace

VariantProfile steamProfile() {
  VariantProfile profile;
  profile.variantTag = "Steam";
  profile.introLine = "该程序用于重定向Steam下载CDN至IPV6/IPV4服务器";
  for (const HostRule& rule : kHostRules) profile.redirectHosts.emplace_back(rule.host);
  for (const auto& target : targetTable()) profile.cleanupHosts.emplace_back(target.second);
  profile.listenerStyle = ListenerStyle::Single;
  profile.listenAddresses = {"127.0.0.19:80"};
  profile.reportsUnsupportedMethod = true;
  profile.route = route;
  profile.targetsFor = targetsFor;
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  return profile;
}
