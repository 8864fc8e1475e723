// The element a request (or a control value) is encoded into, made with
// the handle's BER options.
#ifndef ALMANAC_CORE_REQUEST_BER_H
#define ALMANAC_CORE_REQUEST_BER_H

#include "lber.h"
#include "ldap.h"

namespace almanac {

// Allocates an element for encoding a request with the handle's
// ber_options. Returns 0, or LDAP_NO_MEMORY (recorded) with *out null.
// Takes LOCK_OPTIONS.
[[nodiscard]] int allocate_request_ber(LDAP* ld, BerElement** out) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_REQUEST_BER_H
