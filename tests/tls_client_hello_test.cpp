#include "core/tls_client_hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string be(std::uint32_t value, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string withLength(const std::string& body, int lengthSize) {
  return be(body.size(), lengthSize) + body;
}

std::string extension(std::uint16_t type, const std::string& data) {
  return be(type, 2) + withLength(data, 2);
}

std::string serverNameExtension(const std::string& name, std::uint8_t nameType = 0) {
  return extension(0, withLength(be(nameType, 1) + withLength(name, 2), 2));
}

// A ClientHello as a TLS 1.2/1.3 client sends it, in one handshake record.
std::string clientHello(const std::vector<std::string>& extensions,
                        std::uint8_t handshakeType = 1) {
  std::string body = be(0x0303, 2) + std::string(32, 'r') + withLength(std::string(32, 's'), 1) +
                     withLength(be(0x1301, 2) + be(0xc02f, 2), 2) +
                     withLength(std::string(1, '\0'), 1);
  std::string all;
  for (const std::string& one : extensions) all += one;
  if (!extensions.empty()) body += withLength(all, 2);
  std::string handshake = be(handshakeType, 1) + withLength(body, 3);
  return "\x16\x03\x01" + withLength(handshake, 2);
}

TEST(ParseServerName, Table) {
  const std::string supportedGroups = extension(10, withLength(be(29, 2), 2));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"SNI only", clientHello({serverNameExtension("cdn.example.com")}), "cdn.example.com"},
      {"SNI after other extensions",
       clientHello({supportedGroups, serverNameExtension("Dl.Example.NET")}), "Dl.Example.NET"},
      {"trailing dot dropped", clientHello({serverNameExtension("a.example.")}), "a.example"},
      {"no SNI", clientHello({supportedGroups}), std::nullopt},
      {"no extensions at all", clientHello({}), std::nullopt},
      {"name of another type", clientHello({serverNameExtension("x.example", 1)}), std::nullopt},
      {"not a DNS name", clientHello({serverNameExtension("a b\r\nHost: x")}), std::nullopt},
      {"empty name", clientHello({serverNameExtension("")}), std::nullopt},
      {"empty label", clientHello({serverNameExtension("a..example")}), std::nullopt},
      {"two trailing dots", clientHello({serverNameExtension("a.example..")}), std::nullopt},
      {"label too long", clientHello({serverNameExtension(std::string(64, 'a') + ".example")}),
       std::nullopt},
      {"server hello, not client hello", clientHello({serverNameExtension("cdn.example.com")}, 2),
       std::nullopt},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: cdn.example.com\r\n\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"alert record", "\x15\x03\x03\x00\x02\x02\x28", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseServerName(c.bytes), c.expected) << c.what;
}

// A read may end anywhere: every cut before the name's last byte gives none,
// never a shortened name.
TEST(ParseServerName, CutShortGivesNoName) {
  const std::string whole = clientHello(
      {extension(10, withLength(be(29, 2), 2)), serverNameExtension("cdn.example.com")});
  ASSERT_EQ(parseServerName(whole), "cdn.example.com");
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_EQ(parseServerName(whole.substr(0, size)), std::nullopt) << size;
}

// A record length that claims more than the hello's fields, or a field that
// claims more than its record, must not read past either.
TEST(ParseServerName, LengthsThatLie) {
  std::string hello = clientHello({serverNameExtension("cdn.example.com")});
  std::string shortRecord = hello;
  shortRecord[4] = static_cast<char>(static_cast<std::uint8_t>(shortRecord[4]) - 3);
  EXPECT_EQ(parseServerName(shortRecord), std::nullopt);
  std::string longName = hello;
  longName[longName.size() - 16] = 0x7f;  // The name's length byte.
  EXPECT_EQ(parseServerName(longName), std::nullopt);
}

}  // namespace
