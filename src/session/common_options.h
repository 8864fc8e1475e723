// The general options that programs written for other LDAP C libraries
// set: the time-out of synchronous calls (LDAP_OPT_TIMEOUT), the connect
// time-out as a struct timeval (LDAP_OPT_NETWORK_TIMEOUT), the servers as
// URLs (LDAP_OPT_URI) and a search base kept for the application
// (LDAP_OPT_DEFBASE).
#ifndef ALMANAC_SESSION_COMMON_OPTIONS_H
#define ALMANAC_SESSION_COMMON_OPTIONS_H

#include "ldap.h"

namespace almanac {

[[nodiscard]] bool is_common_option(int option) noexcept;

// ldap_get_option / ldap_set_option for them. REQUIRES: LOCK_OPTIONS held
// for a real handle. 0, or -1 with the error recorded.
[[nodiscard]] int get_common_option(LDAP* ld, int option, void* out) noexcept;
[[nodiscard]] int set_common_option(LDAP* ld, int option, const void* value) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_COMMON_OPTIONS_H
