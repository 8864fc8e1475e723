// Ending a handle. The exported ldap_unbind, ldap_unbind_s and
// ldap_unbind_ext (ldap.h) are thin wrappers over teardown_handle.
#ifndef ALMANAC_SESSION_TEARDOWN_H
#define ALMANAC_SESSION_TEARDOWN_H

#include "ldap.h"

namespace almanac {

// Releases the engine's requests, connections (sending an unbind on each
// live one when send_unbind_requests is set; failures are ignored) and
// queued responses, calls the legacy unbind hook and the dispose-handle
// callback, detaches the handle from its memory cache and frees the handle
// through free_handle. Must not run while other threads still use the
// handle. Returns 0, or LDAP_PARAM_ERROR for a null handle.
int teardown_handle(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    bool send_unbind_requests) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_TEARDOWN_H
