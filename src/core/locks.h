// The 14 locks of a handle and the recursive-lock scheme on top of the
// application's (or the built-in) thread functions.
//
// Where locks nest they are taken in this order: LOCK_RESULT, then
// LOCK_CONNECTIONS, then LOCK_REQUESTS, then the short inner locks;
// LOCK_ERROR may be taken under any of them. Locking the defaults record,
// or a handle whose thread table has no mutex-lock entry, does nothing.
#ifndef ALMANAC_CORE_LOCKS_H
#define ALMANAC_CORE_LOCKS_H

#include "ldap.h"

namespace almanac {

inline constexpr int LOCK_LEGACY_CACHE = 0;   // calls into the legacy cache hooks
inline constexpr int LOCK_MEMORY_CACHE = 1;   // the memory_cache attachment
inline constexpr int LOCK_MSGID = 2;          // last_msgid
inline constexpr int LOCK_REQUESTS = 3;       // the request list and records
inline constexpr int LOCK_RESPONSES = 4;      // uncollected responses
inline constexpr int LOCK_ABANDONED = 5;      // abandoned_ids
inline constexpr int LOCK_CONTROLS = 6;       // default server controls while encoding
inline constexpr int LOCK_OPTIONS = 7;        // option reads and writes
inline constexpr int LOCK_ERROR = 8;          // the handle's own error fields
inline constexpr int LOCK_CONNECTIONS = 9;    // connections and default_connection
inline constexpr int LOCK_IO_STATUS = 10;     // the polling record and polls
inline constexpr int LOCK_RESULT = 11;        // one ldap_result call at a time

// Takes and releases one lock of a handle. With a thread-identifier
// function installed, a thread may take a lock it already holds; an unlock
// by a thread that does not hold the lock does nothing.
void lock_acquire(LDAP* ld, int index) noexcept;
void lock_release(LDAP* ld, int index) noexcept;

// Creates the handle's locks with its current thread table (the lock array
// must be allocated), and destroys them again. Both do nothing for the
// defaults or a handle without a lock array.
void create_locks(LDAP* ld) noexcept;
void destroy_locks(LDAP* ld) noexcept;

// Holds one lock of a handle for a scope:
//   HandleLock guard(ld, LOCK_CONNECTIONS);
class HandleLock {
 public:
  HandleLock(LDAP* ld, int index) noexcept : ld_(ld), index_(index) { lock_acquire(ld_, index_); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;
  ~HandleLock() { unlock(); }
  // Releases the lock before the end of the scope.
  void unlock() noexcept {
    if (ld_ != nullptr) {
      lock_release(ld_, index_);
      ld_ = nullptr;
    }
  }

 private:
  LDAP* ld_;
  int index_;
};

}  // namespace almanac

#endif  // ALMANAC_CORE_LOCKS_H
