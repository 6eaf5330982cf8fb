#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/profile.h"

/// One name that a run may dial, with the port dialled.
struct Upstream {
  std::string host;
  std::uint16_t port = 0;
  /// The platform's own names whose requests the route rule forwards here,
  /// in install order; empty for a TLS pass-through target, which serves
  /// whatever name the client's handshake asks for.
  std::vector<std::string> platformHosts;
  bool passesTls = false;
};

/// Every upstream that a run with `settings` may dial: the targets of each
/// key that `route` forwards the profile's own names to, then the TLS
/// pass-through target of the CDN key. A target list's items are all
/// dialled on the port of its first item. Each host and port appears once.
std::vector<Upstream> upstreamsFor(const VariantProfile& profile, const RunSettings& settings);

/// One answer of the CDN menu, or the one configuration of a profile without
/// a menu (no answer, empty key), with the upstreams it dials.
struct UpstreamChoice {
  std::optional<int> answer;
  std::string cdnKey;
  std::vector<Upstream> upstreams;
};

/// The upstreams of every CDN choice, in menu order. `networkMode` is handed
/// to the route rule as the protocol answer.
std::vector<UpstreamChoice> upstreamChoices(const VariantProfile& profile,
                                            const std::string& networkMode);
