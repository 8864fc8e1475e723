// Thread-local slots on pthread keys, and thread identifiers.

#include "platform/thread_local.h"

#include <pthread.h>

#include <atomic>

namespace almanac::platform {

bool tls_allocate(TlsKey* key, void (*destructor)(void*)) noexcept {
  pthread_key_t k;
  if (pthread_key_create(&k, destructor) != 0) return false;
  key->value = static_cast<uintptr_t>(k);
  return true;
}

void* tls_get(TlsKey key) noexcept { return pthread_getspecific(static_cast<pthread_key_t>(key.value)); }

bool tls_set(TlsKey key, void* value) noexcept {
  return pthread_setspecific(static_cast<pthread_key_t>(key.value), value) == 0;
}

uint64_t current_thread_id() noexcept {
  // pthread_t is opaque, so hand out our own numbers: each thread takes the
  // next one the first time it asks and keeps it for its life.
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = 0;
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace almanac::platform
