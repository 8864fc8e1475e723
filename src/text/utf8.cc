// The UTF-8 character functions: stepping, copying, decoding, classifying
// and splitting NUL-terminated text one character at a time. They never
// reject malformed text. A lead byte only says how many bytes a character
// may have; the first byte that is not a continuation byte ends it early.
// Because the terminating NUL is never a continuation byte, no function
// here reads past the end of its text.

#include <ldap.h>

#include <cstddef>
#include <cstdint>

namespace almanac {
namespace {

// The most bytes a character may have, indexed by its lead byte shifted
// right by two bits. A continuation byte found in lead position (0x80 to
// 0xBF) is allowed six, so that a run of stray continuation bytes is
// stepped over in as few characters as possible.
constexpr unsigned char kMaxLength[64] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00 to 0x3F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x40 to 0x7F
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,  // 0x80 to 0xBF
    2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 6,  // 0xC0 to 0xFF
};

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

inline int character_length(const unsigned char* s) {
  int max = kMaxLength[s[0] >> 2];
  int len = 1;
  while (len < max && is_continuation(s[len])) ++len;
  return len;
}

// The number of value bits a lead byte contributes to its code point.
inline uint32_t lead_value(unsigned char c) {
  if (c < 0x80) return c;
  if (c < 0xC0) return c & 0x3F;
  if (c < 0xE0) return c & 0x1F;
  if (c < 0xF0) return c & 0x0F;
  if (c < 0xF8) return c & 0x07;
  if (c < 0xFC) return c & 0x03;
  return c & 0x01;
}

inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True when the code point c is one of the delimiter characters.
bool is_delimiter(uint32_t c, const char* delimiters) {
  const char* d = delimiters;
  while (*d != '\0') {
    if (ldap_utf8getcc(&d) == c) return true;
  }
  return false;
}

}  // namespace
}  // namespace almanac

using almanac::character_length;

extern "C" int LDAP_CALL ldap_utf8len(const char* s) {
  return character_length(reinterpret_cast<const unsigned char*>(s));
}

extern "C" char* LDAP_CALL ldap_utf8next(char* s) {
  return s + character_length(reinterpret_cast<const unsigned char*>(s));
}

extern "C" char* LDAP_CALL ldap_utf8prev(char* s) {
  // Walk back over continuation bytes to the lead byte, giving up after
  // six bytes, the longest character there is.
  for (int back = 1; back <= 6; ++back) {
    if (!almanac::is_continuation(static_cast<unsigned char>(s[-back]))) return s - back;
  }
  return s - 6;
}

extern "C" int LDAP_CALL ldap_utf8copy(char* dst, const char* src) {
  int len = character_length(reinterpret_cast<const unsigned char*>(src));
  for (int i = 0; i < len; ++i) dst[i] = src[i];
  return len;
}

extern "C" size_t LDAP_CALL ldap_utf8characters(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t count = 0;
  while (*p != 0) {
    p += character_length(p);
    ++count;
  }
  return count;
}

extern "C" uint32_t LDAP_CALL ldap_utf8getcc(const char** src) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*src);
  unsigned char lead = *p++;
  uint32_t value = almanac::lead_value(lead);
  if (lead >= 0x80) {
    // Fold in the continuation bytes that follow, at most as many as the
    // lead byte allows; over-long forms are returned as computed.
    int more = almanac::kMaxLength[lead >> 2] - 1;
    while (more-- > 0 && almanac::is_continuation(*p)) {
      value = (value << 6) | (*p & 0x3F);
      ++p;
    }
  }
  *src = reinterpret_cast<const char*>(p);
  return value;
}

extern "C" char* LDAP_CALL ldap_utf8strtok_r(char* s, const char* delimiters, char** last) {
  if (s == nullptr) {
    if (last == nullptr || *last == nullptr) return nullptr;
    s = *last;
  }
  if (delimiters == nullptr) delimiters = "";

  // Skip leading delimiters.
  const char* p = s;
  for (;;) {
    if (*p == '\0') {
      if (last != nullptr) *last = nullptr;
      return nullptr;
    }
    const char* next = p;
    uint32_t c = ldap_utf8getcc(&next);
    if (!almanac::is_delimiter(c, delimiters)) break;
    p = next;
  }

  char* token = s + (p - s);
  while (*p != '\0') {
    const char* next = p;
    uint32_t c = ldap_utf8getcc(&next);
    if (almanac::is_delimiter(c, delimiters)) {
      // Only the delimiter's first byte becomes the NUL; the rest of a
      // multi-byte delimiter stays where it was.
      char* cut = s + (p - s);
      *cut = '\0';
      if (last != nullptr) *last = s + (next - s);
      return token;
    }
    p = next;
  }
  if (last != nullptr) *last = nullptr;
  return token;
}

extern "C" int LDAP_CALL ldap_utf8isalnum(const char* s) {
  unsigned char c = static_cast<unsigned char>(*s);
  return almanac::is_ascii_alpha(c) || almanac::is_ascii_digit(c) ? 1 : 0;
}

extern "C" int LDAP_CALL ldap_utf8isalpha(const char* s) {
  return almanac::is_ascii_alpha(static_cast<unsigned char>(*s)) ? 1 : 0;
}

extern "C" int LDAP_CALL ldap_utf8isdigit(const char* s) {
  return almanac::is_ascii_digit(static_cast<unsigned char>(*s)) ? 1 : 0;
}

extern "C" int LDAP_CALL ldap_utf8isxdigit(const char* s) {
  unsigned char c = static_cast<unsigned char>(*s);
  return almanac::is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') ? 1 : 0;
}

extern "C" int LDAP_CALL ldap_utf8isspace(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  switch (character_length(p)) {
    case 1:
      return (p[0] >= 0x09 && p[0] <= 0x0D) || p[0] == 0x20 ? 1 : 0;
    case 2:
      // U+0080 only; the no-break space U+00A0 is deliberately not a space.
      return p[0] == 0xC2 && p[1] == 0x80 ? 1 : 0;
    case 3:
      if (p[0] == 0xE2 && p[1] == 0x80 && p[2] >= 0x80 && p[2] <= 0x8A) return 1;  // U+2000 to U+200A
      if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 1;                  // U+3000
      if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 1;                  // U+FEFF
      return 0;
    default:
      return 0;
  }
}
