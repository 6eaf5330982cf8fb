#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The host name of the server_name extension of a TLS ClientHello that
/// starts `bytes` (a handshake record, as a client sends it first). None when
/// the bytes are not a ClientHello, carry no host name, hold a name that is
/// not a DNS name, or end before the extension does: nothing waits for more.
std::optional<std::string> parseServerName(std::string_view bytes);
