// The installed engine hooks (engine/hooks.h).
#include "engine/hooks.h"

#include <atomic>

namespace almanac {
namespace {

// An all-null table, so engine_hooks always has a table to return and each entry only needs its
// own null check.
constexpr EngineHooks kNoHooks = {};
std::atomic<const EngineHooks*> g_hooks{&kNoHooks};

}  // namespace

void install_engine_hooks(const EngineHooks* hooks) noexcept {
  // Passing null restores the empty table.
  g_hooks.store(hooks != nullptr ? hooks : &kNoHooks, std::memory_order_release);
}

// Acquire pairs with the release store, so a reader sees the table's entries as they were written
// before it was installed.
const EngineHooks& engine_hooks() noexcept { return *g_hooks.load(std::memory_order_acquire); }

}  // namespace almanac
