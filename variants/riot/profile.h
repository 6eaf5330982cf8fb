#pragma once

#include <string_view>

#include "core/profile.h"
#include "variants/shared_hosts.h"

// Product hosts under the secure sub-domain, products P1 to P9 (P3 is the
// client application).
inline constexpr std::string_view kRiotSecureHost1 = "lol.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost2 = "valorant.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost3 = "riot-client.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost4 = "bacon.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost5 = "ks-foundation.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost6 = "wildrift.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost7 = "lion.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost8 = "teamfighttactics.secure.dyn.riotcdn.net";
inline constexpr std::string_view kRiotSecureHost9 = "ritoplus.secure.dyn.riotcdn.net";

// Hosts under the plain dynamic sub-domain; each product host belongs to the
// product of the same name above.
inline constexpr std::string_view kRiotDynHost1 = "wildrift.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost2 = "lol.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost3 = "dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost4 = "ks-foundation.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost5 = "global.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost6 = "bacon.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost7 = "valorant.dyn.riotcdn.net";
inline constexpr std::string_view kRiotDynHost8 = "riot-client.dyn.riotcdn.net";

/// Cloudflare's name for the Cloudflare-served host of the plain dynamic
/// sub-domain; kAkamaiEdgeHost (shared with the Ubisoft Connect program) is
/// the Akamai upstream.
inline constexpr std::string_view kRiotCloudflareAlias = "cf.dyn.riotcdn.net.cdn.cloudflare.net";

/// The profile of `tavrel`: two CDN choices, every request forwarded, and TLS
/// pass-through on port 443.
VariantProfile riotProfile();
