// Read batching: when a connection starts and stops asking its socket for
// whole batches of bytes.
#include "engine/read_batching.h"

#include <atomic>

#include "ber/sockbuf.h"
#include "core/locks.h"
#include "platform/socket.h"

namespace almanac {
namespace {

// Only the engine's own socket calls are batched, never an application's
// I/O functions (installed on the handle or on the Sockbuf).
bool reads_through_own_socket(LDAP* ld, const ServerConnection* c) {
  const Sockbuf* sb = c->sockbuf;
  return std::atomic_ref<int32_t>(ld->descriptor_handed_out).load(std::memory_order_relaxed) == 0 &&
         ld->ext_io.read == nullptr && ld->ext_io.poll == nullptr && sb != nullptr &&
         sb->io_functions.read == nullptr && sb->read_function == nullptr && c->descriptor >= 0;
}

void start_batching(LDAP* ld, ServerConnection* c) {
  if (!reads_through_own_socket(ld, c)) return;
  // The batch must fit the buffer it is read into, or the bytes left behind
  // would sit below the mark until the stall time-out.
  if (!ber::set_read_ahead_capacity(c->sockbuf, kBatchReadAhead)) return;
  if (platform::set_receive_low_water(c->descriptor, kBatchLowWater) == 0) c->low_water = kBatchLowWater;
}

void end_batching(ServerConnection* c) {
  if (c->low_water == 0) return;
  // If the socket refuses, it is still readable after the stall time-out.
  (void)platform::set_receive_low_water(c->descriptor, 1);
  c->low_water = 0;
}

}  // namespace

void note_response_read(LDAP* ld, ServerConnection* c, bool is_entry) noexcept {
  if (!is_entry) {
    c->streamed_entries = 0;
    end_batching(c);
    return;
  }
  if (c->streamed_entries < kBatchAfterEntries && ++c->streamed_entries == kBatchAfterEntries &&
      c->low_water == 0) {
    start_batching(ld, c);
  }
}

void end_all_batching(LDAP* ld) noexcept {
  for (ServerConnection* c = ld->connections; c != nullptr; c = c->next) {
    if (c->low_water == 0) continue;
    end_batching(c);
    c->streamed_entries = 0;
  }
}

void stop_batching_for_application_polls(LDAP* ld) noexcept {
  std::atomic_ref<int32_t>(ld->descriptor_handed_out).store(1, std::memory_order_relaxed);
  HandleLock connections(ld, LOCK_CONNECTIONS);
  end_all_batching(ld);
}

}  // namespace almanac
