#pragma once

#include <string_view>

#include "core/profile.h"
#include "variants/shared_hosts.h"

// Global group: sent to Akamai, all but the Korean Akamai host with their
// Host line rewritten to it.
inline constexpr std::string_view kBnKoreaCdnHost = "blizzard.gcdn.cloudn.co.kr";
inline constexpr std::string_view kBnAkamaiHost = "blzddist1-a.akamaihd.net";
inline constexpr std::string_view kBnAkamaiKrHost = "blzddistkr1-a.akamaihd.net";
inline constexpr std::string_view kBnLevel3Host = "level3.blizzard.com";
inline constexpr std::string_view kBnCdnKrHost = "kr.cdn.blizzard.com";
inline constexpr std::string_view kBnCdnUsHost = "us.cdn.blizzard.com";
inline constexpr std::string_view kBnCdnEuHost = "eu.cdn.blizzard.com";
inline constexpr std::string_view kBnLevel3SslHost = "level3.ssl.blizzard.com";

// China group: NetEase's distribution hosts, one per product, sent on
// unchanged.
inline constexpr std::string_view kBnChinaHost1 = "blzdist-wow.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost2 = "blzdist-d3.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost3 = "blzdist-di.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost4 = "blzdist-hs.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost5 = "blzdist-ow.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost6 = "blzdist-phx.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost7 = "blzdist-d2r.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost8 = "blzdist-s2.necdn.leihuo.netease.com";
inline constexpr std::string_view kBnChinaHost9 = "blzdist-fenris.necdn.leihuo.netease.com";

/// NetEase's China CDN alias for the platform's downloads; the global group's
/// upstream is kSteamContentEdgeAlias (shared with the Epic Games program).
inline constexpr std::string_view kBnChinaCdnAlias =
    "blzdist-wow.necdn.leihuo.netease.com.163jiasu.com";

/// The profile of `orlicht`: no CDN question, two fixed host groups.
VariantProfile battleNetProfile();
