// Starting Cyrus SASL once per process and mapping its result codes. Cyrus
// keeps process-wide state (its mechanism list) and by default does no
// locking of its own, so it is given the platform's mutexes before it
// starts; after that, each bind uses its own Cyrus connection and needs no
// lock of ours.
#include "sasl/cyrus.h"

#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>

#include <atomic>

#include "ldap.h"
#include "platform/mutex.h"
#include "platform/once.h"

namespace almanac {
namespace {

void* mutex_alloc() { return platform::mutex_create(); }
int mutex_lock(void* m) { return platform::mutex_lock(static_cast<platform::Mutex*>(m)) ? 0 : -1; }
int mutex_unlock(void* m) {
  return platform::mutex_unlock(static_cast<platform::Mutex*>(m)) ? 0 : -1;
}
void mutex_free(void* m) { platform::mutex_destroy(static_cast<platform::Mutex*>(m)); }

std::atomic<bool> started{false};
int start_result = SASL_FAIL;

}  // namespace

int start_sasl_library() noexcept {
  if (started.load(std::memory_order_acquire)) return start_result;
  platform::init_mutex_lock();
  if (!started.load(std::memory_order_relaxed)) {
    sasl_set_mutex(mutex_alloc, mutex_lock, mutex_unlock, mutex_free);
    start_result = sasl_client_init(nullptr);
    started.store(true, std::memory_order_release);
  }
  platform::init_mutex_unlock();
  return start_result;
}

void stop_sasl_library() noexcept {
  platform::init_mutex_lock();
  if (started.load(std::memory_order_relaxed)) {
    // Cyrus frees its mechanism list and plugins; it would otherwise keep
    // them, and our mutex functions, after the library is gone.
    if (start_result == SASL_OK) sasl_client_done();
    start_result = SASL_FAIL;
    started.store(false, std::memory_order_release);
  }
  platform::init_mutex_unlock();
}

int ldap_code_for_sasl(int sasl_result) noexcept {
  switch (sasl_result) {
    case SASL_OK:
    case SASL_CONTINUE:
      return LDAP_SUCCESS;
    case SASL_NOMEM:
      return LDAP_NO_MEMORY;
    case SASL_NOMECH:
    case SASL_TOOWEAK:
    case SASL_ENCRYPT:
      return LDAP_AUTH_UNKNOWN;
    case SASL_BADPARAM:
      return LDAP_PARAM_ERROR;
    case SASL_INTERACT:
    case SASL_NOUSER:
    case SASL_BADAUTH:
    case SASL_BADSERV:
    case SASL_BADPROT:
    default:
      return LDAP_LOCAL_ERROR;
  }
}

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL
