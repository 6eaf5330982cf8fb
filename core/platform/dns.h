#pragma once

#include <string_view>

#include "core/platform/socket.h"

namespace platform {

/// All IPv4 and IPv6 addresses of `host` as the system's DNS servers answer,
/// the hosts file left out, CNAME chains followed, in answer order (the A
/// answers, then the AAAA answers). A literal address resolves to itself.
/// `error` holds the look-up's error text when no address came back.
///
/// The programs point the platform's own names at themselves in the hosts
/// file, so this is the only way for them to learn where such a name really
/// goes.
ResolveResult resolveHostWithoutHostsFile(std::string_view host);

}  // namespace platform
