// Thread identifiers for every platform: small numbers handed out in
// order, so an identifier is never reused while the process runs (system
// thread identifiers may be, once their thread has ended).

#include <atomic>

#include "platform/thread_local.h"

namespace almanac::platform {

uint64_t current_thread_id() noexcept {
  // Each thread takes the next number the first time it asks and keeps it
  // for its life.
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = 0;
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace almanac::platform
