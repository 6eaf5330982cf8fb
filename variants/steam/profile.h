#pragma once

#include <string_view>

#include "core/profile.h"

// Download host names taken over by the Steam program, in install order.
// Which provider serves which name changes over time: check a name's CNAME
// chain before relying on the provider notes below.
inline constexpr std::string_view kSteamCnContentHost1 = "cdn-ws.content.steamchina.com";
inline constexpr std::string_view kSteamContentServerAlias =
    "cdn.mileweb.cs.steampowered.com.8686c.com";
inline constexpr std::string_view kSteamXinliuHost = "xz.pphimalayanrt.com";
inline constexpr std::string_view kSteamDownloadHost1 = "dl.steam.clngaa.com";
inline constexpr std::string_view kSteamDownloadHost2 = "st.dl.bscstorage.net";
inline constexpr std::string_view kSteamDownloadHost3 = "steampipe.steamcontent.tnkjmec.com";
inline constexpr std::string_view kSteamCnContentHost2 = "cdn-qc.content.steamchina.com";
inline constexpr std::string_view kSteamCnContentHost3 = "cdn-ali.content.steamchina.com";
inline constexpr std::string_view kSteamAliHost = "alibaba.cdn.steampipe.steamcontent.com";
inline constexpr std::string_view kSteamDownloadHost4 = "st.dl.pinyuncloud.com";
inline constexpr std::string_view kSteamDownloadHost5 = "st.dl.eccdnx.com";
inline constexpr std::string_view kSteamDownloadHost6 = "trts.baishancdnx.cn";
inline constexpr std::string_view kSteamDownloadHost7 = "lv.queniujq.cn";
inline constexpr std::string_view kSteamDownloadHost8 = "dl.steam.ksyna.com";

// Upstream hosts, in the order of the target table.
/// Alibaba Cloud CDN's alias of kSteamAliHost.
inline constexpr std::string_view kSteamUpstream1 =
    "alibaba.cdn.steampipe.steamcontent.com.w.kunlunaq.com";
/// Xinliu's alias of kSteamXinliuHost.
inline constexpr std::string_view kSteamUpstream2 = "xz.pphimalayanrt.com.z.cngslb.com";
/// The scheduler name behind kSteamDownloadHost1.
inline constexpr std::string_view kSteamUpstream3 = "dl.steam.clngaa.com.p.ngaagslb.net";
/// Baishan's alias of kSteamDownloadHost5.
inline constexpr std::string_view kSteamUpstream4 = "st.dl.eccdnx.com.bsgslb.cn";
/// Baishan's alias of kSteamDownloadHost6.
inline constexpr std::string_view kSteamUpstream5 = "trts.baishancdnx.cn.bsgslb.cn";
/// Tencent Cloud CDN's alias of kSteamDownloadHost7.
inline constexpr std::string_view kSteamUpstream6 = "lv.queniujq.cn.cdn.dnsv1.com";
/// The download-acceleration name behind kSteamDownloadHost8.
inline constexpr std::string_view kSteamUpstream7 = "dl.steam.ksyna.com.download.ks-cdn.com";

/// The profile of `keswin`: no CDN question, a fixed treatment per host name.
VariantProfile steamProfile();
