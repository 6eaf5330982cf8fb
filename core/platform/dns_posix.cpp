#include "core/platform/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

// A chain longer than this is a loop or a misconfigured zone.
constexpr int kMaxChain = 8;

bool sameName(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct QueryOutcome {
  std::vector<IpAddress> addresses;
  int failure = 0;  ///< The resolver's h_errno; 0 when the query was answered.
};

struct Resolver {
  struct __res_state state;
  bool ready = false;
  Resolver() {
    std::memset(&state, 0, sizeof state);
    ready = ::res_ninit(&state) == 0;
  }
  ~Resolver() {
    if (ready) ::res_nclose(&state);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
};

// Asks for one record type and follows the CNAME chain that the answer
// section holds; a chain that ends without addresses is asked again under
// its last name, as a server that does not recurse for us leaves it.
QueryOutcome query(Resolver& resolver, std::string name, ns_type type) {
  QueryOutcome outcome;
  std::vector<unsigned char> answer(65536);
  for (int hop = 0; hop < kMaxChain; ++hop) {
    int length = ::res_nquery(&resolver.state, name.c_str(), ns_c_in, type, answer.data(),
                              static_cast<int>(answer.size()));
    if (length < 0) {
      outcome.failure = resolver.state.res_h_errno;
      return outcome;
    }
    ns_msg message;
    if (::ns_initparse(answer.data(), length, &message) != 0) {
      outcome.failure = NO_RECOVERY;
      return outcome;
    }
    const int count = ns_msg_count(message, ns_s_an);
    std::vector<ns_rr> records;
    for (int i = 0; i < count; ++i) {
      ns_rr record;
      if (::ns_parserr(&message, ns_s_an, i, &record) == 0) records.push_back(record);
    }
    // Walk the chain from the asked name; the records may come in any order.
    std::string current = name;
    for (int link = 0; link < kMaxChain; ++link) {
      bool moved = false;
      for (const ns_rr& record : records) {
        if (ns_rr_type(record) != ns_t_cname || !sameName(ns_rr_name(record), current)) continue;
        char target[NS_MAXDNAME];
        if (::dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record), target,
                        sizeof target) < 0)
          continue;
        current = target;
        moved = true;
        break;
      }
      if (!moved) break;
    }
    const std::size_t size = type == ns_t_a ? 4 : 16;
    for (const ns_rr& record : records) {
      if (ns_rr_type(record) != type || ns_rr_rdlen(record) != size ||
          !sameName(ns_rr_name(record), current))
        continue;
      IpAddress address;
      address.length = static_cast<std::uint8_t>(size);
      std::memcpy(address.bytes.data(), ns_rr_rdata(record), size);
      outcome.addresses.push_back(address);
    }
    if (!outcome.addresses.empty() || sameName(current, name)) return outcome;
    name = current;
  }
  return outcome;
}

std::string failureText(int failure) {
  switch (failure) {
    case HOST_NOT_FOUND:
      return "no such host";
    case TRY_AGAIN:
      return "no answer from the DNS servers";
    case NO_RECOVERY:
      return "non-recoverable name server failure";
    default:
      return "no address for this name";
  }
}

}  // namespace

ResolveResult resolveHostWithoutHostsFile(std::string_view host) {
  std::string name(host);
  if (auto literal = parseIpAddress(name)) return {{*literal}, {}};
  if (name.empty()) return {{}, "lookup : no such host"};
  Resolver resolver;
  if (!resolver.ready) return {{}, "lookup " + name + ": cannot read the resolver configuration"};
  QueryOutcome four = query(resolver, name, ns_t_a);
  QueryOutcome six = query(resolver, name, ns_t_aaaa);
  ResolveResult result;
  result.addresses = std::move(four.addresses);
  result.addresses.insert(result.addresses.end(), six.addresses.begin(), six.addresses.end());
  if (result.addresses.empty()) {
    // "No such host" from either query says more than the other's "no data".
    int failure = four.failure == HOST_NOT_FOUND || six.failure == HOST_NOT_FOUND ? HOST_NOT_FOUND
                  : four.failure != 0 && four.failure != NO_DATA                  ? four.failure
                                                                                  : six.failure;
    result.error = "lookup " + name + ": " + failureText(failure);
  }
  return result;
}

}  // namespace platform
