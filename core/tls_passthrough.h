#pragma once

#include <string>

#include "core/platform/socket.h"
#include "core/profile.h"

/// Relays one port-443 connection, unopened, to the profile's TLS target for
/// the chosen CDN. Never closes the client connection.
void processTCPForwardSSL(const ProgramContext& context, platform::TcpConnection& client,
                          const std::string& firstBytes);
