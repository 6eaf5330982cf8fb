#pragma once

#include <string>
#include <string_view>

namespace e2e {

/// A hosts file of the test's own, bound over /etc/hosts for as long as the
/// object lives. Programs started meanwhile edit it, and the system resolver
/// answers from it first; names it lacks go to the stand-in DNS server
/// (stand_in_dns.h) when a test runs one.
class PrivateHostsFile {
 public:
  explicit PrivateHostsFile(std::string_view content);
  ~PrivateHostsFile();
  PrivateHostsFile(const PrivateHostsFile&) = delete;
  PrivateHostsFile& operator=(const PrivateHostsFile&) = delete;

  /// Why the file could not be put in place; empty when it is.
  const std::string& error() const { return error_; }

  /// The content of /etc/hosts, byte for byte.
  std::string read() const;
  /// Replaces the content in place, as the programs do.
  void write(std::string_view content);
  /// Makes every write to /etc/hosts fail, as without administrator rights.
  bool makeReadOnly();

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

/// The line the programs write for `name`: "<address> <name> #ZEPHIQ".
std::string programLine(std::string_view address, std::string_view name);

}  // namespace e2e
