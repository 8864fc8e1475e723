// Framing elements used again.

#include "ber/reuse.h"

namespace almanac::ber {

void reuse_for_framing(BerElement* ber) noexcept {
  // The buffer keeps its capacity (the message just framed); framing
  // starts over at the header and grows the buffer if the next message is
  // longer.
  ber->position = ber->buffer;
  ber->transfer_position = nullptr;
  ber->header_progress = 0;
  ber->tag = LBER_DEFAULT;
}

}  // namespace almanac::ber
