// Creating, copying, resetting and freeing elements; the raw read and write
// primitives the encoder and decoder are built on; and the growth policy of
// element buffers.

#include "ber/element.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "ber/memory.h"

namespace almanac::ber {

namespace {

// The size of each new element's built-in buffer and also the unit in which grow_buffer sizes
// buffers, so one setting governs both.
size_t g_default_buffer_size = 1024;

// Sets up a freshly zeroed record whose built-in buffer follows it in the
// same block.
void attach_builtin_buffer(BerElement* ber, int options) noexcept {
  // The buffer is the bytes straight after the record, so the block must hold sizeof(BerElement)
  // plus g_default_buffer_size bytes, as ber_alloc_t and ber_special_alloc allocate.
  ber->buffer = reinterpret_cast<unsigned char*>(ber + 1);
  ber->position = ber->buffer;
  ber->end = ber->buffer + g_default_buffer_size;
  ber->tag = LBER_DEFAULT;
  // The built-in buffer lives inside the record's block, so it is marked not owned; grow_buffer
  // and ber_free then never free it on its own.
  ber->flags = kFlagBufferNotOwned;
  ber->options = convert_alloc_options(options);
}

}  // namespace

size_t default_buffer_size() noexcept { return g_default_buffer_size; }

void set_default_buffer_size(size_t size) noexcept { g_default_buffer_size = size; }

uint8_t convert_alloc_options(int options) noexcept {
  unsigned int bits = static_cast<unsigned int>(options);
  // BER_ALLOC_DER is swapped for kOptionDer, other bits pass through unchanged, and the result is
  // cut to 8 bits.
  if ((bits & BER_ALLOC_DER) != 0) {
    bits &= ~static_cast<unsigned int>(BER_ALLOC_DER);
    bits |= kOptionDer;
  }
  return static_cast<uint8_t>(bits);
}

void clear_transfer_state(BerElement* ber) noexcept {
  std::memset(ber->gather_list, 0, sizeof(ber->gather_list));
  ber->transfer_position = nullptr;
  ber->header_progress = 0;
  ber->tag_progress = 0;
}

void clear_element(BerElement* ber, int options) noexcept {
  // Every pointer is zeroed, including buffer; whatever the record pointed at before is not
  // released here.
  std::memset(static_cast<void*>(ber), 0, sizeof(*ber));
  ber->tag = LBER_DEFAULT;
  ber->options = convert_alloc_options(options);
}

int grow_buffer(BerElement* ber, ber_len_t needed) noexcept {
  const uint64_t unit = g_default_buffer_size;
  const uint64_t old_capacity = ber->buffer == nullptr ? 0 : static_cast<uint64_t>(ber->end - ber->buffer);
  // The growth policy: old capacity in units (q) plus the growth number (n) times the units needed
  // (k). With a 1024-byte built-in buffer and small writes this gives 2, 4, 7, then 11 units. A
  // first 3000-byte need gives q=1, n=1, k=3, so 4 units.
  const uint64_t n = static_cast<uint64_t>(ber->growth_count) + 1;
  const uint64_t q = old_capacity / unit;
  // A need of zero still counts as one unit.
  const uint64_t k = needed < unit ? 1 : (needed + unit - 1) / unit;
  uint64_t new_size = (q + n * k) * unit;
  // The policy alone can fall short when the old capacity is not a whole
  // number of units (a caller's buffer, an exactly sized framing buffer):
  // never hand back a buffer the pending write would overrun.
  if (new_size < old_capacity + needed) new_size = old_capacity + needed;
  // Sizes are 32-bit throughout the codec; refuse rather than wrap.
  if (new_size > UINT32_MAX || new_size > SIZE_MAX) return -1;

  // Allocation comes before any field changes, so a failure returns -1 with the element untouched.
  auto* fresh = static_cast<unsigned char*>(mem_malloc(static_cast<size_t>(new_size)));
  if (fresh == nullptr) return -1;
  ++ber->growth_count;
  unsigned char* old = ber->buffer;
  // The whole old capacity is copied, not just up to position, because open constructions hold
  // contents past position.
  if (old_capacity > 0) std::memcpy(fresh, old, static_cast<size_t>(old_capacity));
  // Ownership is read before the flag is cleared; the new buffer is always owned, but the old one
  // is freed only if it was owned.
  const bool old_owned = (ber->flags & kFlagBufferNotOwned) == 0;
  ber->flags &= ~kFlagBufferNotOwned;
  ber->buffer = fresh;
  ber->end = fresh + new_size;
  if (old != fresh) {
    auto relocate = [&](unsigned char*& p) {
      // Each pointer keeps its offset into the buffer; null pointers stay null.
      if (p != nullptr && old != nullptr) p = fresh + (p - old);
    };
    if (old == nullptr) {
      // A record with no buffer yet starts writing at the front of the new one.
      ber->position = fresh;
    } else {
      relocate(ber->position);
      relocate(ber->transfer_position);
    }
    // Each open construction, innermost first, points into the buffer and must move with it.
    for (OpenConstruction* oc = ber->open_constructions; oc != nullptr; oc = oc->previous) {
      relocate(oc->start);
      relocate(oc->write_position);
    }
    if (old_owned) mem_free(old);
  }
  return 0;
}

}  // namespace almanac::ber

