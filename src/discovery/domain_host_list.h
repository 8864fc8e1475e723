// A domain's LDAP servers from DNS (ldap_x_domain2hostlist), for the
// application and for URLs without a host whose DN names a domain.
#ifndef ALMANAC_DISCOVERY_DOMAIN_HOST_LIST_H
#define ALMANAC_DISCOVERY_DOMAIN_HOST_LIST_H

#include "discovery/srv_answer.h"

namespace almanac {

// The host list of the SRV answer msg (ordered, from the allocation
// hooks) in *hostlist, and an LDAP result code: LDAP_UNAVAILABLE when the
// answer names no server, LDAP_DECODING_ERROR when it is broken or
// hostile.
[[nodiscard]] int host_list_from_srv_answer(const unsigned char* msg, size_t length,
                                            char** hostlist) noexcept;

// The servers of domain (the domain whose SRV records are looked up, e.g.
// "example.com"), waiting about timeout_ms for DNS (-1: the resolver's own
// limits). Result codes as ldap_x_domain2hostlist.
[[nodiscard]] int domain_host_list(const char* domain, int timeout_ms, char** hostlist) noexcept;

}  // namespace almanac

#endif  // ALMANAC_DISCOVERY_DOMAIN_HOST_LIST_H
