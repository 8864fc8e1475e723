// Small helpers shared by the core frame's unit tests.
#ifndef ALMANAC_TESTS_UNIT_CORE_CORE_FIXTURE_H
#define ALMANAC_TESTS_UNIT_CORE_CORE_FIXTURE_H

#include <memory>

#include "session/handle.h"
#include "ldap.h"
#include "support/alloc_fault.h"

namespace almanac_test {

// Frees a handle the way the unbind worker finishes, without any network
// teardown (these handles never connect).
struct HandleFree {
  void operator()(LDAP* ld) const { almanac::free_handle(ld); }
};
using HandlePtr = std::unique_ptr<LDAP, HandleFree>;

inline HandlePtr make_handle(const char* host = nullptr, int port = 0) { return HandlePtr(ldap_init(host, port)); }

// Installs the counting hooks for both layers through the public option,
// once per process.
inline void use_counting_hooks() {
  static bool installed = [] {
    HookTable t = AllocFault::hooks();
    struct ldap_memalloc_fns fns = {t.malloc_fn, t.calloc_fn, t.realloc_fn, t.free_fn};
    return ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &fns) == 0;
  }();
  (void)installed;
}

// Clears the calling thread's (or the handle's) error state, releasing its
// strings, so that a leak count taken afterwards starts clean.
inline void clear_error(LDAP* ld) { ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr); }

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_UNIT_CORE_CORE_FIXTURE_H
