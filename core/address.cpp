#include "core/address.h"

#include <charconv>
#include <cstdio>

namespace platform {

bool IpAddress::hasIpv4Form() const {
  if (length == 4) return true;
  if (length != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

namespace {

std::string dottedText(const std::uint8_t* four) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", four[0], four[1], four[2], four[3]);
  return text;
}

std::optional<std::array<std::uint8_t, 4>> parseDotted(std::string_view text) {
  std::array<std::uint8_t, 4> result{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No leading zeros: "010" would read as octal to some parsers.
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    result[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return result;
}

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<IpAddress> parseIpv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // Index where "::" stands.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (count == 8) return std::nullopt;
    std::size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    if (group.find('.') != std::string_view::npos) {
      // An IPv4 tail fills the last two groups.
      if (end != std::string_view::npos || count > 6) return std::nullopt;
      auto four = parseDotted(group);
      if (!four) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*four)[0] << 8 | (*four)[1]);
      groups[count++] = static_cast<std::uint16_t>((*four)[2] << 8 | (*four)[3]);
      text = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      auto digit = hexValue(c);
      if (!digit) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(*digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) {
      text = {};
    } else if (text.substr(end, 2) == "::") {
      if (gap >= 0) return std::nullopt;
      gap = count;
      text.remove_prefix(end + 2);
    } else {
      text.remove_prefix(end + 1);
      if (text.empty()) return std::nullopt;
    }
  }
  if (gap < 0 && count != 8) return std::nullopt;
  if (gap >= 0 && count == 8) return std::nullopt;
  IpAddress address;
  address.length = 16;
  std::array<std::uint16_t, 8> full{};
  int tail = count - (gap < 0 ? count : gap);
  int head = count - tail;
  for (int i = 0; i < head; ++i) full[i] = groups[i];
  for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[head + i];
  for (int i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return address;
}

}  // namespace

std::string IpAddress::text() const {
  if (length == 4) return dottedText(bytes.data());
  if (hasIpv4Form()) return dottedText(bytes.data() + 12);
  // RFC 5952: the longest run of two or more zero groups becomes "::".
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    int run = 0;
    while (i + run < 8 && groups[i + run] == 0) ++run;
    if (run > bestLength && run >= 2) {
      bestStart = i;
      bestLength = run;
    }
    i += run > 0 ? run : 1;
  }
  std::string result;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      result += "::";
      i += bestLength - 1;
      continue;
    }
    if (!result.empty() && result.back() != ':') result += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    result += group;
  }
  return result;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (auto four = parseDotted(text)) {
    IpAddress address;
    address.length = 4;
    std::copy(four->begin(), four->end(), address.bytes.begin());
    return address;
  }
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  return std::nullopt;
}

}  // namespace platform

namespace {

HostPort addressError(std::string_view text, std::string_view reason) {
  return {{}, {}, "address " + std::string(text) + ": " + std::string(reason)};
}

}  // namespace

HostPort splitHostPort(std::string_view text) {
  std::string_view host;
  std::size_t portColon;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return addressError(text, "missing ']' in address");
    if (close + 1 == text.size() || text[close + 1] != ':')
      return addressError(text, "missing port in address");
    host = text.substr(1, close - 1);
    portColon = close + 1;
    if (host.find_first_of("[]") != std::string_view::npos)
      return addressError(text, "unexpected '[' in address");
    if (text.find_first_of("[]", close + 1) != std::string_view::npos)
      return addressError(text, "unexpected ']' in address");
  } else {
    portColon = text.rfind(':');
    if (portColon == std::string_view::npos) return addressError(text, "missing port in address");
    host = text.substr(0, portColon);
    if (host.find(':') != std::string_view::npos)
      return addressError(text, "too many colons in address");
    if (text.find_first_of("[]") != std::string_view::npos)
      return addressError(text, "unexpected '[' in address");
  }
  return {std::string(host), std::string(text.substr(portColon + 1)), {}};
}

std::string joinHostPort(const platform::IpAddress& address, std::string_view port) {
  std::string text = address.text();
  if (text.find(':') == std::string::npos) return text + ":" + std::string(port);
  return "[" + text + "]:" + std::string(port);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || status != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

bool suits(std::string_view network, const platform::IpAddress& address) {
  if (network == "tcp4") return address.hasIpv4Form();
  if (network == "tcp6") return !address.hasIpv4Form();
  return true;
}

}  // namespace

EndpointResult resolveTcpEndpoint(std::string_view network, std::string_view text) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return {{}, "unknown network " + std::string(network)};
  HostPort parts = splitHostPort(text);
  if (!parts.error.empty()) return {{}, parts.error};
  auto port = parsePort(parts.port);
  if (!port) return {{}, "lookup " + std::string(network) + "/" + parts.port + ": unknown port"};
  if (parts.host.empty()) return {{}, "address " + std::string(text) + ": missing host"};

  std::vector<platform::IpAddress> candidates;
  if (auto literal = platform::parseIpAddress(parts.host)) {
    candidates.push_back(*literal);
  } else {
    platform::ResolveResult resolved = platform::resolveHost(parts.host);
    if (!resolved.error.empty()) return {{}, resolved.error};
    candidates = std::move(resolved.addresses);
  }

  const platform::IpAddress* chosen = nullptr;
  for (const auto& address : candidates) {
    // "tcp" prefers IPv4 and takes any family only when there is none.
    bool wanted = network == "tcp" ? address.hasIpv4Form() : suits(network, address);
    if (wanted) {
      chosen = &address;
      break;
    }
  }
  if (!chosen && network == "tcp" && !candidates.empty()) chosen = &candidates.front();
  if (!chosen) return {{}, "address " + parts.host + ": no suitable address found"};
  return {{*chosen, *port}, {}};
}

bool isOwnListenAddress(const platform::IpAddress& address) {
  static const platform::IpAddress own = *platform::parseIpAddress(kListenHost);
  if (!address.hasIpv4Form()) return false;
  const std::uint8_t* four = address.length == 4 ? address.bytes.data() : address.bytes.data() + 12;
  return std::equal(four, four + 4, own.bytes.begin());
}
