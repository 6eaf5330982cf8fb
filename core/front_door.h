#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/socket.h"
#include "core/profile.h"

/// What the plain text search finds in the first bytes of a request.
struct RequestHead {
  std::optional<std::size_t> methodPosition;         ///< Start of "GET " or else "HEAD ".
  std::optional<std::string_view> requestTarget;     ///< Absent without "HTTP/1.1" after it.
  std::optional<std::string_view> host;              ///< Trimmed value after "Host: ".
};

RequestHead parseRequestHead(std::string_view request);

/// `responseTemplate` with its %s replaced by `location`.
std::string formatRedirect(std::string_view responseTemplate, std::string_view location);

/// Serves one accepted connection from its first read to its close.
/// `portLabel` is "80" or "443" in the per-address listener style, else empty.
void handleClientRequest(const ProgramContext& context, platform::TcpConnection client,
                         std::string_view portLabel);
