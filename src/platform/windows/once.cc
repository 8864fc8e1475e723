// The one-time initialisation mutex: a kernel mutex created exactly once by
// a statically initialised one-time guard, so it is ready for the first
// caller and every concurrent first caller waits on the same mutex.

#include "platform/once.h"

#include <windows.h>

namespace almanac::platform {

namespace {

INIT_ONCE g_create_once = INIT_ONCE_STATIC_INIT;
HANDLE g_init_mutex = nullptr;

BOOL CALLBACK create_init_mutex(PINIT_ONCE, PVOID, PVOID*) {
  g_init_mutex = CreateMutexA(nullptr, FALSE, nullptr);
  return g_init_mutex != nullptr;
}

}  // namespace

void init_mutex_lock() noexcept {
  // Should the mutex ever fail to be created, the guard stays unfinished
  // and the next caller tries again.
  if (InitOnceExecuteOnce(&g_create_once, create_init_mutex, nullptr, nullptr)) {
    WaitForSingleObject(g_init_mutex, INFINITE);
  }
}

void init_mutex_unlock() noexcept {
  if (g_init_mutex != nullptr) ReleaseMutex(g_init_mutex);
}

}  // namespace almanac::platform
