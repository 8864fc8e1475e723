// A slapd test suite whose every block goes through the counting
// allocation hooks, installed process-wide for the suite's whole run, so
// that its tests can fail allocations and compare live-block counts.
#ifndef ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H
#define ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/slapd_fixture.h"

namespace almanac_test {

template <typename Suite>
class CountingSlapdTest : public SlapdTest<Suite> {
 public:
  static void SetUpTestSuite() {
    SlapdTest<Suite>::SetUpTestSuite();
    // Strings earlier tests left in this thread's error state were
    // allocated before the counting hooks: let them go, then count every
    // block from here on.
    LDAP* first = ldap_init("127.0.0.1", 389);
    ldap_set_lderrno(first, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(first);
    HookTable t = AllocFault::hooks();
    ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &t);
  }
  static void TearDownTestSuite() {
    HookTable none{nullptr, nullptr, nullptr, nullptr};
    ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
    SlapdTest<Suite>::TearDownTestSuite();
  }
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H
