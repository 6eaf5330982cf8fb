#include "core/tls_client_hello.h"

#include <cstdint>

namespace {

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHello = 0x01;
constexpr std::uint16_t kServerNameExtension = 0x0000;
constexpr std::uint8_t kHostNameType = 0x00;
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxLabel = 63;

// Reads big-endian fields off the front of a byte range; any read past its
// end leaves the reader failed for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }

  std::uint32_t number(std::size_t size) {
    if (failed_ || bytes_.size() < size) {
      failed_ = true;
      return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
      value = value << 8 | static_cast<std::uint8_t>(bytes_[i]);
    bytes_.remove_prefix(size);
    return value;
  }

  std::string_view take(std::size_t size) {
    if (failed_ || bytes_.size() < size) {
      failed_ = true;
      return {};
    }
    std::string_view part = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return part;
  }

  void skip(std::size_t size) { take(size); }

  /// A field preceded by its length in `lengthSize` bytes.
  std::string_view vector(std::size_t lengthSize) { return take(number(lengthSize)); }

 private:
  std::string_view bytes_;
  bool failed_ = false;
};

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 bytes: the
// name goes on to a DNS query, and nothing else may reach one.
bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDnsName) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed || ++label > kMaxLabel) return false;
  }
  return label > 0;
}

}  // namespace

std::optional<std::string> parseServerName(std::string_view bytes) {
  Reader record(bytes);
  if (record.number(1) != kHandshakeRecord) return std::nullopt;
  if (record.number(1) != 3) return std::nullopt;  // Major version of SSL 3 and every TLS.
  record.skip(1);
  std::uint32_t recordLength = record.number(2);
  if (record.failed()) return std::nullopt;
  // The ClientHello may go on in a later record; what this one holds of it
  // is all there is to look at.
  std::string_view payload = bytes.substr(5, recordLength);

  Reader hello(payload);
  if (hello.number(1) != kClientHello) return std::nullopt;
  hello.skip(3);    // Handshake length.
  hello.skip(2);    // Client version.
  hello.skip(32);   // Random.
  hello.vector(1);  // Session id.
  hello.vector(2);  // Cipher suites.
  hello.vector(1);  // Compression methods.
  Reader extensions(hello.vector(2));
  if (hello.failed()) return std::nullopt;
  while (!extensions.failed()) {
    std::uint32_t type = extensions.number(2);
    std::string_view data = extensions.vector(2);
    if (extensions.failed()) break;
    if (type != kServerNameExtension) continue;
    Reader list(data);
    Reader names(list.vector(2));
    while (!names.failed()) {
      std::uint32_t nameType = names.number(1);
      std::string_view name = names.vector(2);
      if (names.failed()) break;
      if (nameType != kHostNameType) continue;
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      if (!isDnsName(name)) return std::nullopt;
      return std::string(name);
    }
    return std::nullopt;
  }
  return std::nullopt;
}
