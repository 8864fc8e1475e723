// One pointer-sized slot per thread, addressed by a key allocated once per
// process. The value of a thread that never stored anything is null.
#ifndef ALMANAC_PLATFORM_THREAD_LOCAL_H
#define ALMANAC_PLATFORM_THREAD_LOCAL_H

#include <cstdint>

namespace almanac::platform {

struct TlsKey {
  uintptr_t value;
};

// Allocates a new key; false when the process has none left. When a thread
// ends with a non-null value, destructor (if not null) is called with it.
bool tls_allocate(TlsKey* key, void (*destructor)(void*)) noexcept;
// Gives a key back (the library is being unloaded). Values other threads
// still hold are not passed to the destructor.
void tls_release(TlsKey key) noexcept;
// Reads the calling thread's value for key (null if never set).
void* tls_get(TlsKey key) noexcept;
// Stores the calling thread's value for key; false on failure.
bool tls_set(TlsKey key, void* value) noexcept;

// An identifier of the calling thread, unique among live threads.
uint64_t current_thread_id() noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_THREAD_LOCAL_H
