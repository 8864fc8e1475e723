// Reading an element's tag and length in place. ber_get_tag and
// ber_skip_tag are these functions behind their argument checks; code that
// walks many elements of a message it already holds (the attribute lookups
// of an entry) calls them directly, so that passing over an element costs
// no function call and no copy.
#ifndef ALMANAC_BER_HEADER_H
#define ALMANAC_BER_HEADER_H

#include "ber/element.h"

namespace almanac::ber {

// Tags and lengths have at most four octets.
constexpr int kMaxTagOctets = 4;
constexpr unsigned kMaxLengthOctets = 4;

// The next octet of the element, with the same bounds as ber_read.
inline bool read_octet(BerElement* ber, unsigned char* out) noexcept {
  unsigned char* p = ber->position;
  if (p == nullptr || p >= ber->end) return false;
  *out = *p;
  ber->position = p + 1;
  return true;
}

// The tag at the position (ber is not null). LBER_ERROR when the element
// ends inside it or it is longer than four octets.
inline ber_tag_t read_tag(BerElement* ber) noexcept {
  unsigned char octet;
  if (!read_octet(ber, &octet)) return LBER_ERROR;
  ber_tag_t tag = octet;
  if ((octet & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK) return tag;
  for (int count = 1;; ++count) {
    // A further octet follows while the last one read has its top bit
    // set; a fifth one is never accepted.
    if (count > 1 && (octet & LBER_MORE_TAG_MASK) == 0) return tag;
    if (count == kMaxTagOctets) return LBER_ERROR;
    if (!read_octet(ber, &octet)) return LBER_ERROR;
    tag = (tag << 8) | octet;
  }
}

// The bytes from the position to the end (0 when there are none).
inline ber_len_t bytes_left(const BerElement* ber) noexcept {
  return ber->end > ber->position ? static_cast<ber_len_t>(ber->end - ber->position) : 0;
}

// read_header for every form of header; see below.
[[gnu::noinline]] inline ber_tag_t read_header_any(BerElement* ber, ber_len_t* len) noexcept {
  *len = 0;
  ber_tag_t tag = read_tag(ber);
  if (tag == LBER_ERROR) return LBER_ERROR;
  unsigned char octet;
  if (!read_octet(ber, &octet)) return LBER_ERROR;
  if ((octet & 0x80) == 0) {
    *len = octet;
    return tag;
  }
  unsigned n = octet & 0x7fU;
  if (n > kMaxLengthOctets) return LBER_ERROR;
  ber_len_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!read_octet(ber, &octet)) return LBER_ERROR;
    value = (value << 8) | octet;
  }
  *len = value;
  return tag;
}

// The tag and length at the position, leaving it at the contents (ber and
// len are not null). *len is 0 unless the header is whole. What a failed
// read had already passed stays passed, as with ber_read.
inline ber_tag_t read_header(BerElement* ber, ber_len_t* len) noexcept {
  // Nearly every header is a one-octet tag and a one-octet length.
  unsigned char* p = ber->position;
  if (p != nullptr && ber->end - p >= 2 && (p[0] & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK &&
      (p[1] & 0x80) == 0) {
    *len = p[1];
    ber->position = p + 2;
    return p[0];
  }
  return read_header_any(ber, len);
}

}  // namespace almanac::ber

#endif  // ALMANAC_BER_HEADER_H
