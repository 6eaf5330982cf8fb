#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/variants/route_check.h"
#include "variants/battlenet/profile.h"
#include "variants/epic/profile.h"
#include "variants/riot/profile.h"
#include "variants/steam/profile.h"
#include "variants/ubisoft/profile.h"
#include "variants/xboxpc/profile.h"

// Rules about the host names that hold across the family, whatever names a
// later update fills in.

namespace {

struct Program {
  const char* name;
  VariantProfile profile;
};

const std::vector<Program>& family() {
  static const std::vector<Program> programs = {
      {"velmora", xboxPcProfile()}, {"dunrick", epicGamesProfile()},
      {"sorlane", ubisoftConnectProfile()}, {"keswin", steamProfile()},
      {"tavrel", riotProfile()}, {"orlicht", battleNetProfile()},
  };
  return programs;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

/// Every target key the program can reach: the menu keys, and the keys its
/// rule forwards its own names with.
std::set<std::string> reachableKeys(const VariantProfile& profile) {
  std::vector<std::string> settingsKeys = optionKeys(profile);
  if (settingsKeys.empty()) settingsKeys.push_back("");
  std::set<std::string> keys(settingsKeys.begin(), settingsKeys.end());
  keys.erase("");
  for (const std::string& cdnKey : settingsKeys) {
    for (const std::string& host : profile.redirectHosts) {
      const RouteDecision decision = routeRequest(profile, getRequest(host), cdnKey);
      if (decision.kind == RouteDecision::Kind::Forward) keys.insert(decision.targetKey);
    }
  }
  return keys;
}

/// host:port of every upstream the program may dial.
std::vector<std::string> upstreamItems(const VariantProfile& profile) {
  std::vector<std::string> items;
  for (const std::string& key : reachableKeys(profile)) {
    const std::optional<TargetList> list = profile.targetsFor(key);
    if (!list) {
      ADD_FAILURE() << "no targets for " << key;
      continue;
    }
    for (const std::string& item : targetItems(*list)) items.push_back(item);
  }
  for (const auto& [key, target] : profile.tlsTargets) items.push_back(target);
  return items;
}

TEST(HostNames, NoUpstreamIsTakenOverByTheFamily) {
  // A taken-over name resolves to 127.0.0.19 while a program runs, so an
  // upstream among them would have the program dial itself.
  for (const Program& program : family()) {
    for (const std::string& item : upstreamItems(program.profile)) {
      for (const Program& other : family()) {
        EXPECT_FALSE(contains(other.profile.redirectHosts, hostOf(item)))
            << program.name << " dials " << item << ", taken over by " << other.name;
      }
    }
  }
}

TEST(HostNames, PlainTargetsUsePort80AndTlsTargets443) {
  for (const Program& program : family()) {
    for (const std::string& item : upstreamItems(program.profile)) {
      const bool tls = std::any_of(program.profile.tlsTargets.begin(),
                                   program.profile.tlsTargets.end(),
                                   [&](const auto& entry) { return entry.second == item; });
      EXPECT_EQ(tls ? ":443" : ":80", item.substr(item.rfind(':'))) << program.name << " " << item;
    }
    if (!program.profile.tlsTargets.empty()) {
      std::vector<std::string> tlsKeys;
      for (const auto& entry : program.profile.tlsTargets) tlsKeys.push_back(entry.first);
      EXPECT_EQ(optionKeys(program.profile), tlsKeys) << program.name;
    }
  }
}

TEST(HostNames, AreLowerCaseAndListedOnce) {
  // Routing compares names byte for byte, and clients ask in lower case.
  for (const Program& program : family()) {
    const VariantProfile& p = program.profile;
    std::vector<std::string> all = p.redirectHosts;
    all.insert(all.end(), p.blackholeHosts.begin(), p.blackholeHosts.end());
    all.insert(all.end(), p.cleanupHosts.begin(), p.cleanupHosts.end());
    for (const std::string& name : all) {
      EXPECT_TRUE(!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
                                       std::string::npos)
          << program.name << " " << name;
    }
    const std::set<std::string> unique(p.redirectHosts.begin(), p.redirectHosts.end());
    EXPECT_EQ(p.redirectHosts.size(), unique.size()) << program.name;
  }
}

TEST(HostNames, DeliveryHostPrecedesAndIsPartOfItsNumberedHosts) {
  const std::vector<std::string>& hosts = xboxPcProfile().redirectHosts;
  const auto at = [&](std::string_view name) {
    return std::find(hosts.begin(), hosts.end(), name) - hosts.begin();
  };
  for (std::string_view node : {kWuNode1, kWuNode2, kWuNode3, kWuNode4}) {
    EXPECT_NE(std::string_view::npos, node.find(kWuDeliveryHost)) << node;
    EXPECT_LT(at(kWuDeliveryHost), at(node)) << node;
  }
  // The display rule tells delivery requests apart by this domain alone.
  for (std::string_view name : {kWuDeliveryHost, kWuNode1, kWuNode2, kWuNode3, kWuNode4}) {
    EXPECT_NE(std::string_view::npos, name.find(kWuDeliveryDomain)) << name;
  }
  for (std::string_view name :
       {kCnAssetHost1, kCnAssetHost2, kContentHost1, kContentHost2, kGlAssetHost1, kGlAssetHost2}) {
    EXPECT_EQ(std::string_view::npos, name.find(kWuDeliveryDomain)) << name;
  }
}

TEST(HostNames, BlackHoledNameIsOnlyDialledWithoutIpv6) {
  // The black hole goes in with IPv6 only, so a key whose upstream it is must
  // be refused with IPv6, or every forward of that key would go nowhere.
  for (const Program& program : family()) {
    const VariantProfile& p = program.profile;
    for (const std::string& key : reachableKeys(p)) {
      for (const std::string& host : targetHosts(p.targetsFor(key).value_or(""))) {
        if (contains(p.blackholeHosts, host)) {
          EXPECT_TRUE(p.blackholeOnlyIpv6 && contains(p.ipv6ExcludedKeys, key))
              << program.name << " " << key;
        }
      }
    }
  }
}

TEST(HostNames, SharedUpstreamsAreOneName) {
  const std::string akamaiEdge = std::string(kAkamaiEdgeHost) + ":80";
  EXPECT_EQ(akamaiEdge, ubisoftConnectProfile().targetsFor("Global"));
  EXPECT_EQ(akamaiEdge, riotProfile().targetsFor("Akamai"));
  EXPECT_TRUE(contains(ubisoftConnectProfile().cleanupHosts, kAkamaiEdgeHost));
  EXPECT_TRUE(contains(riotProfile().cleanupHosts, kAkamaiEdgeHost));

  const std::string steamEdge = std::string(kSteamContentEdgeAlias) + ":80";
  EXPECT_EQ(steamEdge, epicGamesProfile().targetsFor("akamai"));
  EXPECT_EQ(steamEdge, battleNetProfile().targetsFor("Global"));
  EXPECT_TRUE(contains(epicGamesProfile().cleanupHosts, kSteamContentEdgeAlias));
  EXPECT_TRUE(contains(battleNetProfile().cleanupHosts, kSteamContentEdgeAlias));
}

}  // namespace
