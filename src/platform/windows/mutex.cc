// Windows mutexes for the built-in lock functions: kernel mutexes, which
// their owning thread may take again, in a cell from the C run time.

#include "platform/mutex.h"

#include <windows.h>

#include <cstdlib>

namespace almanac::platform {

struct Mutex {
  HANDLE handle;
};

Mutex* mutex_create() noexcept {
  // The C run time, not the hooks: these cells are the library's own and
  // must not depend on (or show up in) the application's allocator.
  Mutex* m = static_cast<Mutex*>(std::malloc(sizeof(Mutex)));
  if (m == nullptr) return nullptr;
  m->handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (m->handle == nullptr) {
    std::free(m);
    return nullptr;
  }
  return m;
}

void mutex_destroy(Mutex* m) noexcept {
  if (m == nullptr) return;
  CloseHandle(m->handle);
  std::free(m);
}

bool mutex_lock(Mutex* m) noexcept {
  if (m == nullptr) return false;
  // An abandoned mutex (its owner ended holding it) is still handed over.
  DWORD rc = WaitForSingleObject(m->handle, INFINITE);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
}

bool mutex_unlock(Mutex* m) noexcept { return m != nullptr && ReleaseMutex(m->handle) != 0; }

}  // namespace almanac::platform
