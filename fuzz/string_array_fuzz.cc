// Splits arbitrary text with ldap_str2charray (the first byte chooses how
// many of the following bytes are separators) and checks every token:
// non-empty, free of separators, and the pieces of the text in order. Then
// copies and searches the array and frees everything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t nsep = data[0] % 8;
  if (nsep + 1 > size) return 0;
  char* seps = almanac::duplicate_bytes(reinterpret_cast<const char*>(data + 1), nsep);
  char* text = almanac::duplicate_bytes(reinterpret_cast<const char*>(data + 1 + nsep), size - 1 - nsep);
  char* original = almanac::duplicate_bytes(reinterpret_cast<const char*>(data + 1 + nsep), size - 1 - nsep);
  if (seps == nullptr || text == nullptr || original == nullptr) std::abort();
  char** tokens = ldap_str2charray(text, seps);
  if (tokens == nullptr) std::abort();
  const char* cursor = original;
  for (char** t = tokens; *t != nullptr; ++t) {
    size_t len = std::strlen(*t);
    if (len == 0 || std::strcspn(*t, seps) != len) std::abort();
    const char* found = std::strstr(cursor, *t);
    if (found == nullptr) std::abort();
    cursor = found + len;
    if (ldap_charray_position(tokens, *t) > t - tokens) std::abort();
  }
  char** copy = ldap_charray_dup(tokens);
  if (copy == nullptr) std::abort();
  ldap_charray_free(copy);
  ldap_charray_free(tokens);
  almanac::mem_free(seps);
  almanac::mem_free(text);
  almanac::mem_free(original);
  return 0;
}
