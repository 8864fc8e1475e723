// The built-in thread functions and the thread-table installers.
//
// The built-in error functions keep one record per thread, so by default
// two threads sharing a handle each see their own last error. The records
// and the mutex cells come from the C run time, not the hooks: they are the
// library's own bookkeeping and live as long as the thread (or process).

#include "core/thread_functions.h"

#include <cstdlib>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "platform/error_number.h"
#include "platform/mutex.h"
#include "platform/thread_local.h"

namespace almanac {

namespace {

struct ThreadErrorRecord {
  int code;
  char* matched;
  char* text;
};

platform::TlsKey g_error_slot{0};

// Whether this thread's record reads success with no strings (true while
// it has none), so that the readers that end well many times in a row
// can tell without looking the record up.
thread_local bool t_state_clean = true;

void* LDAP_CALLBACK builtin_mutex_alloc() { return platform::mutex_create(); }

void LDAP_CALLBACK builtin_mutex_free(void* m) { platform::mutex_destroy(static_cast<platform::Mutex*>(m)); }

int LDAP_CALLBACK builtin_mutex_lock(void* m) { return platform::mutex_lock(static_cast<platform::Mutex*>(m)) ? 0 : 1; }

int LDAP_CALLBACK builtin_mutex_unlock(void* m) {
  return platform::mutex_unlock(static_cast<platform::Mutex*>(m)) ? 0 : 1;
}

int LDAP_CALLBACK builtin_get_errno() { return platform::get_error_number(); }

void LDAP_CALLBACK builtin_set_errno(int e) { platform::set_error_number(e); }

int LDAP_CALLBACK builtin_get_lderrno(char** matched, char** text, void*) {
  auto* rec = static_cast<ThreadErrorRecord*>(platform::tls_get(g_error_slot));
  if (matched != nullptr) *matched = rec != nullptr ? rec->matched : nullptr;
  if (text != nullptr) *text = rec != nullptr ? rec->text : nullptr;
  return rec != nullptr ? rec->code : LDAP_SUCCESS;
}

void LDAP_CALLBACK builtin_set_lderrno(int code, char* matched, char* text, void*) {
  auto* rec = static_cast<ThreadErrorRecord*>(platform::tls_get(g_error_slot));
  if (rec == nullptr) {
    rec = static_cast<ThreadErrorRecord*>(std::calloc(1, sizeof(ThreadErrorRecord)));
    if (rec != nullptr && !platform::tls_set(g_error_slot, rec)) {
      std::free(rec);
      rec = nullptr;
    }
    if (rec == nullptr) {
      // Nothing can be stored; the strings were handed over all the same,
      // so release them rather than leak them.
      ldap_memfree(matched);
      ldap_memfree(text);
      t_state_clean = true;  // with no record, the state reads success
      return;
    }
  }
  rec->code = code;
  t_state_clean = code == LDAP_SUCCESS && matched == nullptr && text == nullptr;
  // Handing back the pointer already stored must not free it.
  if (rec->matched != matched) ldap_memfree(rec->matched);
  rec->matched = matched;
  if (rec->text != text) ldap_memfree(rec->text);
  rec->text = text;
}

}  // namespace

namespace {
// Releases a thread's error record when the thread ends, so that threads
// that come and go do not leave their last error texts behind.
void release_thread_record(void* p) {
  auto* rec = static_cast<ThreadErrorRecord*>(p);
  ldap_memfree(rec->matched);
  ldap_memfree(rec->text);
  std::free(rec);
}
}  // namespace

bool prepare_thread_error_slot() noexcept { return platform::tls_allocate(&g_error_slot, release_thread_record); }

void release_thread_error_slot() noexcept {
  // Only this thread's record can be reached; the slot's destructor would
  // otherwise be called, in threads that end later, from code that is gone.
  if (void* rec = platform::tls_get(g_error_slot)) {
    platform::tls_set(g_error_slot, nullptr);
    release_thread_record(rec);
  }
  t_state_clean = true;
  platform::tls_release(g_error_slot);
}

ThreadFunctions builtin_thread_functions() noexcept {
  ThreadFunctions fns{};
  fns.ltf_mutex_alloc = builtin_mutex_alloc;
  fns.ltf_mutex_free = builtin_mutex_free;
  fns.ltf_mutex_lock = builtin_mutex_lock;
  fns.ltf_mutex_unlock = builtin_mutex_unlock;
  fns.ltf_get_errno = builtin_get_errno;
  fns.ltf_set_errno = builtin_set_errno;
  fns.ltf_get_lderrno = builtin_get_lderrno;
  fns.ltf_set_lderrno = builtin_set_lderrno;
  fns.ltf_lderrno_arg = nullptr;
  return fns;
}

bool builtin_state_is_clean(const LDAP* ld) noexcept {
  return ld->thread_fns.ltf_set_lderrno == builtin_set_lderrno && t_state_clean;
}

int install_thread_functions(LDAP* ld, const ThreadFunctions& fns) noexcept {
  destroy_locks(ld);
  ld->thread_fns = fns;
  create_locks(ld);
  return 0;
}

int install_extra_thread_functions(LDAP* ld, const ExtraThreadFunctions& fns) noexcept {
  ld->extra_thread_fns = ExtraThreadFunctions{};
  ld->extra_thread_fns.ltf_threadid_fn = fns.ltf_threadid_fn;
  for (int i = 0; i < LOCK_COUNT; ++i) {
    ld->lock_owner[i] = -1;
    ld->lock_depth[i] = 0;
  }
  return 0;
}

int handle_get_errno(LDAP* ld) noexcept {
  if (ld != nullptr && ld->thread_fns.ltf_get_errno != nullptr) return ld->thread_fns.ltf_get_errno();
  return platform::get_error_number();
}

void handle_set_errno(LDAP* ld, int e) noexcept {
  if (ld != nullptr && ld->thread_fns.ltf_set_errno != nullptr) {
    ld->thread_fns.ltf_set_errno(e);
  } else {
    platform::set_error_number(e);
  }
}

}  // namespace almanac
