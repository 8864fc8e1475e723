// The server a URL search is sent to, shared by the URL search entry points
// and their tests.
#ifndef ALMANAC_UTILITIES_URL_SEARCH_H
#define ALMANAC_UTILITIES_URL_SEARCH_H

#include "engine/request.h"
#include "ldap.h"

namespace almanac {

// Builds the one endpoint for a parsed URL: its host, or the handle's
// default host when it names none; its port, or when it gives none the
// handle's default port (for a URL without a host), 636 for ldaps:// and
// 389 otherwise; secure for ldaps://. Returns a new endpoint (freed with
// free_endpoints), or null with LDAP_NO_MEMORY recorded.
[[nodiscard]] ServerEndpoint* url_endpoint(LDAP* ld, const LDAPURLDesc* url) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_URL_SEARCH_H
