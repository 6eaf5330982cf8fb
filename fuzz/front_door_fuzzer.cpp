// Feeds the front door's request parsing and every program's routing rule
// the first bytes a client could send, and checks what the rest of the
// system relies on.
//
// Input: one byte that picks the run settings (network mode and CDN answer),
// then up to one read's worth of request bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/forwarder.h"
#include "core/front_door.h"
#include "core/profile.h"
#include "variants/battlenet/profile.h"
#include "variants/epic/profile.h"
#include "variants/riot/profile.h"
#include "variants/steam/profile.h"
#include "variants/ubisoft/profile.h"
#include "variants/xboxpc/profile.h"

namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::string_view kNetworkModes[] = {"tcp6", "tcp4", "tcp"};
constexpr std::string_view kTemplates[] = {kFound302KeepAliveTemplate,
                                           kMoved301KeepAliveTemplate, kMoved301Template};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool viewsInto(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;  // an empty view may point anywhere, or nowhere
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

const std::vector<VariantProfile>& profiles() {
  static const std::vector<VariantProfile> all = {
      xboxPcProfile(), epicGamesProfile(),     ubisoftConnectProfile(),
      steamProfile(),  riotProfile(),          battleNetProfile()};
  return all;
}

void checkHead(std::string_view request, const RequestHead& head) {
  if (!head.methodPosition) {
    check(request.find("GET ") == std::string_view::npos &&
              request.find("HEAD ") == std::string_view::npos,
          "method missed");
    return;
  }
  std::string_view method = request.substr(*head.methodPosition);
  check(startsWith(method, "GET ") || startsWith(method, "HEAD "), "method position off");
  if (request.find("GET ") != std::string_view::npos)
    check(*head.methodPosition == request.find("GET "), "GET is not preferred to HEAD");
  if (head.requestTarget) check(viewsInto(*head.requestTarget, request), "target outside the read");
  if (head.host) {
    check(viewsInto(*head.host, request), "host outside the read");
    check(head.host->empty() || (!isBlank(head.host->front()) && !isBlank(head.host->back())),
          "host not trimmed");
    check(head.host->find("\r\n") == std::string_view::npos, "host runs past its line");
  } else {
    check(request.find("Host: ") == std::string_view::npos ||
              request.find("\r\n", request.find("Host: ")) == std::string_view::npos,
          "host missed");
  }
}

void checkRedirectFormat(std::string_view location) {
  for (std::string_view responseTemplate : kTemplates) {
    std::size_t slot = responseTemplate.find("%s");
    std::string expected = std::string(responseTemplate.substr(0, slot)) + std::string(location) +
                           std::string(responseTemplate.substr(slot + 2));
    check(formatRedirect(responseTemplate, location) == expected, "redirect not formed verbatim");
  }
}

void checkTargetList(const TargetList& list) {
  std::string_view rest = list;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && isBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && isBlank(item.back())) item.remove_suffix(1);
    check(splitHostPort(item).error.empty(), "target list item is not host:port");
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

void checkRewrite(std::string_view request) {
  constexpr std::string_view kClose = "Connection: close";
  std::string rewritten = rewriteConnectionClose(request);
  check(rewritten.find(kClose) == std::string::npos, "Connection: close survived the rewrite");
}

void routeWithEveryProfile(std::string_view request, const RequestHead& head,
                           std::uint8_t selector) {
  if (!head.methodPosition || !head.host) return;
  for (const VariantProfile& profile : profiles()) {
    RunSettings settings;
    settings.networkMode = std::string(kNetworkModes[selector % 3]);
    if (profile.cdnMenu && !profile.cdnMenu->options.empty()) {
      const auto& options = profile.cdnMenu->options;
      settings.cdnKey = options[(selector / 3) % options.size()].key;
    }
    RouteDecision decision = profile.route(*head.host, head.requestTarget, request, settings);
    switch (decision.kind) {
      case RouteDecision::Kind::Redirect: {
        check(startsWith(decision.locationBase, "http://"), "location is not http://host");
        bool known = false;
        for (std::string_view t : kTemplates) known = known || decision.responseTemplate == t;
        check(known, "unknown response template");
        if (head.requestTarget)
          checkRedirectFormat(decision.locationBase + std::string(*head.requestTarget));
        break;
      }
      case RouteDecision::Kind::Forward: {
        std::optional<TargetList> targets = profile.targetsFor(decision.targetKey);
        check(targets.has_value(), "forward to a key without targets");
        checkTargetList(*targets);
        if (profile.displayUrl) {
          std::size_t space = request.find(' ');
          if (space != std::string_view::npos) {
            std::string_view field = request.substr(space + 1);
            profile.displayUrl(field.substr(0, field.find(' ')), request, settings);
          }
        }
        break;
      }
      case RouteDecision::Kind::UnknownHost:
      case RouteDecision::Kind::Drop:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  if (request.size() > kReadSize) request = request.substr(0, kReadSize);

  RequestHead head = parseRequestHead(request);
  checkHead(request, head);
  if (head.requestTarget) checkRedirectFormat(*head.requestTarget);
  checkRewrite(request);
  routeWithEveryProfile(request, head, selector);
  return 0;
}
