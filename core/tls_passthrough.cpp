#include "core/tls_passthrough.h"

#include <algorithm>

#include "core/address.h"
#include "core/console.h"
#include "core/relay.h"

void processTCPForwardSSL(const ProgramContext& context, platform::TcpConnection& client,
                          const std::string& firstBytes) {
  const VariantProfile& profile = context.profile;
  const RunSettings& settings = context.settings;
  auto target = std::find_if(profile.tlsTargets.begin(), profile.tlsTargets.end(),
                             [&](const auto& entry) { return entry.first == settings.cdnKey; });
  if (target == profile.tlsTargets.end()) {
    printLine("ResolveTCPAddr failed for SSL: no TLS target for " + settings.cdnKey);
    return;
  }
  EndpointResult endpoint = resolveTcpEndpoint(settings.networkMode, target->second);
  if (!endpoint.error.empty()) {
    printLine("ResolveTCPAddr failed for SSL: " + endpoint.error);
    return;
  }
  // A hosts line pointing the target at this program would loop it into
  // itself, one new connection per connection.
  if (isOwnListenAddress(endpoint.endpoint.address)) {
    printLine("TLS target " + target->second + " resolves to this program's own address, not forwarded");
    return;
  }
  platform::DialResult dialed = platform::dialTcp(endpoint.endpoint);
  if (!dialed.error.empty()) {
    printLine("Dial failed for SSL: " + dialed.error);
    return;
  }
  // The handshake goes out exactly as read: nothing on this path is rewritten.
  relayConnections(client, dialed.connection, firstBytes, profile.printReadErrors);
}
