// The wait of a non-blocking TLS handshake for its socket, shared by the
// TLS backends.
#ifndef ALMANAC_TLS_HANDSHAKE_WAIT_H
#define ALMANAC_TLS_HANDSHAKE_WAIT_H

#include <cstdint>

namespace almanac {

// Waits until the socket can be written (write) or read, or until the
// deadline (monotonic milliseconds; negative: none) passes; an interrupted
// wait goes on. 1 ready, 0 time-out, -1 error.
[[nodiscard]] int wait_for_handshake(int64_t descriptor, bool write, int64_t deadline) noexcept;

}  // namespace almanac

#endif  // ALMANAC_TLS_HANDSHAKE_WAIT_H
