// Compact copies of received messages, and framing elements used again.

#include "ber/compact.h"

#include <cstring>
#include <new>

#include "ber/memory.h"

namespace almanac::ber {

BerElement* compact_copy(const BerElement* src) noexcept {
  if (src == nullptr || src->buffer == nullptr || src->end < src->buffer || src->position < src->buffer ||
      src->position > src->end) {
    return nullptr;
  }
  size_t size = span(src->buffer, src->end);
  void* block = mem_malloc(sizeof(BerElement) + (size > 0 ? size : 1));
  if (block == nullptr) return nullptr;
  auto* ber = new (block) BerElement;
  std::memset(static_cast<void*>(ber), 0, sizeof(*ber));
  // The bytes follow the record in the same block, like a built-in
  // buffer: ber_free(ber, 1) must not release them on their own.
  ber->buffer = reinterpret_cast<unsigned char*>(ber + 1);
  if (size > 0) std::memcpy(ber->buffer, src->buffer, size);
  ber->position = ber->buffer + span(src->buffer, src->position);
  ber->end = ber->buffer + size;
  ber->tag = src->tag;
  ber->content_length = src->content_length;
  ber->options = src->options;
  ber->flags = kFlagBufferNotOwned;
  return ber;
}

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
