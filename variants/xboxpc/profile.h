#pragma once

#include <string_view>

#include "core/profile.h"

// Host names taken over by the Xbox PC program, in install order.
inline constexpr std::string_view kCnAssetHost1 = "assets1.xboxlive.cn";
inline constexpr std::string_view kCnAssetHost2 = "assets2.xboxlive.cn";
inline constexpr std::string_view kContentHost1 = "xvcf1.xboxlive.com";
inline constexpr std::string_view kContentHost2 = "xvcf2.xboxlive.com";
inline constexpr std::string_view kGlAssetHost1 = "assets1.xboxlive.com";
inline constexpr std::string_view kGlAssetHost2 = "assets2.xboxlive.com";
inline constexpr std::string_view kWuDeliveryHost = "tlu.dl.delivery.mp.microsoft.com";
inline constexpr std::string_view kWuNode1 = "1.tlu.dl.delivery.mp.microsoft.com";
inline constexpr std::string_view kWuNode2 = "2.tlu.dl.delivery.mp.microsoft.com";
inline constexpr std::string_view kWuNode3 = "3.tlu.dl.delivery.mp.microsoft.com";
inline constexpr std::string_view kWuNode4 = "4.tlu.dl.delivery.mp.microsoft.com";

/// Every Windows Update delivery name above contains it and no asset or
/// content-file name does: the meter's URL line tells the two kinds of
/// download apart by it.
inline constexpr std::string_view kWuDeliveryDomain = "dl.delivery.mp.microsoft.com";

// Upstream hosts, one per CDN choice, plus Microsoft's own aliases.
inline constexpr std::string_view kQcloudCnAlias = "assets1.xboxlive.cn.cdn.dnsv1.com";
inline constexpr std::string_view kKsyunAlias = "assets1.xboxlive.cn.download.ks-cdn.com";
inline constexpr std::string_view kXinliuAlias = "assets2.xboxlive.cn.z.cngslb.com";
inline constexpr std::string_view kWangsuAlias = "assets1.xboxlive.com.wscdns.com";
inline constexpr std::string_view kBaiduAlias = "assets1.xboxlive.cn.a.bdydns.com";
inline constexpr std::string_view kAkamaiAlias = "assets1.xboxlive.com.edgesuite.net";
inline constexpr std::string_view kFastlyMapHost = "fg.microsoft.map.fastly.net";
inline constexpr std::string_view kLimelightHost = "xboxone.vo.llnwd.net";
inline constexpr std::string_view kQcloudGlAlias = "assets1.xboxlive.com.cdn.dnsv1.com";
inline constexpr std::string_view kQwiltHost =
    "edge.ds-c7110-microsoft.global.dns.qwilted-cds.cqloud.com";
inline constexpr std::string_view kEdgecastHost = "assets1.xboxlive.com.azureedge.net";
inline constexpr std::string_view kMsCnDeliveryAlias = "assets1.xboxlive.cn.nsatc.net";
inline constexpr std::string_view kMsGlDeliveryAlias = "assets1.xboxlive.com.nsatc.net";

/// The profile of `velmora`: thirteen CDN choices in a China and a global
/// region, and a restart of the Delivery Optimization service at start and exit.
VariantProfile xboxPcProfile();
