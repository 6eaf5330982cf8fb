#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/front_door.h"
#include "core/profile.h"

// Helpers shared by the profile tests: a request goes through the same head
// parser as in the front door, and a decision is shown as one short text so
// that table rows read like the routing tables and a mismatch shows both sides.

/// Routes `requestText` as the front door would, with the given CDN key.
inline RouteDecision routeRequest(const VariantProfile& profile, std::string_view requestText,
                                  const std::string& cdnKey) {
  const RequestHead head = parseRequestHead(requestText);
  const RunSettings settings{"tcp", cdnKey};
  return profile.route(head.host.value_or(std::string_view()), head.requestTarget, requestText,
                       settings);
}

inline std::string getRequest(std::string_view host, std::string_view target = "/a/b.bin") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUser-Agent: test\r\n\r\n";
}

/// The answer templates by the name a test table uses for them, spelled out
/// here rather than taken from the core so that a changed byte shows up.
inline std::string templateName(std::string_view responseTemplate) {
  if (responseTemplate ==
      "HTTP/1.1 302 Moved Permanently\r\nLocation: %s\r\nConnection: Keep-Alive\r\n\r\n")
    return "302 Keep-Alive";
  if (responseTemplate ==
      "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\nConnection: keep-alive\r\n\r\n")
    return "301 keep-alive";
  if (responseTemplate == "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n\r\n") return "301";
  return "unexpected template " + std::string(responseTemplate);
}

/// "forward KEY", "forward KEY rewritten", "redirect http://HOST [TEMPLATE]",
/// "unknown" or "drop".
inline std::string describe(const RouteDecision& decision) {
  switch (decision.kind) {
    case RouteDecision::Kind::Forward:
      return "forward " + decision.targetKey + (decision.upstreamRequest ? " rewritten" : "");
    case RouteDecision::Kind::Redirect:
      return "redirect " + decision.locationBase + " [" + templateName(decision.responseTemplate) +
             "]";
    case RouteDecision::Kind::UnknownHost:
      return "unknown";
    case RouteDecision::Kind::Drop:
      return "drop";
  }
  return "?";
}

inline std::string describeRoute(const VariantProfile& profile, std::string_view host,
                                 const std::string& cdnKey) {
  return describe(routeRequest(profile, getRequest(host), cdnKey));
}

inline std::string forwardTo(std::string_view key) { return "forward " + std::string(key); }

inline std::string redirectTo(std::string_view host, std::string_view templateLabel) {
  return "redirect http://" + std::string(host) + " [" + std::string(templateLabel) + "]";
}

/// The items of a target list, in order, blanks around them dropped.
inline std::vector<std::string> targetItems(const TargetList& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(start, comma - start);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    items.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
    start = comma + 1;
  }
  return items;
}

/// The host of a "host:port" item.
inline std::string hostOf(const std::string& item) { return item.substr(0, item.rfind(':')); }

/// The hosts of a target list, in order.
inline std::vector<std::string> targetHosts(const TargetList& list) {
  std::vector<std::string> hosts;
  for (const std::string& item : targetItems(list)) hosts.push_back(hostOf(item));
  return hosts;
}

inline std::vector<std::string> names(std::initializer_list<std::string_view> labels) {
  return std::vector<std::string>(labels.begin(), labels.end());
}

inline std::vector<std::string> optionKeys(const VariantProfile& profile) {
  std::vector<std::string> keys;
  if (profile.cdnMenu) {
    for (const CdnOption& option : profile.cdnMenu->options) keys.push_back(option.key);
  }
  return keys;
}
