// ldap_x_domain2hostlist: the SRV records of _ldap._tcp.<domain> through
// the system's resolver, read by the library's own checked reader and put
// into the order of RFC 2782.
#include "discovery/domain_host_list.h"

#include <cstring>

#include "core/handle.h"
#include "core/memory.h"
#include "discovery/srv_order.h"
#include "ldap.h"
#include "platform/dns.h"

namespace almanac {
namespace {

constexpr char kServicePrefix[] = "_ldap._tcp.";

// A domain that can be asked for: labels of letters, digits, '-' and '_'
// separated by single dots (one final dot allowed), short enough for the
// full name to fit DNS.
bool is_domain_name(const char* domain) noexcept {
  const size_t len = std::strlen(domain);
  if (len == 0 || len + sizeof kServicePrefix - 1 > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(domain[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

int host_list_from_srv_answer(const unsigned char* msg, size_t length, char** hostlist) noexcept {
  *hostlist = nullptr;
  SrvRecord* records = nullptr;
  size_t count = 0;
  switch (parse_srv_answer(msg, length, &records, &count)) {
    case SrvAnswerStatus::kRecords:
      break;
    case SrvAnswerStatus::kNoRecords:
      return LDAP_UNAVAILABLE;
    case SrvAnswerStatus::kMalformed:
      return LDAP_DECODING_ERROR;
    case SrvAnswerStatus::kNoMemory:
      return LDAP_NO_MEMORY;
  }
  MemBlock owned(records);
  if (!order_srv_records(records, count, nullptr, nullptr)) return LDAP_NO_MEMORY;
  bool no_memory = false;
  *hostlist = srv_host_list(records, count, &no_memory);
  if (*hostlist != nullptr) return LDAP_SUCCESS;
  return no_memory ? LDAP_NO_MEMORY : LDAP_UNAVAILABLE;
}

int domain_host_list(const char* domain, int timeout_ms, char** hostlist) noexcept {
  if (hostlist == nullptr) return LDAP_PARAM_ERROR;
  *hostlist = nullptr;
  if (domain == nullptr || !is_domain_name(domain)) return LDAP_PARAM_ERROR;
  char name[256];
  std::memcpy(name, kServicePrefix, sizeof kServicePrefix - 1);
  std::memcpy(name + sizeof kServicePrefix - 1, domain, std::strlen(domain) + 1);
  MemBlock answer(mem_alloc(platform::kMaxDnsAnswer));
  if (answer.get() == nullptr) return LDAP_NO_MEMORY;
  auto* msg = static_cast<unsigned char*>(answer.get());
  size_t length = 0;
  switch (platform::query_srv(name, timeout_ms, msg, platform::kMaxDnsAnswer, &length)) {
    case platform::DnsStatus::kAnswer:
      return host_list_from_srv_answer(msg, length, hostlist);
    case platform::DnsStatus::kNoSuchName:
      return LDAP_UNAVAILABLE;
    case platform::DnsStatus::kTimedOut:
      return LDAP_CONNECT_ERROR;
    case platform::DnsStatus::kFailed:
      break;
  }
  return LDAP_CONNECT_ERROR;
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_x_domain2hostlist(const char* domain, char** hostlist) {
  almanac::ensure_initialised();
  // The defaults' connect time-out bounds the wait for DNS too.
  return almanac::domain_host_list(domain, almanac::handle_defaults()->connect_timeout, hostlist);
}
