// The process-wide defaults and the one-time process initialisation that
// fills them.

#include <atomic>
#include <cstring>

#include "core/handle.h"
#include "core/memory.h"
#include "core/thread_functions.h"
#include "core/trace_level.h"
#include "platform/once.h"

namespace almanac {

namespace {

// Filled by initialise_defaults and reached through handle_defaults. end_initialisation passes it
// to release_values.
LDAP g_defaults;
std::atomic<bool> g_initialised{false};
// Rises by one on each successful initialisation, including one that follows end_initialisation.
std::atomic<int> g_initialisation_count{0};

// Fills the defaults. Returns false when the process cannot support the
// built-in thread functions, so a later call tries again.
bool initialise_defaults() noexcept {
  // Fails before anything is touched, so the defaults stay as they were and g_initialised stays
  // false.
  if (!prepare_thread_error_slot()) return false;
  set_memory_functions(MemoryFunctions{nullptr, nullptr, nullptr, nullptr});
  // Each initialisation, including a repeat after end_initialisation, starts from all zeros before
  // the nonzero fields are set.
  std::memset(static_cast<void*>(&g_defaults), 0, sizeof g_defaults);
  g_defaults.option_flags = OPTION_REFERRALS;
  g_defaults.protocol_version = DEFAULT_PROTOCOL_VERSION;
  g_defaults.ber_options = DEFAULT_BER_OPTIONS;
  g_defaults.hop_limit = DEFAULT_HOP_LIMIT;
  g_defaults.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  g_defaults.sync_timeout_us = -1;
  g_defaults.trace_level = trace_level_from_environment();
  // A nonzero result leaves g_initialised false, so the next ensure_initialised runs the whole
  // initialisation again.
  return install_thread_functions(&g_defaults, builtin_thread_functions()) == 0;
}

}  // namespace

LDAP* handle_defaults() noexcept { return &g_defaults; }

int initialisation_count() noexcept { return g_initialisation_count.load(std::memory_order_relaxed); }

void ensure_initialised() noexcept {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // filled defaults.
  if (g_initialised.load(std::memory_order_acquire)) return;
  platform::init_mutex_lock();
  // Checked again under the lock, because another thread may have finished initialising in the
  // meantime.
  if (!g_initialised.load(std::memory_order_relaxed) && initialise_defaults()) {
    g_initialisation_count.fetch_add(1, std::memory_order_relaxed);
    g_initialised.store(true, std::memory_order_release);
  }
  platform::init_mutex_unlock();
}

bool end_initialisation(void (*release_values)(LDAP*)) noexcept {
  platform::init_mutex_lock();
  const bool was = g_initialised.load(std::memory_order_relaxed);
  if (was) {
    // release_values runs under the init mutex, so it cannot overlap an initialisation.
    release_values(&g_defaults);
    // After this, the next ensure_initialised fills the defaults again.
    g_initialised.store(false, std::memory_order_release);
  }
  platform::init_mutex_unlock();
  // Returns false when there was no initialisation to end.
  return was;
}

}  // namespace almanac
