// Small helpers shared by the codec's unit tests: hex byte strings and the
// bytes an element holds.
#ifndef ALMANAC_TESTS_UNIT_BER_TEST_UTIL_H
#define ALMANAC_TESTS_UNIT_BER_TEST_UTIL_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lber.h"

namespace ber_test {

using Bytes = std::vector<unsigned char>;

// "30 03 02 01 05" -> bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<unsigned char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// The bytes written so far (closed constructions only).
inline Bytes written(BerElement* ber) {
  struct berval* bv = nullptr;
  if (ber_flatten(ber, &bv) != 0) return {};
  Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
  ber_bvfree(bv);
  return out;
}

struct ElementDeleter {
  void operator()(BerElement* ber) const { ber_free(ber, 1); }
};
using Element = std::unique_ptr<BerElement, ElementDeleter>;

// A readable element holding a copy of the bytes.
inline Element reader(const Bytes& bytes) {
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(bytes.size());
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  return Element(ber_init(&bv));
}

}  // namespace ber_test

#endif  // ALMANAC_TESTS_UNIT_BER_TEST_UTIL_H
