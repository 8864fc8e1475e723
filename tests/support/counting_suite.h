// A slapd test suite whose every block goes through the counting
// allocation hooks, installed process-wide for the suite's whole run, so
// that its tests can fail allocations and compare live-block counts.
#ifndef ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H
#define ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H

#include "ldap.h"
#include "support/hook_install.h"
#include "support/slapd_fixture.h"

namespace almanac_test {

template <typename Suite>
class CountingSlapdTest : public SlapdTest<Suite> {
 public:
  static void SetUpTestSuite() {
    SlapdTest<Suite>::SetUpTestSuite();
    install_counting_hooks();
  }
  static void TearDownTestSuite() {
    remove_hooks();
    SlapdTest<Suite>::TearDownTestSuite();
  }
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_COUNTING_SUITE_H
