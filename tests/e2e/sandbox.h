#pragma once

#include <string>
#include <vector>

namespace e2e {

/// Moves this process, before it starts any thread, into a private network
/// namespace (only `lo`, up, with the stand-in IPv6 addresses) and a private
/// mount namespace in which /etc is read-only, name look-ups go to the hosts
/// file and then to DNS on 127.0.0.1 (the stand-in DNS, when a test runs it),
/// and tests can bind a hosts file of their own over /etc/hosts.
/// Nothing a test does can then reach another machine or the real hosts file.
/// Falls back to a user namespace when the process is not root.
void enterSandbox();

/// Why the tests cannot run here; empty when the sandbox is ready.
const std::string& sandboxProblem();

/// True when the stand-in IPv6 addresses could be put on `lo`.
bool ipv6Available();

/// A scratch directory on a tmpfs of the sandbox's own.
const std::string& scratchDirectory();

/// Removes the scratch directory's mount point from the real /tmp.
void leaveSandbox();

/// The IPv6 addresses that stand-in servers may listen on.
const std::vector<std::string>& standInIpv6Addresses();

}  // namespace e2e
