#include "variants/ubisoft/profile.h"

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMenuText =
    "选择CDN地区 \n"
    "1.重定向到国内(推荐,适合绝大多数游戏)\n"
    "2.自动(避免个别新游戏无国内CDN缓存)\n\n"
    "请输入数字选择一个CDN地区:";

/// The routing rule. Port 443 never reaches it; the client CDN host is
/// therefore unknown here in both regions.
RouteDecision handleHTTPRequest(std::string_view host, std::optional<std::string_view>,
                                std::string_view, const RunSettings& settings) {
  if (settings.cdnKey == "CN") {
    if (host == kUbiPrimaryHost || host == kUbiWorldwideHost) {
      return RouteDecision::redirect("http://" + std::string(kUbiChinaHost),
                                     kMoved301KeepAliveTemplate);
    }
    if (host == kUbiChinaHost) return RouteDecision::forward("CN");
    return RouteDecision::unknownHost();
  }
  if (settings.cdnKey == "Global") {
    if (host == kUbiPrimaryHost || host == kUbiWorldwideHost || host == kUbiChinaHost) {
      return RouteDecision::forward("Global");
    }
    return RouteDecision::unknownHost();
  }
  return RouteDecision::drop();
}

std::optional<TargetList> targetsFor(std::string_view key) {
  if (key == "CN") return std::string(kUbiChinaEdgeAlias) + ":80";
  if (key == "Global") return std::string(kAkamaiEdgeHost) + ":80";
  return std::nullopt;
}

}  // namespace

VariantProfile ubisoftConnectProfile() {
  VariantProfile profile;
  profile.variantTag = "UbiConnect(Uplay)";
  profile.introLine = "该程序用于重定向UbiConnect(Uplay)下载CDN至IPV6/IPV4服务器";
  profile.cdnMenu = CdnMenu{std::string(kMenuText), {{1, "CN"}, {2, "Global"}}, false};
  profile.redirectHosts = {
      std::string(kUbiPrimaryHost),
      std::string(kUbiWorldwideHost),
      std::string(kUbiChinaHost),
      std::string(kUbiClientCdnHost),
  };
  profile.cleanupHosts = {
      std::string(kUbiChinaEdgeAlias),
      std::string(kAkamaiEdgeHost),
      std::string(kUbiClientEdgeAlias),
  };
  profile.listenerStyle = ListenerStyle::PerAddress;
  profile.listenAddresses = {"127.0.0.19:80", "127.0.0.19:443"};
  profile.reportsUnsupportedMethod = false;
  profile.route = handleHTTPRequest;
  profile.targetsFor = targetsFor;
  profile.rewriteConnectionClose = false;
  profile.printReadErrors = true;
  // Both regions pass TLS to the client CDN's edge: only plain HTTP differs.
  const std::string tlsTarget = std::string(kUbiClientEdgeAlias) + ":443";
  profile.tlsTargets = {{"CN", tlsTarget}, {"Global", tlsTarget}};
  return profile;
}
