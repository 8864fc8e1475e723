// Waiting for the socket during a TLS handshake (see handshake_wait.h).
#include "tls/handshake_wait.h"

#include "platform/socket.h"
#include "platform/socket_io.h"

namespace almanac {

int wait_for_handshake(int64_t descriptor, bool write, int64_t deadline) noexcept {
  // Stays -1 when there is no deadline, so the wait has no time limit.
  int wait = -1;
  if (deadline >= 0) {
    int64_t left = deadline - platform::monotonic_milliseconds();
    // A deadline already passed counts as a time-out without polling.
    if (left <= 0) return 0;
    // Clamped so a far deadline cannot wrap negative as an int; 3000000000 ms left waits
    // 2147483647.
    wait = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
  }
  platform::PollItem item{descriptor, write ? platform::kPollWrite : platform::kPollRead, 0};
  for (;;) {
    int n = platform::poll_sockets(&item, 1, wait);
    // An interrupted poll is retried with the same wait, not the time remaining.
    if (n < 0 && platform::last_error() == platform::error_number(platform::NetError::kInterrupted))
      continue;
    return n;
  }
}

}  // namespace almanac
