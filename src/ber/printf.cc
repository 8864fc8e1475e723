// ber_printf: encoding driven by a format string, one letter per value.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ber/element.h"
#include "ber/encode.h"

using namespace almanac::ber;

namespace {

// Writes every string of a null-terminated array with the given tag; stops
// at the first failure. An empty or null array writes nothing and leaves
// the result as it was.
int put_string_array(BerElement* ber, char** values, ber_tag_t tag, int result) {
  if (values == nullptr) return result;
  for (char** p = values; *p != nullptr; ++p) {
    result = ber_put_string(ber, *p, tag);
    if (result == -1) break;
  }
  return result;
}

int put_berval_array(BerElement* ber, struct berval** values, ber_tag_t tag, int result) {
  if (values == nullptr) return result;
  for (struct berval** p = values; *p != nullptr; ++p) {
    result = ber_put_ostring(ber, (*p)->bv_val, (*p)->bv_len, tag);
    if (result == -1) break;
  }
  return result;
}

}  // namespace

extern "C" int ber_printf(BerElement* ber, const char* format, ...) {
  if (ber == nullptr || format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  int result = 0;
  for (const char* f = format; *f != '\0' && result != -1; ++f) {
    // The tag given by the most recent 't' (LBER_DEFAULT for none).
    const ber_tag_t tag = ber->tag;
    switch (*f) {
      case 'b':
        result = ber_put_boolean(ber, va_arg(ap, int), tag);
        break;
      case 'i':
        result = ber_put_int(ber, va_arg(ap, int), tag);
        break;
      case 'e':
        result = ber_put_enum(ber, va_arg(ap, int), tag);
        break;
      case 'n':
        result = ber_put_null(ber, tag);
        break;
      case 'o': {
        const char* bytes = va_arg(ap, const char*);
        ber_len_t len = va_arg(ap, ber_len_t);
        result = ber_put_ostring(ber, bytes, len, tag);
        break;
      }
      case 's':
        result = ber_put_string(ber, va_arg(ap, const char*), tag);
        break;
      case 'O': {
        const struct berval* bv = va_arg(ap, const struct berval*);
        if (bv == nullptr) break;
        result = bv->bv_len == 0 ? ber_put_ostring(ber, "", 0, tag) : ber_put_ostring(ber, bv->bv_val, bv->bv_len, tag);
        break;
      }
      case 'B': {
        const char* bits = va_arg(ap, const char*);
        ber_len_t count = va_arg(ap, ber_len_t);
        result = ber_put_bitstring(ber, bits, count, tag);
        break;
      }
      case 't':
        ber->tag = va_arg(ap, ber_tag_t);
        ber->tag_pending = 1;
        break;
      case 'v':
        result = put_string_array(ber, va_arg(ap, char**), tag, result);
        break;
      case 'V':
        result = put_berval_array(ber, va_arg(ap, struct berval**), tag, result);
        break;
      case '{':
        result = start_construction(ber, tag == LBER_DEFAULT ? LBER_SEQUENCE : tag);
        break;
      case '[':
        result = start_construction(ber, tag == LBER_DEFAULT ? LBER_SET : tag);
        break;
      case '}':
      case ']':
        result = close_construction(ber);
        break;
      case 'N':
        // A no-op that programs written for other codecs put before a
        // closing brace; it leaves the result and a pending tag as they are.
        continue;
      default: {
        char text[32];
        std::snprintf(text, sizeof(text), "unknown fmt %c\n", *f);
        ber_err_print(text);
        result = -1;
        break;
      }
    }
    // An override set by 't' survives exactly the next letter.
    if (ber->tag_pending != 0) {
      ber->tag_pending = 0;
    } else {
      ber->tag = LBER_DEFAULT;
    }
  }
  va_end(ap);
  return result;
}
