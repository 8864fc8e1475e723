// The BerElement record and the internal operations on its buffer that the
// encoder, the decoder and the framing code share. The record is opaque to
// applications; inside the library it is the one byte buffer through which
// every message passes, with its read and write positions, the stack of
// constructions being encoded and the progress of an incremental read or
// write.
#ifndef ALMANAC_BER_ELEMENT_H
#define ALMANAC_BER_ELEMENT_H

#include <cstddef>
#include <cstdint>

#include "lber.h"

namespace almanac::ber {

// One SEQUENCE or SET being encoded. Its contents are written after room
// reserved for the tag and the longest length form, and the header is
// filled in when it is closed.
struct OpenConstruction {
  ber_len_t content_length;
  ber_tag_t tag;
  unsigned char* start;
  unsigned char* write_position;
  OpenConstruction* previous;
};

// Bits of BerElement::options.
constexpr uint8_t kOptionDer = 0x04;
constexpr uint8_t kOptionSpare = 0x08;

// Bit of BerElement::flags: the buffer is not owned by the element (it lies
// in the element's own block or was supplied by the caller).
constexpr int kFlagBufferNotOwned = 0x01;

// Bit of BerElement::flags: the record is followed in its block by data
// of whoever made it (freed with the record). Copies never carry it.
constexpr int kFlagTrailer = 0x02;

// The number of constructions an element can hold open without
// allocating.
constexpr int kInlineConstructions = 8;

// Room reserved after a construction's tag octets: 0x84 and four length
// octets, the longest length form the encoder writes.
constexpr ber_len_t kReservedLengthOctets = 5;

}  // namespace almanac::ber

struct berelement {
  // What reading needs. An entry kept for the application holds only this
  // part of the record (almanac::ber::kReaderRecordSize bytes): entries are
  // many and long-lived, and nothing ever encodes into or frames one.
  unsigned char* buffer;
  unsigned char* position;
  unsigned char* end;
  ber_tag_t tag;
  ber_len_t content_length;
  int flags;
  uint8_t options;
  // Encoding, framing and transfer state.
  unsigned char* transfer_position;
  almanac::ber::OpenConstruction* open_constructions;
  int header_progress;
  int tag_pending;
  int growth_count;
  int depth;
  // Tag octets of a message being framed from memory that are already
  // held in tag_octets, so that a tag split across calls is reassembled.
  int tag_progress;
  unsigned char tag_octets[5];
  unsigned char length_octets[5];
  BerGatherEntry gather_list[BER_GATHER_LIST_LENGTH];
  almanac::ber::OpenConstruction inline_constructions[almanac::ber::kInlineConstructions];
};

namespace almanac::ber {

// The leading part of the record that reading uses (buffer through
// options); see berelement.
constexpr size_t kReaderRecordSize = offsetof(berelement, transfer_position);
static_assert(kReaderRecordSize <= 40, "the reading part of an element stays small");

// A whole record for reading src's bytes: src's reading part (src may be
// a reading part alone) with everything else cleared. Such a copy is
// never freed and never written into.
inline BerElement reader_copy(const BerElement* src) noexcept {
  BerElement copy;
  __builtin_memset(static_cast<void*>(&copy), 0, sizeof(copy));
  __builtin_memcpy(static_cast<void*>(&copy), static_cast<const void*>(src), kReaderRecordSize);
  return copy;
}

// The same for the decoding loops that only read headers and contents in
// place: buffer, position and end are all that is set.
inline void init_reader(BerElement* reader, const BerElement* src) noexcept {
  reader->buffer = src->buffer;
  reader->position = src->position;
  reader->end = src->end;
}

// The process-wide size of a new element's buffer and the unit in which
// buffers grow (1024 unless changed with BER_OPTION_BUFFER_SIZE).
size_t default_buffer_size() noexcept;
void set_default_buffer_size(size_t size) noexcept;

// Converts the options given to ber_alloc_t and friends: BER_ALLOC_DER
// becomes the DER bit.
uint8_t convert_alloc_options(int options) noexcept;

// Enlarges the buffer so that at least needed more bytes fit after its
// current capacity, following the accelerating growth policy (2, 4, 7, 11
// units...). Moves position and every open construction to the new buffer.
// Returns 0, or -1 with the element unchanged when memory runs out or the
// size would not fit in 32 bits.
[[nodiscard]] int grow_buffer(BerElement* ber, ber_len_t needed) noexcept;

// Bytes between two pointers of one buffer, as a 32-bit count. Callers
// only pass ranges of buffers whose size fits in 32 bits.
inline ber_len_t span(const unsigned char* from, const unsigned char* to) noexcept {
  return static_cast<ber_len_t>(to - from);
}

// Clears the incremental-transfer state (gather list, framing progress).
void clear_transfer_state(BerElement* ber) noexcept;

// Clears a caller's record and gives it the starting tag and options.
void clear_element(BerElement* ber, int options) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_ELEMENT_H
