// A process-local mutex that the owning thread may take again (re-entrant),
// allocated with the C run time rather than the library's allocation hooks,
// since it backs the built-in lock functions an application never frees
// through its own allocator.
#ifndef ALMANAC_PLATFORM_MUTEX_H
#define ALMANAC_PLATFORM_MUTEX_H

namespace almanac::platform {

struct Mutex;

// Creates an unowned mutex; null when it cannot be created.
Mutex* mutex_create() noexcept;
// Destroys a mutex that no thread holds. Null is ignored.
void mutex_destroy(Mutex* m) noexcept;
// Waits without time limit; true when the mutex is now held.
bool mutex_lock(Mutex* m) noexcept;
// Releases one level of ownership; true on success.
bool mutex_unlock(Mutex* m) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_MUTEX_H
