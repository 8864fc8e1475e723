// The per-handle locks: creation and destruction through the handle's
// thread table, and the recursive scheme built on the optional
// thread-identifier function.

#include "core/locks.h"

#include <atomic>
#include <cstdint>

#include "core/handle.h"

namespace almanac {

namespace {

// The identifier of the calling thread as the application reports it.
int64_t caller_id(const LDAP* ld) noexcept {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(ld->extra_thread_fns.ltf_threadid_fn()));
}

// The owner slot is read by threads that do not hold the lock, so every
// access is atomic (relaxed: the mutex itself orders everything else).
int64_t owner(LDAP* ld, int index) noexcept {
  return std::atomic_ref<int64_t>(ld->lock_owner[index]).load(std::memory_order_relaxed);
}
void set_owner(LDAP* ld, int index, int64_t id) noexcept {
  std::atomic_ref<int64_t>(ld->lock_owner[index]).store(id, std::memory_order_relaxed);
}

bool lockable(const LDAP* ld) noexcept {
  return ld != nullptr && ld->thread_fns.ltf_mutex_lock != nullptr && ld->locks != nullptr;
}

}  // namespace

void lock_acquire(LDAP* ld, int index) noexcept {
  if (!lockable(ld)) return;
  if (ld->extra_thread_fns.ltf_threadid_fn == nullptr) {
    ld->thread_fns.ltf_mutex_lock(ld->locks[index]);
    return;
  }
  // Only the owner itself can find its own identifier in the slot, so this
  // unlocked read cannot give a false match for another thread.
  if (owner(ld, index) == caller_id(ld)) {
    ++ld->lock_depth[index];
    return;
  }
  ld->thread_fns.ltf_mutex_lock(ld->locks[index]);
  set_owner(ld, index, caller_id(ld));
  ld->lock_depth[index] = 1;
}

void lock_release(LDAP* ld, int index) noexcept {
  if (!lockable(ld)) return;
  if (ld->extra_thread_fns.ltf_threadid_fn == nullptr) {
    if (ld->thread_fns.ltf_mutex_unlock != nullptr) ld->thread_fns.ltf_mutex_unlock(ld->locks[index]);
    return;
  }
  if (owner(ld, index) != caller_id(ld)) return;
  if (--ld->lock_depth[index] > 0) return;
  set_owner(ld, index, -1);
  ld->lock_depth[index] = 0;
  if (ld->thread_fns.ltf_mutex_unlock != nullptr) ld->thread_fns.ltf_mutex_unlock(ld->locks[index]);
}

void create_locks(LDAP* ld) noexcept {
  if (ld == nullptr || is_defaults(ld) || ld->locks == nullptr) return;
  for (int i = 0; i < LOCK_COUNT; ++i) {
    ld->locks[i] = ld->thread_fns.ltf_mutex_alloc != nullptr ? ld->thread_fns.ltf_mutex_alloc() : nullptr;
    ld->lock_owner[i] = -1;
    ld->lock_depth[i] = 0;
  }
}

void destroy_locks(LDAP* ld) noexcept {
  if (ld == nullptr || is_defaults(ld) || ld->locks == nullptr) return;
  for (int i = 0; i < LOCK_COUNT; ++i) {
    if (ld->locks[i] != nullptr && ld->thread_fns.ltf_mutex_free != nullptr) ld->thread_fns.ltf_mutex_free(ld->locks[i]);
    ld->locks[i] = nullptr;
  }
}

}  // namespace almanac
