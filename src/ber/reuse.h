// Framing elements used again. A response is copied into a message of
// exactly its own size (see engine/message.h), and the element that framed
// it frames the next one into the buffer it already has.
#ifndef ALMANAC_BER_REUSE_H
#define ALMANAC_BER_REUSE_H

#include "ber/element.h"

namespace almanac::ber {

// Makes an element that has framed a complete message ready to frame the
// next one into the buffer it already has.
void reuse_for_framing(BerElement* ber) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_REUSE_H
