// Thread-local slots on pthread keys.

#include "platform/thread_local.h"

#include <pthread.h>

namespace almanac::platform {

// On failure the key is left unchanged and false returned; on success the pthread key is stored
// widened into the uintptr_t field.
bool tls_allocate(TlsKey* key, void (*destructor)(void*)) noexcept {
  pthread_key_t k;
  if (pthread_key_create(&k, destructor) != 0) return false;
  key->value = static_cast<uintptr_t>(k);
  return true;
}

// The delete result is ignored, and the destructor does not run for values threads still hold.
void tls_release(TlsKey key) noexcept { (void)pthread_key_delete(static_cast<pthread_key_t>(key.value)); }

void* tls_get(TlsKey key) noexcept {
  return pthread_getspecific(static_cast<pthread_key_t>(key.value));
}

bool tls_set(TlsKey key, void* value) noexcept {
  // pthread_setspecific returns nonzero when it fails, for example when memory runs out.
  return pthread_setspecific(static_cast<pthread_key_t>(key.value), value) == 0;
}

}  // namespace almanac::platform
