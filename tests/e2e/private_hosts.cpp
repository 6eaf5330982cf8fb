#include "tests/e2e/private_hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

constexpr const char* kSystemHostsPath = "/etc/hosts";

void writeWhole(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

PrivateHostsFile::PrivateHostsFile(std::string_view content) {
  static std::atomic<int> counter{0};
  path_ = scratchDirectory() + "/hosts-" + std::to_string(++counter);
  writeWhole(path_, content);
  if (::mount(path_.c_str(), kSystemHostsPath, nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind the private hosts file over /etc/hosts: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

PrivateHostsFile::~PrivateHostsFile() {
  if (mounted_) ::umount2(kSystemHostsPath, MNT_DETACH);
  ::unlink(path_.c_str());
}

std::string PrivateHostsFile::read() const {
  std::ifstream in(kSystemHostsPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void PrivateHostsFile::write(std::string_view content) { writeWhole(kSystemHostsPath, content); }

bool PrivateHostsFile::makeReadOnly() {
  return ::mount(nullptr, kSystemHostsPath, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
         0;
}

std::string programLine(std::string_view address, std::string_view name) {
  return std::string(address) + " " + std::string(name) + " #ZEPHIQ";
}

}  // namespace e2e
