// SRV queries through the system resolver's res_nquery, with a private
// resolver state per call, so that threads never share one and the time
// limit set here touches no one else.
#include "platform/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

namespace almanac::platform {

DnsStatus query_srv(const char* name, int timeout_ms, unsigned char* answer, size_t capacity,
                    size_t* length) noexcept {
  *length = 0;
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return DnsStatus::kFailed;
  if (timeout_ms >= 0) {
    // One try per server, the time shared among the servers (whole
    // seconds: the resolver counts no finer).
    const int servers = state.nscount > 0 ? state.nscount : 1;
    int per_server = timeout_ms / 1000 / servers;
    state.retrans = per_server > 0 ? per_server : 1;
    state.retry = 1;
  }
  const int cap = capacity > static_cast<size_t>(kMaxDnsAnswer) ? static_cast<int>(kMaxDnsAnswer)
                                                               : static_cast<int>(capacity);
  const int n = res_nquery(&state, name, ns_c_in, ns_t_srv, answer, cap);
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (n >= 0) {
    *length = static_cast<size_t>(n) > capacity ? capacity : static_cast<size_t>(n);
    return DnsStatus::kAnswer;
  }
  switch (herr) {
    case HOST_NOT_FOUND:
    case NO_DATA:
      return DnsStatus::kNoSuchName;
    case TRY_AGAIN:
      return DnsStatus::kTimedOut;
    default:
      return DnsStatus::kFailed;
  }
}

}  // namespace almanac::platform
