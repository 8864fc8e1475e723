// Read batching for connections that stream many entries.
//
// A search answered with thousands of entries arrives as one small write
// per entry. Woken for each, a client spends most of its time (and makes
// the server spend much of its own) in the kernel's wake-up and receive
// path rather than in reading. Once a connection has delivered a long run
// of entries, the engine asks the socket not to report it readable until a
// good batch of bytes has arrived, and reads the batch into a larger
// read-ahead buffer in one call.
//
// The mark is dropped as soon as anything but an entry arrives (the end of
// the search, most often) and whenever a wait sees nothing for a short
// while, so the last bytes of a stream, or a small answer behind it, are
// late by at most that while. Only connections the engine reads through
// its own socket calls are batched: an application's I/O functions see
// exactly the reads and polls they always did. Nor is a handle whose
// application has read the descriptor: it may wait on the socket itself,
// and would not be woken for the end of a search.
#ifndef ALMANAC_ENGINE_READ_BATCHING_H
#define ALMANAC_ENGINE_READ_BATCHING_H

#include <cstdint>

#include "engine/request.h"

namespace almanac {

// Entries in a row after which a connection is batched.
inline constexpr int32_t kBatchAfterEntries = 256;
// Bytes that must have arrived before a batched connection is readable.
inline constexpr int32_t kBatchLowWater = 32 * 1024;
// The read-ahead buffer of a batched connection.
inline constexpr uint32_t kBatchReadAhead = 64 * 1024;
// How long a wait with batched connections polls before it drops their
// marks and looks again.
inline constexpr int kBatchStallMs = 1;

// Counts one response read on c: an entry lengthens the run (and may start
// batching), anything else ends both. REQUIRES: LOCK_CONNECTIONS held.
void note_response_read(LDAP* ld, ServerConnection* c, bool is_entry) noexcept;

// Whether c is batched now. REQUIRES: LOCK_CONNECTIONS held.
inline bool is_batched(const ServerConnection* c) noexcept { return c->low_water != 0; }

// Drops the mark of every batched connection of the handle. REQUIRES:
// LOCK_CONNECTIONS held.
void end_all_batching(LDAP* ld) noexcept;

// Called when the application reads the handle's descriptor: no
// connection of the handle is batched from now on. Takes LOCK_CONNECTIONS.
void stop_batching_for_application_polls(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_READ_BATCHING_H
