// The decoder's primitives: tags, lengths, integers, booleans, NULL,
// octet strings (into new memory or the caller's buffer), bit strings and
// iteration over the elements of a SEQUENCE or SET. Tags and lengths are
// read in place (ber/header.h) and contents through ber_read, both bounded
// by the element's end, so nothing reads past it, and nothing allocates
// more than the bytes actually present justify.

#include <cstring>

#include "ber/element.h"
#include "ber/header.h"
#include "ber/memory.h"

using namespace almanac::ber;

namespace {

ber_len_t remaining(const BerElement* ber) noexcept {
  if (ber->position == nullptr || ber->end <= ber->position) return 0;
  return span(ber->position, ber->end);
}

// Reads the contents of a string element whose header has been read:
// allocates len + 1 bytes, reads, appends a NUL. Null when memory runs out
// or the contents are short.
char* read_string_contents(BerElement* ber, ber_len_t len) noexcept {
  char* s = static_cast<char*>(mem_malloc(static_cast<size_t>(len) + 1));
  if (s == nullptr) return nullptr;
  if (static_cast<ber_len_t>(ber_read(ber, s, len)) != len) {
    mem_free(s);
    return nullptr;
  }
  s[len] = '\0';
  return s;
}

}  // namespace

extern "C" ber_tag_t LDAP_CALL ber_get_tag(BerElement* ber) {
  if (ber == nullptr) return LBER_ERROR;
  return read_tag(ber);
}

extern "C" ber_tag_t LDAP_CALL ber_skip_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr || len == nullptr) return LBER_ERROR;
  return read_header(ber, len);
}

extern "C" ber_tag_t LDAP_CALL ber_peek_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr) return LBER_ERROR;
  unsigned char* saved = ber->position;
  ber_tag_t tag = ber_skip_tag(ber, len);
  ber->position = saved;
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_int(BerElement* ber, ber_int_t* value) {
  if (value == nullptr) return LBER_ERROR;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR || len > 4) return LBER_ERROR;
  unsigned char octets[4];
  if (static_cast<ber_len_t>(ber_read(ber, reinterpret_cast<char*>(octets), len)) != len) return LBER_ERROR;
  uint32_t bits = (len > 0 && (octets[0] & 0x80) != 0) ? 0xffffffffU : 0;
  for (ber_len_t i = 0; i < len; ++i) bits = (bits << 8) | octets[i];
  *value = static_cast<ber_int_t>(bits);
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_boolean(BerElement* ber, ber_int_t* value) { return ber_get_int(ber, value); }

extern "C" ber_tag_t LDAP_CALL ber_get_null(BerElement* ber) {
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR || len != 0) return LBER_ERROR;
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_stringa(BerElement* ber, char** out) {
  if (out == nullptr) return LBER_ERROR;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  // The length is checked against what is there before anything is
  // allocated, so a forged length cannot make us allocate.
  if (len == 0xffffffffU || len > remaining(ber)) return LBER_ERROR;
  *out = read_string_contents(ber, len);
  return *out == nullptr ? LBER_ERROR : tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_stringal(BerElement* ber, struct berval** out) {
  if (out == nullptr) return LBER_ERROR;
  auto* bv = static_cast<struct berval*>(mem_malloc(sizeof(struct berval)));
  if (bv == nullptr) return LBER_ERROR;
  bv->bv_len = 0;
  bv->bv_val = nullptr;
  *out = bv;
  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag != LBER_ERROR) tag = ber_get_stringa(ber, &bv->bv_val);
  if (tag == LBER_ERROR) {
    mem_free(bv);
    *out = nullptr;
    return LBER_ERROR;
  }
  bv->bv_len = len;
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_stringb(BerElement* ber, char* buf, ber_len_t* len) {
  if (buf == nullptr || len == nullptr) return LBER_ERROR;
  ber_len_t size = *len;
  ber_len_t content;
  ber_tag_t tag = ber_skip_tag(ber, &content);
  if (tag == LBER_ERROR || size == 0 || content > size - 1) return LBER_ERROR;
  if (static_cast<ber_len_t>(ber_read(ber, buf, content)) != content) return LBER_ERROR;
  buf[content] = '\0';
  *len = content;
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_bitstringa(BerElement* ber, char** out, ber_len_t* bits) {
  if (out == nullptr || bits == nullptr) return LBER_ERROR;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  ber_len_t n = len - 1;  // Wraps for empty contents, which then fail below.
  if (n > remaining(ber)) return LBER_ERROR;
  char* data = static_cast<char*>(mem_malloc(n));
  if (data == nullptr) {
    *out = nullptr;
    return LBER_ERROR;
  }
  unsigned char unused;
  // More unused bits than data bits (or than one octet can leave unused)
  // would give a bit count larger than the data the caller receives.
  if (!read_octet(ber, &unused) || unused > 7 || unused > 8 * static_cast<uint64_t>(n) ||
      static_cast<ber_len_t>(ber_read(ber, data, n)) != n) {
    mem_free(data);
    *out = nullptr;
    return LBER_ERROR;
  }
  *out = data;
  *bits = 8 * n - unused;
  return tag;
}

extern "C" ber_tag_t LDAP_CALL ber_first_element(BerElement* ber, ber_len_t* len, char** last) {
  if (ber == nullptr || len == nullptr || last == nullptr) return LBER_ERROR;
  ber_len_t content;
  if (ber_skip_tag(ber, &content) == LBER_ERROR) {
    *last = nullptr;
    return LBER_ERROR;
  }
  // A construction that claims more than is there ends where the data
  // ends; the pointer never leaves the buffer.
  ber_len_t left = remaining(ber);
  *last = reinterpret_cast<char*>(ber->position + (content < left ? content : left));
  if (content == 0) {
    *len = 0;
    return LBER_END_OF_ELEMENTS;
  }
  return ber_peek_tag(ber, len);
}

extern "C" ber_tag_t LDAP_CALL ber_next_element(BerElement* ber, ber_len_t* len, char* last) {
  if (ber == nullptr || len == nullptr) return LBER_ERROR;
  if (reinterpret_cast<unsigned char*>(last) == ber->position) return LBER_END_OF_ELEMENTS;
  return ber_peek_tag(ber, len);
}
