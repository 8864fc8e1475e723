// Ending a handle: the unbind request and the teardown of everything a
// handle owns. The exported ldap_unbind, ldap_unbind_s and ldap_unbind_ext
// (ldap.h) are thin wrappers over teardown_handle.
#ifndef ALMANAC_ENGINE_UNBIND_H
#define ALMANAC_ENGINE_UNBIND_H

#include "lber.h"
#include "ldap.h"

namespace almanac {

// Sends an unbind request on sb. Returns 0, LDAP_NO_MEMORY,
// LDAP_ENCODING_ERROR or the control writer's code; a failed write records
// and returns LDAP_SERVER_DOWN.
[[nodiscard]] int send_unbind(LDAP* ld, Sockbuf* sb, LDAPControl** serverctrls, LDAPControl** clientctrls) noexcept;

// Frees every request, releases every connection (sending an unbind on each
// live one when send_unbind_requests is set; failures are ignored), frees
// queued responses, calls the legacy unbind hook and the dispose-handle
// callback, frees the handle's own fields, its locks and the handle. Must
// not run while other threads still use the handle. Returns 0, or
// LDAP_PARAM_ERROR for a null handle.
int teardown_handle(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    bool send_unbind_requests) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_UNBIND_H
