// The bounded wait of the synchronous calls.
#include "engine/sync_wait.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"

namespace almanac {

// The returned pointer is storage itself, so storage must outlive the wait; a negative
// sync_timeout_us means no limit and returns null, leaving storage untouched.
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

namespace {

int wait_bounded(LDAP* ld, int msgid, LDAPMessage** res, struct timeval* timeout) noexcept {
  int rc = ldap_result(ld, msgid, 1, timeout, res);
  // all is 1, so only the complete response counts; 0 means the time ran out, and any other value,
  // -1 included, is passed back as it is.
  if (rc != 0) return rc;
  if (*res != nullptr) {
    ldap_msgfree(*res);
    *res = nullptr;
  }
  (void)ldap_abandon(ld, msgid);
  // Recorded after the abandon, so LDAP_TIMEOUT is the handle's error whatever abandoning records.
  record_error(ld, LDAP_TIMEOUT);
  return -1;
}

}  // namespace

int wait_for_sync_result(LDAP* ld, int msgid, LDAPMessage** res) noexcept {
  *res = nullptr;
  struct timeval storage;
  return wait_bounded(ld, msgid, res, sync_timeout(ld, &storage));
}

int wait_for_setup_step(LDAP* ld, int msgid, LDAPMessage** res) noexcept {
  *res = nullptr;
  struct timeval storage;
  struct timeval* timeout = sync_timeout(ld, &storage);
  int32_t connect_ms;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    connect_ms = ld->connect_timeout;
  }
  if (connect_ms >= 0) {
    const int64_t sync_ms =
        timeout == nullptr ? -1 : int64_t{timeout->tv_sec} * 1000 + timeout->tv_usec / 1000;
    // The connect time-out wins when the synchronous wait has no limit or is longer: 2500 ms
    // against 30 s gives tv_sec 2, tv_usec 500000; a negative connect time-out keeps the
    // synchronous one.
    if (sync_ms < 0 || connect_ms < sync_ms) {
      storage.tv_sec = static_cast<decltype(storage.tv_sec)>(connect_ms / 1000);
      storage.tv_usec = static_cast<decltype(storage.tv_usec)>((connect_ms % 1000) * 1000);
      timeout = &storage;
    }
  }
  return wait_bounded(ld, msgid, res, timeout);
}

}  // namespace almanac
