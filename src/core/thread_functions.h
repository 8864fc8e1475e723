// The built-in thread functions every handle starts with, and the
// installers of the thread tables (options LDAP_OPT_X_THREAD_FUNCTIONS and
// LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS).
#ifndef ALMANAC_CORE_THREAD_FUNCTIONS_H
#define ALMANAC_CORE_THREAD_FUNCTIONS_H

#include "ldap.h"

namespace almanac {

// Prepares the per-thread error record slot; false when the platform has
// no slot left. Called once by the process initialisation.
[[nodiscard]] bool prepare_thread_error_slot() noexcept;

// Frees the calling thread's error record and gives the slot back (the
// library is being unloaded; prepare_thread_error_slot starts again).
void release_thread_error_slot() noexcept;

// The built-in table: platform mutexes, the C error number, and one error
// record per thread.
ThreadFunctions builtin_thread_functions() noexcept;

// Installs a thread table: on a handle, destroys its locks with the old
// table and creates them again with the new one. Takes no lock: install
// before the handle is shared. Returns 0.
int install_thread_functions(LDAP* ld, const ThreadFunctions& fns) noexcept;

// Installs the extra table: keeps only the thread identifier (the other
// entries are stored as null) and marks every lock as not held. Returns 0.
int install_extra_thread_functions(LDAP* ld, const ExtraThreadFunctions& fns) noexcept;

// The error number through the handle's table (or the C run time's).
int handle_get_errno(LDAP* ld) noexcept;
void handle_set_errno(LDAP* ld, int e) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_THREAD_FUNCTIONS_H
