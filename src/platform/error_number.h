// The C run time's per-thread error number and its texts.
#ifndef ALMANAC_PLATFORM_ERROR_NUMBER_H
#define ALMANAC_PLATFORM_ERROR_NUMBER_H

#include <cstddef>

namespace almanac::platform {

// The "invalid argument" error number (EINVAL).
extern const int kErrorInvalidArgument;

int get_error_number() noexcept;
void set_error_number(int e) noexcept;

// Writes the system's text for error number e into buf (always
// NUL-terminated when size > 0). Returns false, leaving buf empty, when
// the system has no text for e.
bool error_number_text(int e, char* buf, size_t size) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_ERROR_NUMBER_H
