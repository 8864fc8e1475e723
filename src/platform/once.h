// The process-wide mutex that serialises the library's one-time
// initialisation. It exists from program start (no call creates it), so
// concurrent first callers can all wait on it safely.
#ifndef ALMANAC_PLATFORM_ONCE_H
#define ALMANAC_PLATFORM_ONCE_H

namespace almanac::platform {

void init_mutex_lock() noexcept;
void init_mutex_unlock() noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_ONCE_H
