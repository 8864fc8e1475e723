// Internal helpers of the encoder shared with ber_printf.
#ifndef ALMANAC_BER_ENCODE_H
#define ALMANAC_BER_ENCODE_H

#include "lber.h"

namespace almanac::ber {

// Number of significant octets of a tag (at least one).
int tag_octet_count(ber_tag_t tag) noexcept;

// Opens a construction with the given tag (already defaulted). Returns 0,
// or -1 when memory runs out.
int start_construction(BerElement* ber, ber_tag_t tag) noexcept;

// Closes the innermost construction. Returns its total encoded length, or
// -1 when none is open or a write fails.
int close_construction(BerElement* ber) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_ENCODE_H
