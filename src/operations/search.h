// Building a SearchRequest, shared by the search entry points and by any
// later caller that re-sends a search (URL searches, referrals).
#ifndef ALMANAC_OPERATIONS_SEARCH_H
#define ALMANAC_OPERATIONS_SEARCH_H

#include "ldap.h"

namespace almanac {

// The filter used when a search gives none.
inline constexpr const char* kDefaultFilter = "(objectclass=*)";

// Encodes a whole SearchRequest message for msgid into a new element. A
// size or time limit of -1 means the handle's. base and filter must not be
// null. Returns 0 with the element in *out, or LDAP_NO_MEMORY,
// LDAP_ENCODING_ERROR, LDAP_FILTER_ERROR or the control writer's code, all
// recorded in the error state (nothing is left allocated).
[[nodiscard]] int build_search_request(LDAP* ld, const char* base, int scope, const char* filter,
                                       char** attrs, int attrsonly, LDAPControl** serverctrls,
                                       int timelimit, int sizelimit, int msgid,
                                       BerElement** out) noexcept;

// Waits for the whole result of msgid and returns its result code. A wait
// that runs out frees any partial result, abandons the search (so the server
// stops sending and later entries are dropped) and gives LDAP_TIMEOUT.
[[nodiscard]] int wait_for_search(LDAP* ld, int msgid, struct timeval* timeout,
                                  LDAPMessage** res) noexcept;

}  // namespace almanac

#endif  // ALMANAC_OPERATIONS_SEARCH_H
