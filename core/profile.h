#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The user's two answers. Written once by the driver before the hosts file
/// is touched and before any listener starts; read without a lock afterwards.
struct RunSettings {
  std::string networkMode;  ///< "tcp6", "tcp4" or "tcp".
  std::string cdnKey;       ///< Empty when the profile has no CDN menu.
};

/// What the front door does with one plain-HTTP request.
struct RouteDecision {
  enum class Kind { Forward, Redirect, UnknownHost, Drop };

  Kind kind = Kind::Drop;
  std::string targetKey;                       ///< Forward only.
  std::optional<std::string> upstreamRequest;  ///< Forward only; else the bytes read go up.
  std::string locationBase;                    ///< Redirect only: "http://" + host.
  std::string_view responseTemplate;           ///< Redirect only: text with one %s.

  static RouteDecision forward(std::string key,
                               std::optional<std::string> upstreamRequest = std::nullopt) {
    RouteDecision d;
    d.kind = Kind::Forward;
    d.targetKey = std::move(key);
    d.upstreamRequest = std::move(upstreamRequest);
    return d;
  }
  static RouteDecision redirect(std::string locationBase, std::string_view responseTemplate) {
    RouteDecision d;
    d.kind = Kind::Redirect;
    d.locationBase = std::move(locationBase);
    d.responseTemplate = responseTemplate;
    return d;
  }
  static RouteDecision unknownHost() {
    RouteDecision d;
    d.kind = Kind::UnknownHost;
    return d;
  }
  static RouteDecision drop() { return RouteDecision{}; }
};

/// Items "host:port" separated by ","; blanks around an item are ignored.
/// The first item's host is the rotation key and its port the port dialled.
using TargetList = std::string;

// The three answer templates in use by the profiles.
inline constexpr std::string_view kFound302KeepAliveTemplate =
    "HTTP/1.1 302 Moved Permanently\r\nLocation: %s\r\nConnection: Keep-Alive\r\n\r\n";
inline constexpr std::string_view kMoved301KeepAliveTemplate =
    "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\nConnection: keep-alive\r\n\r\n";
inline constexpr std::string_view kMoved301Template =
    "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n\r\n";

struct CdnOption {
  int answer;
  std::string key;
};

struct CdnMenu {
  std::string menuText;
  std::vector<CdnOption> options;
  bool waitsForEnterOnInvalid = false;
};

enum class ListenerStyle { Single, PerAddress };

using RouteFunction = std::function<RouteDecision(
    std::string_view host, std::optional<std::string_view> requestTarget,
    std::string_view requestText, const RunSettings& settings)>;
using TargetsFunction = std::function<std::optional<TargetList>(std::string_view targetKey)>;
using DisplayUrlFunction = std::function<std::string(
    std::string_view secondField, std::string_view requestText, const RunSettings& settings)>;
using HookFunction = std::function<void()>;

/// How the program is being stopped, as far as the exit hook must know it.
enum class StopKind {
  /// Ctrl-C (or Ctrl-Break): the user waits for the program to finish.
  Interrupt,
  /// Closing the console, log-off, shut-down; SIGTERM or SIGHUP on POSIX. The
  /// system ends the process a few seconds later, whether it is done or not.
  TimeLimited,
};
using ExitHookFunction = std::function<void(StopKind)>;

/// Everything that makes one program of the family different from the
/// others. The core never names a platform; it only reads this record.
struct VariantProfile {
  std::string variantTag;
  std::string introLine;
  std::optional<CdnMenu> cdnMenu;
  std::vector<std::string> ipv6ExcludedKeys;
  std::vector<std::string> redirectHosts;
  std::vector<std::string> blackholeHosts;
  bool blackholeOnlyIpv6 = false;
  std::vector<std::string> cleanupHosts;
  ListenerStyle listenerStyle = ListenerStyle::Single;
  std::vector<std::string> listenAddresses;
  bool reportsUnsupportedMethod = true;
  RouteFunction route;
  TargetsFunction targetsFor;
  DisplayUrlFunction displayUrl;  ///< Empty when the program shows no URL.
  bool rewriteConnectionClose = false;
  bool printReadErrors = true;
  std::vector<std::pair<std::string, std::string>> tlsTargets;  ///< CdnKey -> "host:443".
  HookFunction startHook;  ///< Empty when absent.
  ExitHookFunction exitHook;  ///< Empty when absent.
};

/// The profile and the settings of the running program, handed to every
/// connection task. Both are complete before the first task starts.
struct ProgramContext {
  const VariantProfile& profile;
  RunSettings settings;
};

/// The address every program points its host names at and listens on.
inline constexpr std::string_view kListenHost = "127.0.0.19";
