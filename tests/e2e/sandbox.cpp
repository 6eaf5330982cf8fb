#include "tests/e2e/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {
namespace {

std::string gProblem = "the sandbox was not entered";
std::string gScratch;
bool gIpv6 = false;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

std::string writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return out ? std::string() : "cannot write " + path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs a tool found on PATH and waits for it; returns why it failed.
std::string runTool(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (status != 0) return arguments[0] + ": " + std::strerror(status);
  if (::waitpid(pid, &status, 0) < 0) return failure("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& argument : arguments) command += argument + " ";
    return command + "failed";
  }
  return {};
}

/// Root may unshare the two namespaces directly; anyone else (and a root
/// without CAP_SYS_ADMIN in a container) needs a user namespace in which
/// it is root, like `unshare -rnm`.
std::string enterNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return {};
  const std::string asRoot = failure("unshare(CLONE_NEWNET|CLONE_NEWNS)");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
    return asRoot + "; " + failure("unshare with CLONE_NEWUSER");
  if (std::string error = writeFile("/proc/self/setgroups", "deny"); !error.empty()) return error;
  if (std::string error = writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      !error.empty())
    return error;
  return writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

std::string bindMount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failure("bind " + source + " over " + target);
  return {};
}

/// A remount inside a user namespace must keep the flags the outer
/// namespace locked, so they are carried over.
std::string makeReadOnly(const char* path) {
  if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failure(std::string("bind ") + path + " over itself");
  struct statvfs info;
  if (::statvfs(path, &info) != 0) return failure(std::string("statvfs ") + path);
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (::mount(nullptr, path, nullptr, flags, nullptr) != 0)
    return failure(std::string("remount ") + path + " read-only");
  return {};
}

std::string makeScratchDirectory() {
  char path[] = "/tmp/vantrell-e2e-XXXXXX";
  if (::mkdtemp(path) == nullptr) return failure("mkdtemp");
  gScratch = path;
  if (::mount("tmpfs", path, "tmpfs", 0, "mode=0755") != 0) return failure("mount tmpfs");
  return {};
}

/// Look-ups must never leave the hosts file for a service outside the
/// namespace: systemd-resolved, mDNS and nscd are reached over Unix sockets,
/// which a network namespace does not cut off. DNS itself goes to port 53 on
/// `lo`: a test that needs a DNS server starts the stand-in one there
/// (stand_in_dns.h); otherwise nothing listens and a query fails at once.
std::string isolateNameLookups() {
  std::string nsswitch;
  bool sawHosts = false;
  std::istringstream lines(readFile("/etc/nsswitch.conf"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("hosts:", 0) == 0) {
      line = "hosts: files dns";
      sawHosts = true;
    }
    nsswitch += line + "\n";
  }
  if (!sawHosts) nsswitch += "hosts: files dns\n";
  const std::string nsswitchPath = gScratch + "/nsswitch.conf";
  const std::string resolvPath = gScratch + "/resolv.conf";
  if (std::string error = writeFile(nsswitchPath, nsswitch); !error.empty()) return error;
  if (std::string error =
          writeFile(resolvPath, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
      !error.empty())
    return error;
  if (exists("/etc/nsswitch.conf")) {
    if (std::string error = bindMount(nsswitchPath, "/etc/nsswitch.conf"); !error.empty())
      return error;
  }
  if (exists("/etc/resolv.conf")) {
    if (std::string error = bindMount(resolvPath, "/etc/resolv.conf"); !error.empty()) return error;
  }
  if (exists("/run/nscd") && ::mount("tmpfs", "/run/nscd", "tmpfs", 0, nullptr) != 0)
    return failure("hide /run/nscd");
  return {};
}

std::string bringUpLoopback() {
  if (std::string error = runTool({"ip", "link", "set", "lo", "up"}); !error.empty()) return error;
  gIpv6 = true;
  for (const std::string& address : standInIpv6Addresses()) {
    // nodad: the address is usable at once, without duplicate detection.
    if (!runTool({"ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"}).empty()) {
      gIpv6 = false;
      break;
    }
  }
  return {};
}

std::string prepare() {
  if (std::string error = enterNamespaces(); !error.empty()) return error;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failure("make mounts private");
  if (std::string error = makeScratchDirectory(); !error.empty()) return error;
  if (std::string error = bringUpLoopback(); !error.empty()) return error;
  // Read-only, so that a program replacing /etc/hosts by rename cannot leave
  // a temp file in the real /etc: it falls back to writing the bound file.
  if (std::string error = makeReadOnly("/etc"); !error.empty()) return error;
  if (std::string error = isolateNameLookups(); !error.empty()) return error;
  if (!exists("/etc/hosts")) return "/etc/hosts is missing, so nothing can be bound over it";
  return {};
}

}  // namespace

void enterSandbox() {
  std::string error = prepare();
  gProblem = error.empty() ? std::string() : "no private namespaces: " + error;
}

const std::string& sandboxProblem() { return gProblem; }

bool ipv6Available() { return gIpv6; }

const std::string& scratchDirectory() { return gScratch; }

void leaveSandbox() {
  if (gScratch.empty()) return;
  ::umount2(gScratch.c_str(), MNT_DETACH);
  ::rmdir(gScratch.c_str());
}

const std::vector<std::string>& standInIpv6Addresses() {
  static const std::vector<std::string> addresses = {
      "fd00::51", "fd00::52", "fd00::53", "fd00::54", "fd00::55", "fd00::56",
  };
  return addresses;
}

}  // namespace e2e