using namespace almanac::ber;

extern "C" BerElement* LDAP_CALL ber_alloc_t(int options) {
  // One block holds the record and its built-in buffer. calloc zeroes the buffer, and ber_free's
  // final mem_free of the record releases the whole block.
  void* block = mem_calloc(1, sizeof(BerElement) + default_buffer_size());
  if (block == nullptr) return nullptr;
  auto* ber = new (block) BerElement;
  std::memset(static_cast<void*>(ber), 0, sizeof(*ber));
  attach_builtin_buffer(ber, options);
  return ber;
}

extern "C" BerElement* LDAP_CALL ber_alloc(void) { return ber_alloc_t(0); }

extern "C" BerElement* LDAP_CALL der_alloc(void) { return ber_alloc_t(BER_ALLOC_DER); }

extern "C" BerElement* LDAP_CALL ber_init(const struct berval* bv) {
  if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0)) return nullptr;
  BerElement* ber = ber_alloc_t(0);
  if (ber == nullptr) return nullptr;
  // Growth is needed only when the bytes exceed the built-in buffer. Afterwards capacity is at
  // least the old capacity plus bv_len.
  if (bv->bv_len > span(ber->buffer, ber->end) && grow_buffer(ber, bv->bv_len) != 0) {
    ber_free(ber, 1);
    return nullptr;
  }
  if (bv->bv_len > 0) std::memcpy(ber->buffer, bv->bv_val, bv->bv_len);
  ber->position = ber->buffer;
  // end marks the last copied byte, so reads stop at the data and not at the buffer's capacity.
  ber->end = ber->buffer + bv->bv_len;
  clear_transfer_state(ber);
  return ber;
}

extern "C" void LDAP_CALL ber_init_w_nullchar(BerElement* ber, int options) {
  if (ber == nullptr) return;
  clear_element(ber, options);
}

extern "C" int LDAP_CALL ber_stack_init(BerElement* ber, int options, char* buf, size_t size) {
  if (ber == nullptr) return 0;
  clear_element(ber, options);
  // A caller's buffer is used in place and not owned. Otherwise size bytes are allocated and
  // owned, since clear_element left flags at zero.
  if (buf != nullptr) {
    ber->buffer = reinterpret_cast<unsigned char*>(buf);
    ber->flags = kFlagBufferNotOwned;
  } else {
    ber->buffer = static_cast<unsigned char*>(mem_malloc(size));
    if (ber->buffer == nullptr) return 0;
  }
  ber->position = ber->buffer;
  ber->end = ber->buffer + size;
  return 1;
}

extern "C" void* LDAP_CALL ber_special_alloc(size_t size, BerElement** out) {
  if (out == nullptr) return nullptr;
  // The caller's area comes first; the record after it must be aligned for
  // its pointers, so the area is rounded up to the record's alignment.
  constexpr size_t align = alignof(BerElement);
  // Checked before rounding and adding, so area plus record plus buffer cannot wrap.
  if (size > SIZE_MAX - align - sizeof(BerElement) - default_buffer_size()) return nullptr;
  // Rounds up to the alignment; with an 8-byte alignment, 13 becomes 16.
  size_t area = (size + align - 1) / align * align;
  auto* block = static_cast<unsigned char*>(mem_malloc(area + sizeof(BerElement) + default_buffer_size()));
  if (block == nullptr) return nullptr;
  auto* ber = new (block + area) BerElement;
  std::memset(static_cast<void*>(ber), 0, sizeof(*ber));
  attach_builtin_buffer(ber, 0);
  ber->options = 0;
  *out = ber;
  return block;
}

extern "C" void LDAP_CALL ber_special_free(void* block, BerElement* ber) {
  // Frees a buffer grown outside the block, then the block, which holds the caller's area, the
  // record and the built-in buffer.
  if (ber != nullptr && (ber->flags & kFlagBufferNotOwned) == 0) mem_free(ber->buffer);
  mem_free(block);
}

