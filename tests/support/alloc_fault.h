// The allocation-failure fixture. Counting allocation hooks that can be
// told to fail the Nth allocation (once, or persistently from then on),
// and that keep a live-block count so a test can prove nothing leaked.
//
// Install the hooks once, before the code under test allocates anything it
// will later free (the hooks call the C run time, so blocks allocated
// before installation may still be freed through them safely):
//   LDAP layer and codec together: ldap_set_option(NULL, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &table)
//   codec alone (its own tests):    ber_set_option(NULL, LBER_OPT_MEMORY_FUNCTIONS, &table)
// where table is AllocFault::hooks() reinterpreted as the public record
// (four function pointers: malloc, calloc, realloc, free style).
//
// A sweep: for N = 1, 2, ... fail the Nth allocation of the scenario and
// check the documented error and the live count, until a run sees no
// injected failure:
//   almanac_test::alloc_sweep([&](long n) {
//     ... run scenario, check result and clean up ...
//   });
#ifndef ALMANAC_TESTS_SUPPORT_ALLOC_FAULT_H
#define ALMANAC_TESTS_SUPPORT_ALLOC_FAULT_H

#include <cstddef>

namespace almanac_test {

struct HookTable {
  void* (*malloc_fn)(size_t size);
  void* (*calloc_fn)(size_t count, size_t size);
  void* (*realloc_fn)(void* ptr, size_t size);
  void (*free_fn)(void* ptr);
};

class AllocFault {
 public:
  // The counting hooks.
  static HookTable hooks();
  // Fail the nth allocation counted from now (1-based). 0 disables
  // injection. With persistent set, every allocation after the nth fails
  // too. Resets the per-run counters.
  static void fail_at(long n, bool persistent = false);
  // No injection from now on.
  static void disable() { fail_at(0); }
  // True once a failure has been injected since the last fail_at.
  static bool fired();
  // Allocation calls seen since the last fail_at.
  static long allocations();
  // Blocks allocated through the hooks and not yet freed (process-wide,
  // since installation).
  static long live_blocks();
};

// Runs body(n) with the nth allocation failing, for n = 1, 2, ... until a
// run injects no failure (the scenario completed without reaching its nth
// allocation); disables injection before returning. The body must leave
// everything freed; the sweep checks the live count after each run and
// reports leaks through gtest. Returns the number of allocation points
// crossed (the n of the clean run minus one). max_n guards against a
// scenario that never finishes.
template <typename Body>
long alloc_sweep(Body&& body, long max_n = 200000, bool persistent = false);

// Non-template helpers of alloc_sweep.
void alloc_sweep_check_leak(long n, long before, long after);
void alloc_sweep_fail_too_long(long max_n);

template <typename Body>
long alloc_sweep(Body&& body, long max_n, bool persistent) {
  for (long n = 1; n <= max_n; ++n) {
    long before = AllocFault::live_blocks();
    AllocFault::fail_at(n, persistent);
    body(n);
    bool fired = AllocFault::fired();
    AllocFault::disable();
    alloc_sweep_check_leak(n, before, AllocFault::live_blocks());
    if (!fired) return n - 1;
  }
  alloc_sweep_fail_too_long(max_n);
  return max_n;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_ALLOC_FAULT_H
