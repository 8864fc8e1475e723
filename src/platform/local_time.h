// The C run time's text for an instant in local time, as ctime writes it.
#ifndef ALMANAC_PLATFORM_LOCAL_TIME_H
#define ALMANAC_PLATFORM_LOCAL_TIME_H

#include <cstddef>
#include <cstdint>

namespace almanac::platform {

// Writes the local-time text of utc_seconds (seconds since 1970-01-01
// UTC), "Www Mmm dd hh:mm:ss yyyy" followed by a line feed, into out.
// Thread-safe. Returns false, leaving out empty, when the instant cannot
// be shown or size is too small (26 bytes are always enough).
bool local_time_text(int64_t utc_seconds, char* out, size_t size) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_LOCAL_TIME_H
