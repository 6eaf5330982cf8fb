#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/socket.h"
#include "core/profile.h"

/// Keeps only the addresses of the family that `networkMode` asks for.
std::vector<platform::IpAddress> filterByNetworkMode(
    const std::vector<platform::IpAddress>& addresses, std::string_view networkMode);

/// Picks the next address for `rotationKey`, round robin over `addresses`.
std::optional<platform::IpAddress> getNextIP(const std::string& rotationKey,
                                             const std::vector<platform::IpAddress>& addresses);

/// Every occurrence of "Connection: close" made a keep-alive header pair.
std::string rewriteConnectionClose(std::string_view request);

/// Carries one forwarded request to the CDN and relays until both directions
/// have ended. Never closes the client connection.
void processTCPForward(const ProgramContext& context, platform::TcpConnection& client,
                       std::string_view requestText, const std::string& firstBytes,
                       const std::string& targetKey);
