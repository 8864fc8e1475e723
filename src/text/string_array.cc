// Null-terminated string arrays: building, copying, searching and freeing
// the arrays the library takes and returns (attribute lists, value arrays,
// exploded DNs, referral URLs).

#include <cstring>

#include "core/ascii.h"
#include "core/memory.h"
#include "ldap.h"

namespace {

// Counts the strings before the closing null. A null array counts as zero, so callers can grow or
// merge into a list that does not exist yet.
int count(char** a) {
  int n = 0;
  if (a != nullptr) {
    while (a[n] != nullptr) ++n;
  }
  return n;
}

// Frees the first n strings and then the array. This serves both whole arrays and a copy that
// failed partway, whose slots from n on were never filled.
void free_prefix(char** a, int n) {
  for (int i = 0; i < n; ++i) almanac::mem_free(a[i]);
  almanac::mem_free(a);
}

}  // namespace

// Stores s itself, not a copy. If the grow fails, *a is left as it was and s stays with the
// caller.
extern "C" int LDAP_CALL ldap_charray_add(char*** a, char* s) {
  if (a == nullptr) return -1;
  int n = count(*a);
  // The size covers n strings, s and the closing null, so an array of 3 grows to 5 slots.
  auto** grown = static_cast<char**>(almanac::mem_realloc(*a, (static_cast<size_t>(n) + 2) * sizeof(char*)));
  if (grown == nullptr) return -1;
  grown[n] = s;
  grown[n + 1] = nullptr;
  *a = grown;
  return 0;
}

// Moves the pointers held in s, not copies of the strings, and leaves the array s to the caller.
// An empty or null s changes nothing and succeeds.
extern "C" int LDAP_CALL ldap_charray_merge(char*** a, char** s) {
  if (a == nullptr) return -1;
  int n = count(s);
  if (n == 0) return 0;
  int i = count(*a);
  // The size covers the i existing strings, the n new ones and one null, so 3 and 2 give 6 slots.
  auto** grown =
      static_cast<char**>(almanac::mem_realloc(*a, (static_cast<size_t>(i) + n + 1) * sizeof(char*)));
  if (grown == nullptr) return -1;
  std::memcpy(grown + i, s, static_cast<size_t>(n) * sizeof(char*));
  grown[i + n] = nullptr;
  *a = grown;
  return 0;
}

extern "C" char** LDAP_CALL ldap_charray_dup(char** a) {
  if (a == nullptr) return nullptr;
  int n = count(a);
  auto** copy = static_cast<char**>(almanac::mem_alloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
  if (copy == nullptr) return nullptr;
  // If one string copy fails, the i copies made so far and the new array are freed.
  for (int i = 0; i < n; ++i) {
    copy[i] = almanac::duplicate_string(a[i]);
    if (copy[i] == nullptr) {
      free_prefix(copy, i);
      return nullptr;
    }
  }
  copy[n] = nullptr;
  return copy;
}

extern "C" void LDAP_CALL ldap_charray_free(char** array) {
  if (array == nullptr) return;
  free_prefix(array, count(array));
}

// Returns the index of the first string equal to s ignoring ASCII case.
extern "C" int LDAP_CALL ldap_charray_position(char** a, char* s) {
  if (a == nullptr || s == nullptr) return -1;
  for (int i = 0; a[i] != nullptr; ++i) {
    if (almanac::equal_ignoring_ascii_case(a[i], s)) return i;
  }
  return -1;
}

extern "C" int LDAP_CALL ldap_charray_inlist(char** a, char* s) { return ldap_charray_position(a, s) >= 0 ? 1 : 0; }

extern "C" char** LDAP_CALL ldap_str2charray(char* str, char* brkstr) {
  if (str == nullptr || brkstr == nullptr) return nullptr;
  // Every token but the first follows at least one separator, so the
  // separator count plus one bounds the tokens; one more slot ends the array.
  size_t separators = 0;
  for (const char* p = str; *p != '\0'; ++p) {
    if (std::strchr(brkstr, *p) != nullptr) ++separators;
  }
  auto** result = static_cast<char**>(almanac::mem_alloc((separators + 2) * sizeof(char*)));
  if (result == nullptr) return nullptr;
  int n = 0;
  char* cursor = str;
  for (;;) {
    // Runs of separators are skipped, so no empty token appears: "a,,b" with "," gives "a" and
    // "b".
    cursor += std::strspn(cursor, brkstr);
    if (*cursor == '\0') break;
    char* token = cursor;
    cursor += std::strcspn(cursor, brkstr);
    // Ends the token by writing a NUL over the separator in the caller's own str.
    if (*cursor != '\0') *cursor++ = '\0';
    result[n] = almanac::duplicate_string(token);
    if (result[n] == nullptr) {
      free_prefix(result, n);
      return nullptr;
    }
    ++n;
  }
  result[n] = nullptr;
  return result;
}

extern "C" void LDAP_CALL ldap_value_free(char** vals) {
  if (vals == nullptr) return;
  for (char** v = vals; *v != nullptr; ++v) almanac::mem_free(*v);
  almanac::mem_free(vals);
}
