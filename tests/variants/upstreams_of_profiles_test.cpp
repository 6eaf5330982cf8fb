// The upstreams that the start-up check and --check probe, taken from the
// real profiles: every choice dials something, and every plain-HTTP upstream
// has a platform name to put in the probe's Host line.

#include <gtest/gtest.h>

#include <set>

#include "core/upstreams.h"
#include "variants/battlenet/profile.h"
#include "variants/epic/profile.h"
#include "variants/riot/profile.h"
#include "variants/steam/profile.h"
#include "variants/ubisoft/profile.h"
#include "variants/xboxpc/profile.h"

TEST(UpstreamsOfProfiles, EveryChoiceDialsSomethingAndCanBeProbed) {
  const VariantProfile profiles[] = {xboxPcProfile(), epicGamesProfile(), ubisoftConnectProfile(),
                                     steamProfile(),  riotProfile(),      battleNetProfile()};
  for (const VariantProfile& profile : profiles) {
    SCOPED_TRACE(profile.variantTag);
    std::vector<UpstreamChoice> choices = upstreamChoices(profile, "tcp");
    EXPECT_EQ(profile.cdnMenu ? profile.cdnMenu->options.size() : 1u, choices.size());
    for (const UpstreamChoice& choice : choices) {
      SCOPED_TRACE(choice.cdnKey);
      std::size_t plain = 0;
      std::size_t tls = 0;
      for (const Upstream& upstream : choice.upstreams) {
        if (upstream.passesTls) {
          ++tls;
          EXPECT_EQ(443, upstream.port);
        } else {
          ++plain;
          EXPECT_EQ(80, upstream.port);
          EXPECT_FALSE(upstream.platformHosts.empty()) << upstream.host;
        }
      }
      EXPECT_GE(plain, 1u);
      EXPECT_EQ(profile.tlsTargets.empty() ? 0u : 1u, tls);
    }
  }
}

TEST(UpstreamsOfProfiles, KeswinDialsItsSevenUpstreams) {
  std::vector<UpstreamChoice> choices = upstreamChoices(steamProfile(), "tcp4");
  ASSERT_EQ(1u, choices.size());
  std::set<std::string> hosts;
  for (const Upstream& upstream : choices[0].upstreams) hosts.insert(upstream.host);
  EXPECT_EQ((std::set<std::string>{std::string(kSteamUpstream1), std::string(kSteamUpstream2),
                                   std::string(kSteamUpstream3), std::string(kSteamUpstream4),
                                   std::string(kSteamUpstream5), std::string(kSteamUpstream6),
                                   std::string(kSteamUpstream7)}),
            hosts);
}
