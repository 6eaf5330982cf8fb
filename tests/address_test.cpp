#include "core/address.h"

#include <gtest/gtest.h>

TEST(IpAddress, TextRoundTrip) {
  struct Case {
    const char* input;
    const char* text;
    bool ipv4Form;
  } cases[] = {
      {"127.0.0.19", "127.0.0.19", true},
      {"::1", "::1", false},
      {"::", "::", false},
      {"fd00::51", "fd00::51", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},  // Longest zero run wins.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // A single zero stays.
      {"::ffff:10.1.2.3", "10.1.2.3", true},                  // Mapped prints dotted.
      {"::ffff:a01:203", "10.1.2.3", true},
      {"64:ff9b::10.1.2.3", "64:ff9b::a01:203", false},
  };
  for (const Case& c : cases) {
    auto address = platform::parseIpAddress(c.input);
    ASSERT_TRUE(address) << c.input;
    EXPECT_EQ(c.text, address->text()) << c.input;
    EXPECT_EQ(c.ipv4Form, address->hasIpv4Form()) << c.input;
    if (address->length == 16 && !address->hasIpv4Form()) {
      EXPECT_EQ(address, platform::parseIpAddress(address->text())) << c.input;
    }
  }
}

TEST(IpAddress, RejectsNonLiterals) {
  for (const char* text : {"", "host.test", "1.2.3", "1.2.3.256", "01.2.3.4", "1:2:3:4:5:6:7:8:9",
                           "1::2::3", ":1:2", "1:2:", "[::1]", "::ffff:1.2.3"}) {
    EXPECT_FALSE(platform::parseIpAddress(text)) << text;
  }
}

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"cdn.test:80", "cdn.test", "80", ""},
      {"[fd00::1]:443", "fd00::1", "443", ""},
      {":80", "", "80", ""},
      {"cdn.test", "", "", "address cdn.test: missing port in address"},
      {"fd00::1:80", "", "", "address fd00::1:80: too many colons in address"},
      {"[fd00::1]", "", "", "address [fd00::1]: missing port in address"},
      {"[fd00::1:80", "", "", "address [fd00::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    HostPort parts = splitHostPort(c.text);
    EXPECT_EQ(c.error, parts.error) << c.text;
    EXPECT_EQ(c.host, parts.host) << c.text;
    EXPECT_EQ(c.port, parts.port) << c.text;
  }
}

TEST(JoinHostPort, BracketsOnlyIpv6) {
  EXPECT_EQ("10.0.0.1:80", joinHostPort(*platform::parseIpAddress("::ffff:10.0.0.1"), "80"));
  EXPECT_EQ("[fd00::1]:80", joinHostPort(*platform::parseIpAddress("fd00::1"), "80"));
}

TEST(ResolveTcpEndpoint, NetworkDecidesTheFamily) {
  struct Case {
    const char* network;
    const char* text;
    const char* address;  // Empty: an error is expected.
  } cases[] = {
      {"tcp4", "10.0.0.1:80", "10.0.0.1"},
      {"tcp4", "[::ffff:10.0.0.1]:80", "10.0.0.1"},
      {"tcp4", "[fd00::1]:80", ""},
      {"tcp6", "[fd00::1]:80", "fd00::1"},
      {"tcp6", "10.0.0.1:80", ""},
      {"tcp", "[fd00::1]:443", "fd00::1"},
      {"tcp", "10.0.0.1:443", "10.0.0.1"},
      {"tcp", "10.0.0.1:http", ""},
      {"tcp", "10.0.0.1", ""},
  };
  for (const Case& c : cases) {
    EndpointResult result = resolveTcpEndpoint(c.network, c.text);
    if (*c.address == '\0') {
      EXPECT_FALSE(result.error.empty()) << c.network << " " << c.text;
      continue;
    }
    EXPECT_EQ("", result.error) << c.network << " " << c.text;
    EXPECT_EQ(c.address, result.endpoint.address.text()) << c.network << " " << c.text;
  }
  EXPECT_EQ(443, resolveTcpEndpoint("tcp", "10.0.0.1:443").endpoint.port);
}

TEST(IsOwnListenAddress, MatchesBothForms) {
  EXPECT_TRUE(isOwnListenAddress(*platform::parseIpAddress("127.0.0.19")));
  EXPECT_TRUE(isOwnListenAddress(*platform::parseIpAddress("::ffff:127.0.0.19")));
  EXPECT_FALSE(isOwnListenAddress(*platform::parseIpAddress("127.0.0.1")));
  EXPECT_FALSE(isOwnListenAddress(*platform::parseIpAddress("::1")));
}
