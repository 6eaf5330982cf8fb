#pragma once

#include <string_view>

// Upstream names that two programs of the family dial. Each lives here once so
// that the two programs can never drift apart.

/// Akamai's edge alias of the Steam platform's user-content host. An Akamai
/// edge serves every property by its Host line, so the Epic Games and
/// Battle.net programs send their downloads to its addresses.
inline constexpr std::string_view kSteamContentEdgeAlias = "steamusercontent-a.akamaihd.net";

/// An Akamai edge host name: the Global upstream of the Ubisoft Connect program
/// and the Akamai upstream of the Riot program.
inline constexpr std::string_view kAkamaiEdgeHost =
    "riotgamespatcher-a.akamaihd.net.edgesuite.net";
