// The bounded wait of the synchronous calls.
#include "engine/sync_wait.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"

namespace almanac {

struct timeval* sync_timeout(LDAP* ld, struct timeval* storage) noexcept {
  int64_t us;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    us = ld->sync_timeout_us;
  }
  if (us < 0) return nullptr;
  storage->tv_sec = static_cast<decltype(storage->tv_sec)>(us / 1000000);
  storage->tv_usec = static_cast<decltype(storage->tv_usec)>(us % 1000000);
  return storage;
}

int wait_for_sync_result(LDAP* ld, int msgid, LDAPMessage** res) noexcept {
  *res = nullptr;
  struct timeval storage;
  struct timeval* timeout = sync_timeout(ld, &storage);
  int rc = ldap_result(ld, msgid, 1, timeout, res);
  if (rc != 0) return rc;
  if (*res != nullptr) {
    ldap_msgfree(*res);
    *res = nullptr;
  }
  (void)ldap_abandon(ld, msgid);
  record_error(ld, LDAP_TIMEOUT);
  return -1;
}

}  // namespace almanac
