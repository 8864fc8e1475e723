// The SASL bind request as the interactive binds send it. It differs from
// ldap_sasl_bind in one point: SASL tells an empty response from none (an
// EXTERNAL initial response is empty but present), so the caller says
// whether empty credentials are to be sent.
#ifndef ALMANAC_OPERATIONS_BIND_H
#define ALMANAC_OPERATIONS_BIND_H

#include "ldap.h"

namespace almanac {

// ldap_sasl_bind for a non-null handle; with empty_credentials, credentials
// of length 0 (and a non-null value) are sent as an empty octet string
// instead of being left out.
[[nodiscard]] int send_sasl_bind(LDAP* ld, const char* dn, const char* mechanism,
                                 const struct berval* cred, bool empty_credentials,
                                 LDAPControl** serverctrls, int* msgidp) noexcept;

}  // namespace almanac

#endif  // ALMANAC_OPERATIONS_BIND_H
