// A suite whose allocations, the library's own and the BER codec's, all go
// through the failing hooks of support/alloc_fault.h for its whole run.
#ifndef ALMANAC_TESTS_UNIT_CONTROLS_FAULT_HOOKS_SUITE_H
#define ALMANAC_TESTS_UNIT_CONTROLS_FAULT_HOOKS_SUITE_H

#include <gtest/gtest.h>

#include "core/memory.h"
#include "lber.h"
#include "support/alloc_fault.h"

namespace almanac_test {

class FaultHooksSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HookTable t = AllocFault::hooks();
    almanac::set_memory_functions({t.malloc_fn, t.calloc_fn, t.realloc_fn, t.free_fn});
    ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &t);
  }
  static void TearDownTestSuite() {
    almanac::set_memory_functions({nullptr, nullptr, nullptr, nullptr});
    HookTable none{nullptr, nullptr, nullptr, nullptr};
    ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &none);
  }
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_UNIT_CONTROLS_FAULT_HOOKS_SUITE_H
