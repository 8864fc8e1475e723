// Parsing the text form of SASL security properties. The text comes from
// applications and command lines, so every malformed list is refused
// rather than half applied.
#include "sasl/secprops.h"

#include <cstddef>

#include "core/ascii.h"

namespace almanac {
namespace {

// True when the item [begin, end) equals word in any letter case.
bool item_is(const char* begin, const char* end, const char* word) {
  for (; begin != end && *word != '\0'; ++begin, ++word) {
    if (ascii_lower(*begin) != *word) return false;
  }
  return begin == end && *word == '\0';
}

// When the item is "key=N", stores N and returns true; false when the key
// differs or N is not a decimal number up to 0x7fffffff.
bool number_item(const char* begin, const char* end, const char* key, unsigned* value,
                 bool* matched) {
  const char* p = begin;
  for (const char* k = key; *k != '\0'; ++k, ++p) {
    if (p == end || ascii_lower(*p) != *k) return false;
  }
  if (p == end || *p != '=') return false;
  *matched = true;
  ++p;
  if (p == end) return false;
  unsigned long long n = 0;
  for (; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 0x7fffffffULL) return false;
  }
  *value = static_cast<unsigned>(n);
  return true;
}

struct Keyword {
  const char* word;
  unsigned flag;
};
constexpr Keyword kKeywords[] = {
    {"noplain", kSecNoPlain},         {"noactive", kSecNoActive},
    {"nodict", kSecNoDictionary},     {"forwardsec", kSecForwardSecrecy},
    {"noanonymous", kSecNoAnonymous}, {"passcred", kSecPassCredentials},
};

bool apply_item(const char* begin, const char* end, SecurityProperties* out) {
  if (item_is(begin, end, "none")) {
    out->flags = 0;
    return true;
  }
  for (const Keyword& k : kKeywords) {
    if (item_is(begin, end, k.word)) {
      out->flags |= k.flag;
      return true;
    }
  }
  struct NumberKey {
    const char* key;
    unsigned* field;
  };
  const NumberKey numbers[] = {
      {"minssf", &out->min_ssf}, {"maxssf", &out->max_ssf}, {"maxbufsize", &out->max_buffer}};
  for (const NumberKey& n : numbers) {
    bool matched = false;
    if (number_item(begin, end, n.key, n.field, &matched)) return true;
    if (matched) return false;
  }
  return false;
}

}  // namespace

bool parse_security_properties(const char* text, SecurityProperties* out) noexcept {
  *out = SecurityProperties{};
  if (text == nullptr) return false;
  const char* p = text;
  for (;;) {
    const char* end = p;
    while (*end != '\0' && *end != ',') ++end;
    if (end == p || !apply_item(p, end, out)) return false;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

}  // namespace almanac
