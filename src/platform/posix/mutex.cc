// POSIX mutexes for the built-in lock functions: recursive pthread
// mutexes, so that a thread taking a lock it holds does not deadlock.

#include "platform/mutex.h"

#include <pthread.h>

#include <cstdlib>

namespace almanac::platform {

struct Mutex {
  pthread_mutex_t mutex;
};

Mutex* mutex_create() noexcept {
  // The C run time, not the hooks: these cells are the library's own and
  // must not depend on (or show up in) the application's allocator.
  Mutex* m = static_cast<Mutex*>(std::malloc(sizeof(Mutex)));
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    std::free(m);
    return nullptr;
  }
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}

void mutex_destroy(Mutex* m) noexcept {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->mutex);
  std::free(m);
}

bool mutex_lock(Mutex* m) noexcept { return m != nullptr && pthread_mutex_lock(&m->mutex) == 0; }

bool mutex_unlock(Mutex* m) noexcept { return m != nullptr && pthread_mutex_unlock(&m->mutex) == 0; }

}  // namespace almanac::platform
