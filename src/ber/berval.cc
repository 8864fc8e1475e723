// The small berval functions and the codec's one text output.

#include <cstdio>
#include <cstring>

#include "ber/memory.h"

using namespace almanac::ber;

// Copies the record and its bytes into new memory; a record with a null bv_val comes back empty
// (length 0), and null input or exhausted memory gives null.
extern "C" struct berval* LDAP_CALL ber_bvdup(const struct berval* bv) {
  if (bv == nullptr) return nullptr;
  auto* copy = static_cast<struct berval*>(mem_malloc(sizeof(struct berval)));
  if (copy == nullptr) return nullptr;
  copy->bv_len = 0;
  copy->bv_val = nullptr;
  if (bv->bv_val != nullptr) {
    copy->bv_val = copy_bytes(bv->bv_val, bv->bv_len);
    // If the bytes cannot be copied, the new record is freed too, so nothing leaks.
    if (copy->bv_val == nullptr) {
      mem_free(copy);
      return nullptr;
    }
    copy->bv_len = bv->bv_len;
  }
  return copy;
}

extern "C" void LDAP_CALL ber_bvfree(struct berval* bv) {
  if (bv == nullptr) return;
  mem_free(bv->bv_val);
  mem_free(bv);
}

extern "C" void LDAP_CALL ber_bvecfree(struct berval** bv) {
  if (bv == nullptr) return;
  // The vector ends at its first null pointer; each record goes with its bytes, then the vector.
  for (struct berval** p = bv; *p != nullptr; ++p) ber_bvfree(*p);
  mem_free(bv);
}

extern "C" void LDAP_CALL ber_svecfree(char** vals) {
  if (vals == nullptr) return;
  for (char** p = vals; *p != nullptr; ++p) mem_free(*p);
  mem_free(vals);
}

extern "C" void LDAP_CALL ber_memfree(void* ptr) { mem_free(ptr); }

extern "C" void LDAP_CALL ber_memvfree(void** vec) {
  if (vec == nullptr) return;
  for (void** p = vec; *p != nullptr; ++p) mem_free(*p);
  mem_free(vec);
}

extern "C" void LDAP_CALL ber_bvarray_free(struct berval* bvarray) {
  if (bvarray == nullptr) return;
  // The records sit inside one array ending at the first null bv_val, so only their bytes are
  // freed singly.
  for (struct berval* p = bvarray; p->bv_val != nullptr; ++p) mem_free(p->bv_val);
  mem_free(bvarray);
}

extern "C" void LDAP_CALL ber_err_print(const char* text) {
  if (text == nullptr) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}
