// Asking the system's DNS resolver for the SRV records of a name. The
// answer comes back as a DNS message (RFC 1035) for the library's own
// checked reader (discovery/srv_answer.h), whatever the platform's
// resolver hands out: where it gives records rather than a message, the
// platform writes them into one.
#ifndef ALMANAC_PLATFORM_DNS_H
#define ALMANAC_PLATFORM_DNS_H

#include <cstddef>

namespace almanac::platform {

enum class DnsStatus {
  kAnswer,      // *length bytes of answer in the buffer
  kNoSuchName,  // the name or its SRV records do not exist
  kTimedOut,    // no answer in time (or the servers failed for now)
  kFailed,      // no resolver, or it refused the question
};

// The largest answer the lookup hands out.
constexpr size_t kMaxDnsAnswer = 65535;

// Queries name (text form) for SRV records of class IN, waiting about
// timeout_ms milliseconds in all (-1: the resolver's own limits). The
// answer goes to answer[0..capacity).
[[nodiscard]] DnsStatus query_srv(const char* name, int timeout_ms, unsigned char* answer,
                                  size_t capacity, size_t* length) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_DNS_H
