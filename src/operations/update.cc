// Shared steps of the update operations.

#include "engine/sync_wait.h"
#include "operations/update.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "engine/request.h"

namespace almanac {

// Controls are written first; if that fails the element is freed here, because the engine never
// received it.
int finish_and_send(LDAP* ld, int msgid, ber_tag_t request_tag, const char* dn, BerElement* ber,
                    LDAPControl** serverctrls, int* msgidp) noexcept {
  int rc = put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  // Once sent, the element belongs to the engine, so a failed send frees nothing here.
  int sent = send_initial_request(ld, msgid, request_tag, dn, ber);
  *msgidp = sent;
  // A negative send result is still stored in *msgidp, while the return carries the recorded code.
  return sent < 0 ? ldap_get_lderrno(ld, nullptr, nullptr) : LDAP_SUCCESS;
}

int encoding_failed(LDAP* ld, BerElement* ber) noexcept {
  ber_free(ber, 1);
  return record_error(ld, LDAP_ENCODING_ERROR);
}

int wait_for_update(LDAP* ld, int msgid) noexcept {
  LDAPMessage* res = nullptr;
  if (wait_for_sync_result(ld, msgid, &res) == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  // Passing 1 makes ldap_result2error free the result after reading its code.
  return ldap_result2error(ld, res, 1);
}

bool legacy_cache_enabled(LDAP* ld, void (*slot)()) noexcept {
  return ld->cache_enabled != 0 && slot != nullptr;
}

// Kept out of the template so the template never needs the lock declarations.
void legacy_cache_lock(LDAP* ld, bool take) noexcept {
  if (take) {
    lock_acquire(ld, LOCK_LEGACY_CACHE);
  } else {
    lock_release(ld, LOCK_LEGACY_CACHE);
  }
}

}  // namespace almanac
