// Decodes arbitrary bytes with ber_scanf under a set of formats that cover
// every letter, and walks them with the element iterators. Everything a
// successful call returns is freed; a failed call must leave nothing
// behind (the sanitizer build reports leaks, overreads and crashes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ber/element.h"
#include "ber/memory.h"
#include "lber.h"

using almanac::ber::mem_free;

namespace {

BerElement* element_over(const uint8_t* data, size_t size) {
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(size);
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(data));
  return ber_init(&bv);
}

void walk(BerElement* ber, int depth) {
  ber_len_t len;
  char* last;
  if (depth > 16) return;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  for (int guard = 0; tag != LBER_END_OF_ELEMENTS && tag != LBER_ERROR && guard < 10000; ++guard) {
    if ((tag & LBER_CONSTRUCTED) != 0) {
      walk(ber, depth + 1);
    } else if (ber_scanf(ber, "x") == LBER_ERROR) {
      return;
    }
    tag = ber_next_element(ber, &len, last);
  }
}

void run_format(BerElement* ber, unsigned which) {
  char* a = nullptr;
  char* a2 = nullptr;
  struct berval* big_o = nullptr;
  struct berval o = {0, nullptr};
  char* bits = nullptr;
  ber_len_t nbits = 0;
  char buf[16];
  ber_len_t buflen = sizeof(buf);
  ber_int_t i = 0, e = 0, b = 0;
  ber_len_t l = 0;
  ber_tag_t t = 0, T = 0;
  char** v = nullptr;
  struct berval** V = nullptr;
  ber_tag_t r = LBER_ERROR;
  switch (which % 10) {
    case 0:
      r = ber_scanf(ber, "{aOoBi}", &a, &big_o, &o, &bits, &nbits, &i);
      break;
    case 1:
      r = ber_scanf(ber, "{v}", &v);
      break;
    case 2:
      r = ber_scanf(ber, "{V}", &V);
      break;
    case 3:
      r = ber_scanf(ber, "{it{aeeiib", &i, &t, &a, &e, &b, &i, &i, &b);
      break;
    case 4:
      r = ber_scanf(ber, "{a{{a[V]}}}", &a, &a2, &V);
      break;
    case 5:
      r = ber_scanf(ber, "tlTnsx", &t, &l, &T, buf, &buflen);
      break;
    case 6:
      r = ber_scanf(ber, "{iet{v}}", &i, &e, &t, &v);
      break;
    case 7:
      r = ber_scanf(ber, "{it{eaat{V}}t{{aO}}}", &i, &t, &e, &a, &a2, &T, &V, &t, &bits, &big_o);
      break;
    case 8:
      r = ber_scanf(ber, "BbOv", &bits, &nbits, &b, &big_o, &v);
      break;
    default:
      walk(ber, 0);
      return;
  }
  // On failure the earlier letters' results are already released and
  // nulled; a failing 'v'/'V' leaves its partial array to the caller.
  (void)r;
  mem_free(a);
  mem_free(a2);
  ber_bvfree(big_o);
  mem_free(o.bv_val);
  mem_free(bits);
  ber_svecfree(v);
  ber_bvecfree(V);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned which = data[0];
  for (unsigned k = 0; k < 10; ++k) {
    BerElement* ber = element_over(data + 1, size - 1);
    if (ber == nullptr) return 0;
    run_format(ber, which + k);
    ber_free(ber, 1);
  }
  return 0;
}