extern "C" BerElement* LDAP_CALL ber_dup(BerElement* ber) {
  if (ber == nullptr) return nullptr;
  BerElement* copy = ber_alloc();
  if (copy == nullptr) return nullptr;
  // The whole record is copied, buffer pointers included, so the copy points at the source's
  // bytes; its own built-in buffer goes unused.
  std::memcpy(static_cast<void*>(copy), static_cast<const void*>(ber), sizeof(*ber));
  copy->flags &= ~kFlagTrailer;
  // Open constructions held in the source's inline slots must point at the
  // copy's own slots, or the copy would reach into the source's record.
  auto in_source = [&](const OpenConstruction* oc) {
    return oc >= ber->inline_constructions && oc < ber->inline_constructions + kInlineConstructions;
  };
  auto to_copy = [&](OpenConstruction* oc) -> OpenConstruction* {
    return in_source(oc) ? copy->inline_constructions + (oc - ber->inline_constructions) : oc;
  };
  copy->open_constructions = to_copy(copy->open_constructions);
  for (int i = 0; i < kInlineConstructions; ++i) {
    // Each inline slot's link back to an outer construction is moved into the copy too.
    copy->inline_constructions[i].previous = to_copy(copy->inline_constructions[i].previous);
  }
  return copy;
}

extern "C" int LDAP_CALL ber_flatten(BerElement* ber, struct berval** out) {
  if (out == nullptr) return -1;
  auto* bv = static_cast<struct berval*>(mem_malloc(sizeof(struct berval)));
  if (bv == nullptr) return -1;
  bv->bv_len = 0;
  bv->bv_val = nullptr;
  if (ber != nullptr && ber->buffer != nullptr) {
    // Only the bytes written so far, buffer up to position, are flattened, not up to end.
    ber_len_t len = span(ber->buffer, ber->position);
    bv->bv_val = copy_bytes(ber->buffer, len);
    if (bv->bv_val == nullptr) {
      mem_free(bv);
      return -1;
    }
    bv->bv_len = len;
  }
  *out = bv;
  return 0;
}

extern "C" void LDAP_CALL ber_reset(BerElement* ber, int was_writing) {
  if (ber == nullptr) return;
  if (was_writing != 0) {
    // end takes position before position is rewound, so the bytes just written become the bytes to
    // read.
    ber->end = ber->position;
    ber->position = ber->buffer;
  } else {
    // Reading is abandoned by skipping to end.
    ber->position = ber->end;
  }
  clear_transfer_state(ber);
}

extern "C" void LDAP_CALL ber_free(BerElement* ber, int free_buffer) {
  if (ber == nullptr) return;
  if (free_buffer != 0 && (ber->flags & kFlagBufferNotOwned) == 0) mem_free(ber->buffer);
  // Constructions left open beyond the inline slots were allocated one by
  // one; release them with the record.
  OpenConstruction* oc = ber->open_constructions;
  while (oc != nullptr) {
    OpenConstruction* previous = oc->previous;
    // Inline slots are part of the record and go with it; any other slot was allocated by
    // start_construction.
    if (oc < ber->inline_constructions || oc >= ber->inline_constructions + kInlineConstructions) mem_free(oc);
    oc = previous;
  }
  mem_free(ber);
}

extern "C" ber_slen_t LDAP_CALL ber_read(BerElement* ber, char* dst, ber_len_t len) {
  if (ber == nullptr || ber->position == nullptr) return 0;
  ber_len_t left = ber->end > ber->position ? span(ber->position, ber->end) : 0;
  // At most the unread bytes are copied: with 10 left and len 25, 10 are returned and position
  // reaches end.
  ber_len_t n = len < left ? len : left;
  if (n > 0) std::memcpy(dst, ber->position, n);
  ber->position += n;
  return static_cast<ber_slen_t>(n);
}

extern "C" ber_slen_t LDAP_CALL ber_write(BerElement* ber, const char* src, ber_len_t len, int direct) {
  if (ber == nullptr) return -1;
  // Unless direct, writes while a construction is open go at its write position and count toward
  // its length.
  OpenConstruction* oc = direct == 0 ? ber->open_constructions : nullptr;
  unsigned char* at = oc != nullptr ? oc->write_position : ber->position;
  if (at == nullptr || len > span(at, ber->end)) {
    if (grow_buffer(ber, len) != 0) return -1;
    // grow_buffer moves every pointer, so the write position must be read again.
    at = oc != nullptr ? oc->write_position : ber->position;
  }
  if (len > 0) std::memcpy(at, src, len);
  if (oc != nullptr) {
    oc->write_position += len;
    oc->content_length += len;
  } else {
    ber->position += len;
  }
  return static_cast<ber_slen_t>(len);
}

extern "C" void* LDAP_CALL ber_get_buf_databegin(BerElement* ber) { return ber == nullptr ? nullptr : ber->buffer; }

extern "C" size_t LDAP_CALL ber_get_buf_datalen(BerElement* ber) {
  if (ber == nullptr || ber->buffer == nullptr || ber->position == nullptr) return 0;
  // With a construction open, the count includes its reserved header room and unclosed contents.
  const unsigned char* at = ber->open_constructions != nullptr ? ber->open_constructions->write_position : ber->position;
  return static_cast<size_t>(at - ber->buffer);
}
