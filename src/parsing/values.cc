// Reading an attribute's values from an entry, choosing among language
// variants of an attribute, and counting and freeing value arrays.

#include <cstring>

#include "ber/header.h"
#include "core/error_state.h"
#include "core/memory.h"
#include "parsing/attribute_hint.h"
#include "parsing/entry.h"
#include "parsing/value_set.h"

namespace almanac {
namespace {

// Frees a value array of either form.
void free_values(void* values, bool as_berval) noexcept {
  if (as_berval) {
    ldap_value_free_len(static_cast<struct berval**>(values));
  } else {
    ldap_value_free(static_cast<char**>(values));
  }
}

// Enters the next attribute of the list and tells whether its type equals
// target (length n) without regard to case, leaving the element at the
// attribute's value set. The type is compared where it lies in the
// message, so finding an attribute allocates nothing. With attribute_end
// given, it receives where the attribute's SEQUENCE ends by its length.
bool next_type_matches(BerElement* ber, const char* target, size_t n, bool* matches,
                       const unsigned char** attribute_end = nullptr) noexcept {
  ber_len_t len = 0;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;  // the attribute SEQUENCE
  if (attribute_end != nullptr) {
    if (len > ber::bytes_left(ber)) return false;
    *attribute_end = ber->position + len;
  }
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;  // its type
  if (len > static_cast<ber_len_t>(ber->end - ber->position)) return false;
  *matches = len == n && equal_nocase(reinterpret_cast<const char*>(ber->position), target, n);
  ber->position += len;
  return true;
}

// Passes over the element at the position (an attribute's value SET),
// with the same checks as ber_scanf's "x" but without interpreting a
// format: a lookup passes over every attribute before the one it wants.
bool skip_element(BerElement* ber) noexcept {
  ber_len_t len = 0;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;
  if (len > static_cast<ber_len_t>(ber->end - ber->position)) return false;
  ber->position += len;
  return true;
}

enum class Hinted { kNo, kRead, kFailed };

// The values of the attribute the walk last returned, when that is the
// attribute asked for: kRead with *values set, or kFailed when its value
// set cannot be read (a search would read the same bytes and fail alike).
// kNo when the lookup must search the list.
Hinted hinted_values(LDAPMessage* entry, const char* target, size_t n, bool as_berval,
                     void** values) noexcept {
  uint32_t hint = load_hint(entry);
  uint32_t offset = hint & kHintOffsetMask;
  if (offset == 0 || (hint & kHintVerified) == 0) return Hinted::kNo;
  BerElement copy;
  init_message_reader(entry, &copy);
  if (offset >= static_cast<size_t>(copy.end - copy.buffer)) return Hinted::kNo;
  copy.position = copy.buffer + offset;
  bool matches = false;
  const unsigned char* attribute_end = nullptr;
  if (!next_type_matches(&copy, target, n, &matches, &attribute_end) || !matches) return Hinted::kNo;
  // The value set is read within the attribute; one that claims to reach
  // beyond it is left to the search, which reads it as it always has.
  ber_len_t len = 0;
  unsigned char* set = copy.position;
  bool fits = ber::read_header(&copy, &len) != LBER_ERROR &&
              len <= static_cast<ber_len_t>(attribute_end - copy.position);
  copy.position = set;
  if (!fits) return Hinted::kNo;
  copy.end = const_cast<unsigned char*>(attribute_end);
  *values = nullptr;
  return read_value_set(&copy, as_berval, values) ? Hinted::kRead : Hinted::kFailed;
}

void* get_values(LDAP* ld, LDAPMessage* entry, const char* target, bool as_berval) noexcept {
  if (ld == nullptr) return nullptr;
  if (target == nullptr || !is_entry(entry)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  size_t n = std::strlen(target);
  void* values = nullptr;
  switch (hinted_values(entry, target, n, as_berval, &values)) {
    case Hinted::kRead:
      record_success(ld);
      return values;
    case Hinted::kFailed:
      record_error(ld, LDAP_DECODING_ERROR);
      return nullptr;
    case Hinted::kNo:
      break;
  }
  BerElement copy;
  init_message_reader(entry, &copy);
  bool matches = false;
  if (!enter_attribute_list(&copy) || !next_type_matches(&copy, target, n, &matches)) {
    record_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  while (!matches) {
    if (!skip_element(&copy) || !next_type_matches(&copy, target, n, &matches)) {
      // Also the report for an attribute the entry does not have.
      record_error(ld, LDAP_DECODING_ERROR);
      return nullptr;
    }
  }
  if (!read_value_set(&copy, as_berval, &values)) {
    record_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  record_success(ld);
  return values;
}

// A parsed attribute description: base type, plain options and the
// language option (an option beginning with "lang-").
struct Description {
  const char* text;
  size_t base_len;
  size_t plain_count;
  size_t lang_count;
  const char* lang;  // the (last) language option, when lang_count is 1
  size_t lang_len;
};

bool is_lang_option(const char* p, size_t n) noexcept {
  return n >= 5 && equal_nocase(p, "lang-", 5);
}

// Calls fn(start, length) for each option of the description.
template <typename Fn>
void for_each_option(const char* text, Fn fn) noexcept {
  const char* p = std::strchr(text, ';');
  while (p != nullptr) {
    const char* start = p + 1;
    const char* next = std::strchr(start, ';');
    size_t n = next != nullptr ? static_cast<size_t>(next - start) : std::strlen(start);
    fn(start, n);
    p = next;
  }
}

Description parse_description(const char* text) noexcept {
  Description d{text, 0, 0, 0, nullptr, 0};
  const char* semi = std::strchr(text, ';');
  d.base_len = semi != nullptr ? static_cast<size_t>(semi - text) : std::strlen(text);
  for_each_option(text, [&](const char* p, size_t n) {
    if (is_lang_option(p, n)) {
      ++d.lang_count;
      d.lang = p;
      d.lang_len = n;
    } else {
      ++d.plain_count;
    }
  });
  return d;
}

bool has_plain_option(const Description& d, const char* p, size_t n) noexcept {
  bool found = false;
  for_each_option(d.text, [&](const char* q, size_t m) {
    if (!found && !is_lang_option(q, m) && m == n && equal_nocase(p, q, n)) found = true;
  });
  return found;
}

// How well a candidate's language option fits the request's: the length of
// the candidate's option when it equals the request's or is a prefix of it
// ending where the request has a '-', 0 without a language option, -1 when
// it does not fit (or the candidate lacks one of the request's plain
// options).
int score(const Description& request, const Description& candidate) noexcept {
  if (request.plain_count > 0 && candidate.plain_count == 0) return -1;
  bool all_found = true;
  for_each_option(request.text, [&](const char* p, size_t n) {
    if (!is_lang_option(p, n) && !has_plain_option(candidate, p, n)) all_found = false;
  });
  if (!all_found) return -1;
  if (candidate.lang_count == 0) return 0;
  if (candidate.lang_count > 1) return -1;
  size_t c = candidate.lang_len;
  size_t r = request.lang_len;
  if (c > r || !equal_nocase(candidate.lang, request.lang, c)) return -1;
  if (c == r || request.lang[c] == '-') return static_cast<int>(c);
  return -1;
}

void* get_lang_values(LDAP* ld, LDAPMessage* entry, const char* target, char** type_out,
                      bool as_berval) noexcept {
  if (ld == nullptr) return nullptr;
  if (target == nullptr || !is_entry(entry)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  if (type_out != nullptr) *type_out = nullptr;
  Description request = parse_description(target);
  if (request.lang_count != 1) {
    void* values = get_values(ld, entry, target, as_berval);
    if (type_out != nullptr) *type_out = duplicate_string(target);
    return values;
  }

  BerElement copy = message_reader(entry);
  void* best_values = nullptr;
  char* best_type = nullptr;
  bool taken = false;
  int best = 0;
  char* type = nullptr;
  bool more = enter_attribute_list(&copy) && ber_scanf(&copy, "{a", &type) != LBER_ERROR;
  while (more) {
    Description candidate = parse_description(type);
    bool same_base =
        candidate.base_len == request.base_len && equal_nocase(type, target, request.base_len);
    int s = same_base ? score(request, candidate) : -1;
    bool ok;
    if (s > best) {
      void* values = nullptr;
      ok = read_value_set(&copy, as_berval, &values);
      if (ok) {
        free_values(best_values, as_berval);
        mem_free(best_type);
        best_values = values;
        best_type = type;
        type = nullptr;
        best = s;
        taken = true;
      }
    } else {
      ok = ber_scanf(&copy, "x}") != LBER_ERROR;
    }
    mem_free(type);
    type = nullptr;
    more = ok && ber_scanf(&copy, "{a", &type) != LBER_ERROR;
  }
  if (type_out != nullptr) {
    *type_out = best_type;
  } else {
    mem_free(best_type);
  }
  record_error(ld, taken ? LDAP_SUCCESS : LDAP_DECODING_ERROR);
  return best_values;
}

template <typename T>
int count_null_terminated(T** array) noexcept {
  int n = 0;
  if (array != nullptr) {
    while (array[n] != nullptr) ++n;
  }
  return n;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" char** LDAP_CALL ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* target) {
  return static_cast<char**>(get_values(ld, entry, target, false));
}

extern "C" struct berval** LDAP_CALL ldap_get_values_len(LDAP* ld, LDAPMessage* entry,
                                                         const char* target) {
  return static_cast<struct berval**>(get_values(ld, entry, target, true));
}

extern "C" char** LDAP_CALL ldap_get_lang_values(LDAP* ld, LDAPMessage* entry, const char* target,
                                                 char** type) {
  return static_cast<char**>(get_lang_values(ld, entry, target, type, false));
}

extern "C" struct berval** LDAP_CALL ldap_get_lang_values_len(LDAP* ld, LDAPMessage* entry,
                                                              const char* target, char** type) {
  return static_cast<struct berval**>(get_lang_values(ld, entry, target, type, true));
}

extern "C" int LDAP_CALL ldap_count_values(char** vals) { return count_null_terminated(vals); }

extern "C" int LDAP_CALL ldap_count_values_len(struct berval** vals) {
  return count_null_terminated(vals);
}

extern "C" void LDAP_CALL ldap_value_free_len(struct berval** vals) {
  if (vals == nullptr) return;
  for (struct berval** v = vals; *v != nullptr; ++v) {
    mem_free((*v)->bv_val);
    mem_free(*v);
  }
  mem_free(vals);
}
