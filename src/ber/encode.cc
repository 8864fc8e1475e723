// The encoder's primitives: tags, lengths, integers, booleans, NULL,
// octet strings, bit strings, and SEQUENCE and SET constructions whose
// lengths are filled in when they are closed.

#include "ber/encode.h"

#include <cstring>

#include "ber/element.h"
#include "ber/memory.h"

namespace almanac::ber {

namespace {

// Writes the significant octets of a tag into out; returns their count.
int encode_tag(ber_tag_t tag, unsigned char* out) noexcept {
  int n = tag_octet_count(tag);
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(tag >> (8 * (n - 1 - i)));
  return n;
}

// Writes the shortest length form into out; returns its octet count.
int encode_length(ber_len_t len, unsigned char* out) noexcept {
  if (len <= 0x7f) {
    out[0] = static_cast<unsigned char>(len);
    return 1;
  }
  int n = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
  out[0] = static_cast<unsigned char>(0x80 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
  return n + 1;
}

// Writes the fixed five-octet length form (0x84 and four octets).
void encode_long_length(ber_len_t len, unsigned char* out) noexcept {
  out[0] = 0x84;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<unsigned char>(len >> (8 * (3 - i)));
}

// Writes one primitive value: tag, shortest length and contents, in one
// write so that a growth failure leaves nothing half written in the
// buffer's accounting. Returns the octets written or -1.
int put_primitive(BerElement* ber, ber_tag_t tag, const void* contents, ber_len_t len) noexcept {
  unsigned char header[10];
  int h = encode_tag(tag, header);
  h += encode_length(len, header + h);
  if (len > 0x7fffffffU - static_cast<ber_len_t>(h)) return -1;
  if (ber_write(ber, reinterpret_cast<const char*>(header), static_cast<ber_len_t>(h), 0) != h) return -1;
  if (len > 0 && ber_write(ber, static_cast<const char*>(contents), len, 0) < 0) return -1;
  return h + static_cast<int>(len);
}

int put_integer(BerElement* ber, ber_int_t value, ber_tag_t tag) noexcept {
  uint32_t bits = static_cast<uint32_t>(value);
  unsigned char sign = value < 0 ? 0xff : 0x00;
  int keep = 4;
  // Drop octets that only extend the sign, then keep one more when the
  // highest kept octet's top bit would read as the wrong sign.
  while (keep > 1 && static_cast<unsigned char>(bits >> (8 * (keep - 1))) == sign) --keep;
  unsigned char top = static_cast<unsigned char>(bits >> (8 * (keep - 1)));
  if (keep < 4 && ((top & 0x80) != 0) != (value < 0)) ++keep;
  unsigned char contents[4];
  for (int i = 0; i < keep; ++i) contents[i] = static_cast<unsigned char>(bits >> (8 * (keep - 1 - i)));
  return put_primitive(ber, tag, contents, static_cast<ber_len_t>(keep));
}

}  // namespace

int tag_octet_count(ber_tag_t tag) noexcept {
  if ((tag & 0xff000000U) != 0) return 4;
  if ((tag & 0x00ff0000U) != 0) return 3;
  if ((tag & 0x0000ff00U) != 0) return 2;
  return 1;
}

int start_construction(BerElement* ber, ber_tag_t tag) noexcept {
  if (ber == nullptr) return -1;
  // An element prepared without a buffer gets one before anything points
  // into it.
  if (ber->buffer == nullptr && grow_buffer(ber, 1) != 0) return -1;
  OpenConstruction* oc;
  if (ber->depth < kInlineConstructions) {
    oc = &ber->inline_constructions[ber->depth];
  } else {
    oc = static_cast<OpenConstruction*>(mem_malloc(sizeof(OpenConstruction)));
    if (oc == nullptr) return -1;
  }
  OpenConstruction* outer = ber->open_constructions;
  unsigned char* start = outer != nullptr ? outer->write_position : ber->position;
  ber_len_t header = static_cast<ber_len_t>(tag_octet_count(tag)) + kReservedLengthOctets;
  ber_len_t room = span(start, ber->end);
  oc->content_length = 0;
  oc->tag = tag;
  oc->start = start;
  oc->previous = outer;
  oc->write_position = nullptr;
  ber->open_constructions = oc;
  ++ber->depth;
  if (header > room && grow_buffer(ber, header - room) != 0) {
    // Undo the opening so the element is as it was.
    ber->open_constructions = outer;
    --ber->depth;
    if (ber->depth >= kInlineConstructions) mem_free(oc);
    return -1;
  }
  oc->write_position = oc->start + header;
  return 0;
}

int close_construction(BerElement* ber) noexcept {
  if (ber == nullptr) return -1;
  OpenConstruction* oc = ber->open_constructions;
  if (oc == nullptr) return -1;
  const ber_len_t c = oc->content_length;
  const bool der = (ber->options & kOptionDer) != 0;
  unsigned char header[10];
  int t = encode_tag(oc->tag, header);
  int l;
  if (der) {
    l = encode_length(c, header + t);
  } else {
    encode_long_length(c, header + t);
    l = 5;
  }
  if (c > 0x7fffffffU - static_cast<ber_len_t>(t + l)) return -1;
  // The header goes into the room reserved at start; shorter length forms
  // pull the contents down once.
  std::memcpy(oc->start, header, static_cast<size_t>(t + l));
  if (l < static_cast<int>(kReservedLengthOctets) && c > 0) {
    std::memmove(oc->start + t + l, oc->start + t + kReservedLengthOctets, c);
  }
  const ber_len_t total = static_cast<ber_len_t>(t + l) + c;
  OpenConstruction* outer = oc->previous;
  if (outer == nullptr) {
    ber->position = oc->start + total;
  } else {
    outer->content_length += total;
    outer->write_position += total;
  }
  ber->open_constructions = outer;
  --ber->depth;
  if (ber->depth >= kInlineConstructions) mem_free(oc);
  return static_cast<int>(total);
}

}  // namespace almanac::ber

using namespace almanac::ber;

extern "C" int LDAP_CALL ber_put_int(BerElement* ber, ber_int_t value, ber_tag_t tag) {
  return put_integer(ber, value, tag == LBER_DEFAULT ? LBER_INTEGER : tag);
}

extern "C" int LDAP_CALL ber_put_enum(BerElement* ber, ber_int_t value, ber_tag_t tag) {
  return put_integer(ber, value, tag == LBER_DEFAULT ? LBER_ENUMERATED : tag);
}

extern "C" int LDAP_CALL ber_put_boolean(BerElement* ber, int value, ber_tag_t tag) {
  unsigned char octet = value != 0 ? 0xff : 0x00;
  return put_primitive(ber, tag == LBER_DEFAULT ? LBER_BOOLEAN : tag, &octet, 1);
}

extern "C" int LDAP_CALL ber_put_null(BerElement* ber, ber_tag_t tag) {
  return put_primitive(ber, tag == LBER_DEFAULT ? LBER_NULL : tag, nullptr, 0);
}

extern "C" int LDAP_CALL ber_put_ostring(BerElement* ber, const char* bytes, ber_len_t len, ber_tag_t tag) {
  if (bytes == nullptr && len != 0) return -1;
  return put_primitive(ber, tag == LBER_DEFAULT ? LBER_OCTETSTRING : tag, bytes, len);
}

extern "C" int LDAP_CALL ber_put_string(BerElement* ber, const char* text, ber_tag_t tag) {
  if (text == nullptr) return -1;
  size_t len = std::strlen(text);
  if (len > 0x7fffffffU) return -1;
  return ber_put_ostring(ber, text, static_cast<ber_len_t>(len), tag);
}

extern "C" int LDAP_CALL ber_put_bitstring(BerElement* ber, const char* bits, ber_len_t bit_count, ber_tag_t tag) {
  if (bits == nullptr && bit_count != 0) return -1;
  ber_len_t octets = bit_count / 8 + (bit_count % 8 != 0 ? 1 : 0);
  if (octets > 0x7ffffff0U) return -1;
  unsigned char header[10];
  int h = encode_tag(tag == LBER_DEFAULT ? LBER_BITSTRING : tag, header);
  h += encode_length(octets + 1, header + h);
  header[h++] = static_cast<unsigned char>(8 * octets - bit_count);
  if (ber_write(ber, reinterpret_cast<const char*>(header), static_cast<ber_len_t>(h), 0) != h) return -1;
  if (octets > 0 && ber_write(ber, bits, octets, 0) < 0) return -1;
  return h + static_cast<int>(octets);
}

extern "C" int LDAP_CALL ber_start_seq(BerElement* ber, ber_tag_t tag) {
  return start_construction(ber, tag == LBER_DEFAULT ? LBER_SEQUENCE : tag);
}

extern "C" int LDAP_CALL ber_start_set(BerElement* ber, ber_tag_t tag) {
  return start_construction(ber, tag == LBER_DEFAULT ? LBER_SET : tag);
}

extern "C" int LDAP_CALL ber_put_seq(BerElement* ber) { return close_construction(ber); }

extern "C" int LDAP_CALL ber_put_set(BerElement* ber) { return close_construction(ber); }
