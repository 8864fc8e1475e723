// Counting, failure-injecting allocation hooks for the allocation-failure
// fixture. The hooks call the C run time directly, so a block may be
// allocated before they are installed and freed through them, or the other
// way round, without harm.

#include "support/alloc_fault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace almanac_test {

namespace {

std::atomic<long> g_fail_at{0};
std::atomic<bool> g_persistent{false};
std::atomic<long> g_count{0};
std::atomic<bool> g_fired{false};
std::atomic<long> g_live{0};

// Decides whether this allocation call should fail.
bool should_fail() {
  long target = g_fail_at.load(std::memory_order_relaxed);
  long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (target <= 0) return false;
  if (n == target || (g_persistent.load(std::memory_order_relaxed) && n > target)) {
    g_fired.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* counting_malloc(size_t size) {
  if (should_fail()) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* counting_calloc(size_t count, size_t size) {
  if (should_fail()) return nullptr;
  void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* counting_realloc(void* ptr, size_t size) {
  if (should_fail()) return nullptr;
  void* p = std::realloc(ptr, size == 0 ? 1 : size);
  if (p != nullptr && ptr == nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void counting_free(void* ptr) {
  if (ptr == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(ptr);
}

}  // namespace

HookTable AllocFault::hooks() {
  return HookTable{counting_malloc, counting_calloc, counting_realloc, counting_free};
}

void AllocFault::fail_at(long n, bool persistent) {
  g_fail_at.store(0);
  g_count.store(0);
  g_fired.store(false);
  g_persistent.store(persistent);
  g_fail_at.store(n);
}

bool AllocFault::fired() { return g_fired.load(); }

long AllocFault::allocations() { return g_count.load(); }

long AllocFault::live_blocks() { return g_live.load(); }

void alloc_sweep_check_leak(long n, long before, long after) {
  EXPECT_EQ(before, after) << "blocks leaked when allocation " << n << " failed";
}

void alloc_sweep_fail_too_long(long max_n) {
  ADD_FAILURE() << "scenario still allocating after " << max_n << " injected failures";
}

}  // namespace almanac_test
