// Installing allocation hooks for a test, process-wide. Strings earlier
// tests left in this thread's error state were allocated before the new
// hooks and must not be freed through them (nor upset a block count), so
// the state is emptied first.
#ifndef ALMANAC_TESTS_SUPPORT_HOOK_INSTALL_H
#define ALMANAC_TESTS_SUPPORT_HOOK_INSTALL_H

#include "ldap.h"
#include "support/alloc_fault.h"

namespace almanac_test {

// Returns what the memory option returned (LDAP_SUCCESS).
inline int install_hooks(HookTable t) {
  LDAP* first = ldap_init("127.0.0.1", 389);
  ldap_set_lderrno(first, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(first);
  return ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &t);
}

// The counting hooks of alloc_fault.h.
inline int install_counting_hooks() { return install_hooks(AllocFault::hooks()); }

// Back to the C run time's allocator.
inline void remove_hooks() {
  HookTable none{nullptr, nullptr, nullptr, nullptr};
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_HOOK_INSTALL_H
