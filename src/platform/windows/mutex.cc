// Windows mutexes for the built-in lock functions: critical sections, which
// their owning thread may enter again and which, unlike kernel mutexes, cost
// no call into the kernel while nobody else holds them. The owner is kept
// beside the section so that a release by a thread that does not hold it
// fails, as it does on the other platforms.

#include "platform/mutex.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace almanac::platform {

struct Mutex {
  CRITICAL_SECTION section;
  std::atomic<DWORD> owner{0};  // thread ID of the holder, 0 when free
  long depth = 0;               // written by the holder only
};

Mutex* mutex_create() noexcept {
  // The C run time, not the hooks: these cells are the library's own and
  // must not depend on (or show up in) the application's allocator.
  void* cell = std::malloc(sizeof(Mutex));
  if (cell == nullptr) return nullptr;
  Mutex* m = new (cell) Mutex;
  InitializeCriticalSection(&m->section);
  return m;
}

void mutex_destroy(Mutex* m) noexcept {
  if (m == nullptr) return;
  DeleteCriticalSection(&m->section);
  m->~Mutex();
  std::free(m);
}

bool mutex_lock(Mutex* m) noexcept {
  if (m == nullptr) return false;
  EnterCriticalSection(&m->section);
  m->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  ++m->depth;
  return true;
}

bool mutex_unlock(Mutex* m) noexcept {
  // Only the holder can find its own ID here: another thread's ID is never
  // written while this thread holds the section.
  if (m == nullptr || m->owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
  if (--m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
  LeaveCriticalSection(&m->section);
  return true;
}

}  // namespace almanac::platform
