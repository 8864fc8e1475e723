// The search filter parser: turns the text form of a filter, such as
// (&(objectClass=person)(cn=a*)), into its BER form inside a request being
// encoded.
#ifndef ALMANAC_OPERATIONS_FILTER_H
#define ALMANAC_OPERATIONS_FILTER_H

#include "lber.h"

namespace almanac {

// Result of encode_filter when a working copy of an item could not be
// allocated (as opposed to a text that is not a filter).
inline constexpr int kFilterNoMemory = -2;

// Appends the Filter for text to ber. The text is read, never modified, and
// never beyond its terminating NUL. Returns 0; -1 when the text is not a
// valid filter or the element cannot grow; kFilterNoMemory when a working
// copy could not be allocated. After a failure the element holds a partial
// encoding and should be given up.
[[nodiscard]] int encode_filter(BerElement* ber, const char* text) noexcept;

}  // namespace almanac

#endif  // ALMANAC_OPERATIONS_FILTER_H
