// Value sets decoded in one pass to count and one to copy.

#include "parsing/value_set.h"

#include <cstring>

#include "ber/header.h"
#include "ber/memory.h"

namespace almanac {
namespace {

// The number of elements from the position to last, which must end
// exactly there; -1 otherwise. Every element's contents lie within the
// element's data.
long count_elements(const BerElement* ber, const unsigned char* last) noexcept {
  if (ber->position == last) return 0;
  BerElement walk;
  ber::init_reader(&walk, ber);
  long n = 0;
  while (walk.position != last) {
    ber_len_t len = 0;
    if (ber::read_header(&walk, &len) == LBER_ERROR || len > ber::bytes_left(&walk)) return -1;
    walk.position += len;
    if (walk.position > last) return -1;
    ++n;
  }
  return n;
}

// The contents of the element at the position, NUL-terminated, in a new
// block; null when memory runs out. The element was checked by
// count_elements.
char* read_contents(BerElement* ber, ber_len_t* length) noexcept {
  ber_len_t len = 0;
  (void)ber::read_header(ber, &len);
  auto* s = static_cast<char*>(ber::mem_malloc(static_cast<size_t>(len) + 1));
  if (s == nullptr) return nullptr;
  if (len != 0) std::memcpy(s, ber->position, len);
  s[len] = '\0';
  ber->position += len;
  *length = len;
  return s;
}

void free_strings(char** array) noexcept {
  for (char** p = array; *p != nullptr; ++p) ber::mem_free(*p);
  ber::mem_free(array);
}

void free_bervals(struct berval** array) noexcept {
  for (struct berval** p = array; *p != nullptr; ++p) {
    ber::mem_free((*p)->bv_val);
    ber::mem_free(*p);
  }
  ber::mem_free(array);
}

}  // namespace

bool read_value_set(BerElement* ber, bool as_berval, void** out) noexcept {
  *out = nullptr;
  ber_len_t len = 0;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;
  // A set that claims more than is there ends where the data ends.
  const ber_len_t available = ber::bytes_left(ber);
  const unsigned char* last = ber->position + (len < available ? len : available);
  long n = count_elements(ber, last);
  if (n < 0) return false;
  if (n == 0) return true;

  const size_t slots = static_cast<size_t>(n) + 1;
  if (!as_berval) {
    auto* array = static_cast<char**>(ber::mem_malloc(slots * sizeof(char*)));
    if (array == nullptr) return false;
    for (long i = 0; i < n; ++i) {
      ber_len_t ignored = 0;
      array[i] = read_contents(ber, &ignored);
      if (array[i] == nullptr) return free_strings(array), false;
    }
    array[n] = nullptr;
    *out = array;
    return true;
  }

  auto* array = static_cast<struct berval**>(ber::mem_malloc(slots * sizeof(struct berval*)));
  if (array == nullptr) return false;
  for (long i = 0; i < n; ++i) {
    array[i] = nullptr;
    auto* bv = static_cast<struct berval*>(ber::mem_malloc(sizeof(struct berval)));
    if (bv == nullptr) return free_bervals(array), false;
    ber_len_t vlen = 0;
    bv->bv_val = read_contents(ber, &vlen);
    if (bv->bv_val == nullptr) return ber::mem_free(bv), free_bervals(array), false;
    bv->bv_len = vlen;
    array[i] = bv;
    array[i + 1] = nullptr;
  }
  array[n] = nullptr;
  *out = array;
  return true;
}

}  // namespace almanac
