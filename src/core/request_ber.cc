// Allocating the element a request is encoded into.
#include "core/request_ber.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"

namespace almanac {

int allocate_request_ber(LDAP* ld, BerElement** out) noexcept {
  int options;
  {
    HandleLock guard(ld, LOCK_OPTIONS);
    options = ld->ber_options;
  }
  *out = ber_alloc_t(options);
  if (*out == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  return LDAP_SUCCESS;
}

}  // namespace almanac
