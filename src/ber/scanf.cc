// ber_scanf: decoding driven by a format string. When a letter fails,
// everything the earlier letters allocated is released and the caller's
// pointers are nulled, so a failed call leaves nothing for the caller to
// free except the partial array of a failing 'v' or 'V'.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ber/element.h"
#include "ber/memory.h"

using namespace almanac::ber;

namespace {

// 'v' starts with room for this many pointers and doubles; 'V' starts with
// two and doubles as well, so a long array costs a logarithmic number of
// enlargements.
constexpr size_t kStringArrayStart = 16;
constexpr size_t kBervalArrayStart = 2;

// Reads a construction of octet strings into a new null-terminated array.
// Each entry is produced by decode(entry pointer). On failure the entries
// decoded so far stay in the array (null-terminated) unless an enlargement
// failed, in which case everything is freed and *out is null.
template <typename Entry, typename Decode, typename FreeAll>
ber_tag_t read_array(BerElement* ber, Entry** out_array, size_t initial, Decode decode, FreeAll free_all,
                     ber_tag_t result) {
  *out_array = nullptr;
  ber_len_t len;
  char* last;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  if (tag == LBER_END_OF_ELEMENTS) return result;
  if (tag == LBER_ERROR) return LBER_ERROR;
  Entry* array = nullptr;
  size_t capacity = 0;
  size_t count = 0;
  for (; tag != LBER_END_OF_ELEMENTS; tag = ber_next_element(ber, &len, last)) {
    if (tag == LBER_ERROR) {
      result = LBER_ERROR;
      break;
    }
    if (count + 2 > capacity) {
      size_t grown = capacity == 0 ? initial : capacity * 2;
      auto* bigger = static_cast<Entry*>(mem_realloc(array, grown * sizeof(Entry)));
      if (bigger == nullptr) {
        if (array != nullptr) {
          array[count] = nullptr;
          free_all(array);
        }
        *out_array = nullptr;
        return LBER_ERROR;
      }
      array = bigger;
      capacity = grown;
      *out_array = array;
    }
    array[count] = nullptr;
    result = decode(&array[count]);
    if (result == LBER_ERROR) break;
    ++count;
  }
  array[count] = nullptr;
  return result;
}

bool next_is_array(const char* f) { return f[1] == 'v' || f[1] == 'V'; }

// Releases what the letters before the failing one allocated.
void clean_up(const char* format, const char* failed, va_list ap) {
  for (const char* f = format; f < failed; ++f) {
    switch (*f) {
      case 'a': {
        char** p = va_arg(ap, char**);
        mem_free(*p);
        *p = nullptr;
        break;
      }
      case 'B': {
        char** p = va_arg(ap, char**);
        (void)va_arg(ap, ber_len_t*);
        mem_free(*p);
        *p = nullptr;
        break;
      }
      case 'o': {
        struct berval* bv = va_arg(ap, struct berval*);
        mem_free(bv->bv_val);
        bv->bv_val = nullptr;
        bv->bv_len = 0;
        break;
      }
      case 'O': {
        struct berval** p = va_arg(ap, struct berval**);
        ber_bvfree(*p);
        *p = nullptr;
        break;
      }
      case 'v': {
        char*** p = va_arg(ap, char***);
        ber_svecfree(*p);
        *p = nullptr;
        break;
      }
      case 'V': {
        struct berval*** p = va_arg(ap, struct berval***);
        ber_bvecfree(*p);
        *p = nullptr;
        break;
      }
      case 's':
        (void)va_arg(ap, char*);
        (void)va_arg(ap, ber_len_t*);
        break;
      case 'b':
      case 'e':
      case 'i':
        (void)va_arg(ap, ber_int_t*);
        break;
      case 'l':
        (void)va_arg(ap, ber_len_t*);
        break;
      case 't':
      case 'T':
        (void)va_arg(ap, ber_tag_t*);
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" ber_tag_t ber_scanf(BerElement* ber, const char* format, ...) {
  if (ber == nullptr || format == nullptr) return LBER_ERROR;
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  ber_tag_t result = 0;
  const char* f = format;
  for (; *f != '\0'; ++f) {
    switch (*f) {
      case 'a': {
        char** out = va_arg(ap, char**);
        *out = nullptr;
        result = ber_get_stringa(ber, out);
        break;
      }
      case 'O': {
        struct berval** out = va_arg(ap, struct berval**);
        *out = nullptr;
        result = ber_get_stringal(ber, out);
        break;
      }
      case 'o': {
        struct berval* bv = va_arg(ap, struct berval*);
        bv->bv_val = nullptr;
        ber_peek_tag(ber, &bv->bv_len);
        result = ber_get_stringa(ber, &bv->bv_val);
        break;
      }
      case 's': {
        char* buf = va_arg(ap, char*);
        ber_len_t* len = va_arg(ap, ber_len_t*);
        result = ber_get_stringb(ber, buf, len);
        break;
      }
      case 'B': {
        char** out = va_arg(ap, char**);
        ber_len_t* bits = va_arg(ap, ber_len_t*);
        *out = nullptr;
        result = ber_get_bitstringa(ber, out, bits);
        break;
      }
      case 'i':
      case 'e':
      case 'b':
        result = ber_get_int(ber, va_arg(ap, ber_int_t*));
        break;
      case 'n':
        result = ber_get_null(ber);
        break;
      case 'l': {
        ber_len_t* len = va_arg(ap, ber_len_t*);
        result = ber_peek_tag(ber, len);
        break;
      }
      case 't': {
        ber_tag_t* tag = va_arg(ap, ber_tag_t*);
        ber_len_t ignored;
        *tag = ber_peek_tag(ber, &ignored);
        result = *tag;
        break;
      }
      case 'T': {
        ber_tag_t* tag = va_arg(ap, ber_tag_t*);
        ber_len_t ignored;
        result = ber_skip_tag(ber, &ignored);
        *tag = result;
        break;
      }
      case 'x': {
        ber_len_t len;
        result = ber_skip_tag(ber, &len);
        if (result == LBER_ERROR) break;
        ber_len_t left = ber->position != nullptr && ber->end > ber->position ? span(ber->position, ber->end) : 0;
        if (len > left) {
          result = LBER_ERROR;
          break;
        }
        ber->position += len;
        break;
      }
      case '{':
      case '[':
        if (!next_is_array(f)) {
          ber_len_t ignored;
          result = ber_skip_tag(ber, &ignored);
        }
        break;
      case '}':
      case ']':
      case 'N':  // a no-op, as in ber_printf
        break;
      case 'v': {
        char*** out = va_arg(ap, char***);
        result = read_array<char*>(
            ber, out, kStringArrayStart, [&](char** entry) { return ber_get_stringa(ber, entry); },
            [](char** array) { ber_svecfree(array); }, result);
        break;
      }
      case 'V': {
        struct berval*** out = va_arg(ap, struct berval***);
        result = read_array<struct berval*>(
            ber, out, kBervalArrayStart, [&](struct berval** entry) { return ber_get_stringal(ber, entry); },
            [](struct berval** array) { ber_bvecfree(array); }, result);
        break;
      }
      default: {
        char text[32];
        std::snprintf(text, sizeof(text), "unknown fmt %c\n", *f);
        ber_err_print(text);
        result = LBER_ERROR;
        break;
      }
    }
    if (result == LBER_ERROR) break;
  }
  if (result == LBER_ERROR) clean_up(format, f, again);
  va_end(again);
  va_end(ap);
  return result;
}
