#include "core/upstreams.h"

#include <algorithm>

#include "core/address.h"
#include "core/text.h"

namespace {

// What a plain request for `host` looks like to the route rule: no rule
// looks further than the Host line and the request-target.
RouteDecision routeOf(const VariantProfile& profile, const std::string& host,
                      const RunSettings& settings) {
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  return profile.route(host, std::string_view("/"), request, settings);
}

// The item hosts of a target list with the port dialled for all of them; an
// item the forwarder could not read ends the list, as it ends the forward.
std::vector<std::pair<std::string, std::uint16_t>> targetHosts(std::string_view targets) {
  std::vector<std::string> hosts;
  std::optional<std::uint16_t> port;
  for (;;) {
    std::size_t comma = targets.find(',');
    HostPort parts = splitHostPort(trimWhiteSpace(targets.substr(0, comma)));
    if (!parts.error.empty()) break;
    if (!port && !parts.host.empty()) port = parsePort(parts.port);
    if (!parts.host.empty()) hosts.push_back(parts.host);
    if (comma == std::string_view::npos) break;
    targets.remove_prefix(comma + 1);
  }
  std::vector<std::pair<std::string, std::uint16_t>> result;
  if (!port) return result;
  for (const std::string& host : hosts) result.emplace_back(host, *port);
  return result;
}

Upstream& entryFor(std::vector<Upstream>& upstreams, const std::string& host, std::uint16_t port,
                   bool passesTls) {
  auto found = std::find_if(upstreams.begin(), upstreams.end(), [&](const Upstream& upstream) {
    return upstream.host == host && upstream.port == port && upstream.passesTls == passesTls;
  });
  if (found != upstreams.end()) return *found;
  upstreams.push_back(Upstream{host, port, {}, passesTls});
  return upstreams.back();
}

}  // namespace

std::vector<Upstream> upstreamsFor(const VariantProfile& profile, const RunSettings& settings) {
  std::vector<Upstream> upstreams;
  for (const std::string& platformHost : profile.redirectHosts) {
    RouteDecision decision = routeOf(profile, platformHost, settings);
    if (decision.kind != RouteDecision::Kind::Forward) continue;
    std::optional<TargetList> targets = profile.targetsFor(decision.targetKey);
    if (!targets) continue;
    for (const auto& [host, port] : targetHosts(*targets)) {
      Upstream& upstream = entryFor(upstreams, host, port, false);
      if (std::find(upstream.platformHosts.begin(), upstream.platformHosts.end(), platformHost) ==
          upstream.platformHosts.end())
        upstream.platformHosts.push_back(platformHost);
    }
  }
  for (const auto& [key, target] : profile.tlsTargets) {
    if (key != settings.cdnKey) continue;
    for (const auto& [host, port] : targetHosts(target)) entryFor(upstreams, host, port, true);
  }
  return upstreams;
}

std::vector<UpstreamChoice> upstreamChoices(const VariantProfile& profile,
                                            const std::string& networkMode) {
  std::vector<UpstreamChoice> choices;
  if (!profile.cdnMenu) {
    choices.push_back(UpstreamChoice{std::nullopt, "", upstreamsFor(profile, {networkMode, ""})});
    return choices;
  }
  for (const CdnOption& option : profile.cdnMenu->options) {
    choices.push_back(UpstreamChoice{option.answer, option.key,
                                     upstreamsFor(profile, {networkMode, option.key})});
  }
  return choices;
}
