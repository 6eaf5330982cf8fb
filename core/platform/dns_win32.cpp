#include "core/platform/dns.h"

// In this order: windns.h needs the types of windows.h, which must come
// after winsock2.h.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "core/platform/text_win32.h"

namespace platform {
namespace {

// Microsoft's DNS constants page: DNS_QUERY_NO_HOSTS_FILE "prevents the DNS
// query from consulting the HOSTS file"; DNS_QUERY_WIRE_ONLY "directs DNS to
// perform a query using the network only, bypassing local information";
// DNS_QUERY_BYPASS_CACHE "bypasses the resolver cache on the lookup". The DNS
// Client service preloads its cache with the hosts file's entries, so leaving
// out the file alone could still answer from a cached hosts line: the cache is
// bypassed and the query goes on the wire. NetBIOS and multicast (LLMNR)
// answers are not DNS answers either.
constexpr DWORD kQueryOptions = DNS_QUERY_WIRE_ONLY | DNS_QUERY_NO_HOSTS_FILE |
                                DNS_QUERY_BYPASS_CACHE | DNS_QUERY_NO_NETBT |
                                DNS_QUERY_NO_MULTICAST | DNS_QUERY_TREAT_AS_FQDN;

struct QueryOutcome {
  std::vector<IpAddress> addresses;
  DNS_STATUS status = 0;
};

// DnsQuery_W follows the CNAME chain itself: the answer section holds the
// chain's CNAME records and then the address records of its last name.
QueryOutcome query(const std::wstring& name, WORD type) {
  QueryOutcome outcome;
  PDNS_RECORD records = nullptr;
  outcome.status = ::DnsQuery_W(name.c_str(), type, kQueryOptions, nullptr, &records, nullptr);
  // A failed query is not promised to leave the list empty: whatever it
  // returned is freed, and only a successful answer is read.
  for (PDNS_RECORD record = outcome.status == 0 ? records : nullptr; record;
       record = record->pNext) {
    if (record->Flags.S.Section != DnsSectionAnswer || record->wType != type) continue;
    IpAddress address;
    if (type == DNS_TYPE_A) {
      address.length = 4;
      // IP4_ADDRESS is kept in network byte order.
      std::memcpy(address.bytes.data(), &record->Data.A.IpAddress, 4);
    } else {
      address.length = 16;
      std::memcpy(address.bytes.data(), record->Data.AAAA.Ip6Address.IP6Byte, 16);
    }
    outcome.addresses.push_back(address);
  }
  if (records != nullptr) ::DnsRecordListFree(records, DnsFreeRecordList);
  return outcome;
}

}  // namespace

ResolveResult resolveHostWithoutHostsFile(std::string_view host) {
  std::string name(host);
  if (auto literal = parseIpAddress(name)) return {{*literal}, {}};
  if (name.empty()) return {{}, "lookup : " + systemMessage(DNS_ERROR_RCODE_NAME_ERROR)};
  const std::wstring wide = widenUtf8(name);
  QueryOutcome four = query(wide, DNS_TYPE_A);
  QueryOutcome six = query(wide, DNS_TYPE_AAAA);
  ResolveResult result;
  result.addresses = std::move(four.addresses);
  result.addresses.insert(result.addresses.end(), six.addresses.begin(), six.addresses.end());
  if (result.addresses.empty()) {
    // A name that does not exist says more than the other type's "no records".
    DNS_STATUS status =
        four.status == DNS_ERROR_RCODE_NAME_ERROR || six.status == DNS_ERROR_RCODE_NAME_ERROR
            ? DNS_ERROR_RCODE_NAME_ERROR
        : four.status != 0 ? four.status
        : six.status != 0  ? six.status
                           : DNS_INFO_NO_RECORDS;
    result.error = "lookup " + name + ": " + systemMessage(static_cast<unsigned long>(status));
  }
  return result;
}

}  // namespace platform
