#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/socket.h"
#include "core/profile.h"

struct HostPort {
  std::string host;
  std::string port;
  std::string error;  ///< Empty on success.
};

/// Splits "host:port", "[v6]:port" or ":port"; error texts name the address.
HostPort splitHostPort(std::string_view text);

/// A port in decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

/// "a.b.c.d:port" for an address with an IPv4 form, else "[v6]:port".
std::string joinHostPort(const platform::IpAddress& address, std::string_view port);

struct EndpointResult {
  platform::Endpoint endpoint;
  std::string error;  ///< Empty on success.
};

/// Resolves "host:port" to one TCP endpoint for a network name: "tcp4" takes
/// the first IPv4 address, "tcp6" the first address without an IPv4 form,
/// "tcp" the first IPv4 address or else the first address of any family.
EndpointResult resolveTcpEndpoint(std::string_view network, std::string_view text);

/// True when dialling `endpoint` would reach this program's own listener.
bool isOwnListenAddress(const platform::IpAddress& address);
