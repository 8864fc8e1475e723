// The one-time initialisation mutex: a statically initialised pthread
// mutex, ready before any thread can call into the library.

#include "platform/once.h"

#include <pthread.h>

namespace almanac::platform {

namespace {
pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void init_mutex_lock() noexcept { pthread_mutex_lock(&g_init_mutex); }

void init_mutex_unlock() noexcept { pthread_mutex_unlock(&g_init_mutex); }

}  // namespace almanac::platform
