// A received message kept for the application in exactly the memory it
// needs. Framing reads into an element whose buffer is sized for whatever
// arrives; a search can hand out hundreds of thousands of entries, each
// held until the application frees it, so each is copied into one block
// holding the record and exactly its bytes, and the framing element is
// used again for the next message.
#ifndef ALMANAC_BER_COMPACT_H
#define ALMANAC_BER_COMPACT_H

#include "ber/element.h"

namespace almanac::ber {

// A new element holding a copy of src's bytes (its buffer up to its end)
// with the same read position and options, in one block that ber_free
// releases whole. Null when memory runs out (src is untouched either way).
[[nodiscard]] BerElement* compact_copy(const BerElement* src) noexcept;

// Makes an element that has framed a complete message ready to frame the
// next one into the buffer it already has.
void reuse_for_framing(BerElement* ber) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_COMPACT_H
