#pragma once

#include <string_view>

#include "core/profile.h"
#include "variants/shared_hosts.h"

// Host names taken over by the Ubisoft Connect program, in install order.
inline constexpr std::string_view kUbiPrimaryHost = "uplaypc-s-ubisoft.cdn.ubi.com";
inline constexpr std::string_view kUbiWorldwideHost = "uplaypc-s-ubisoft-ww.cdn.ubi.com";
inline constexpr std::string_view kUbiChinaHost = "uplaypc-s-ubisoft.cdn.ubionline.com.cn";
/// Served on port 443 only; its name is taken over for the TLS pass-through.
inline constexpr std::string_view kUbiClientCdnHost = "ubisoftconnect.cdn.ubi.com";

// Akamai upstream names; kAkamaiEdgeHost (shared with the Riot program) is the
// Global upstream.
inline constexpr std::string_view kUbiChinaEdgeAlias =
    "uplaypc-s-ubisoft.cdn.ubionline.com.cn.edgesuite.net";
inline constexpr std::string_view kUbiClientEdgeAlias = "ubisoftconnect.cdn.ubi.com.edgekey.net";

/// The profile of `sorlane`: a region choice, permanent redirects to the China
/// host, and TLS pass-through on port 443.
VariantProfile ubisoftConnectProfile();
