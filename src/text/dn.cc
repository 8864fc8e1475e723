// Distinguished names as text: splitting a DN into its RDNs and an RDN into
// its attribute-value assertions, splitting domain-style names into labels,
// and rewriting a DN in user-friendly form. These functions never touch the
// network or the error state. Multi-byte UTF-8 characters are stepped over
// as wholes, so a byte inside one is never mistaken for a separator, and
// white space is what ldap_utf8isspace says it is.

#include <ldap.h>

#include <cstddef>
#include <cstring>

#include "core/ascii.h"
#include "core/memory.h"

namespace almanac {
namespace {

enum class ExplodeMode { kDn, kRdn };

// A null-terminated array of strings under construction. It always keeps
// room for the closing null, and on failure frees everything it holds, so
// a caller never sees a partial result.
class StringArray {
 public:
  StringArray() noexcept = default;
  StringArray(const StringArray&) = delete;
  StringArray& operator=(const StringArray&) = delete;
  ~StringArray() {
    if (items_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) mem_free(items_[i]);
    mem_free(items_);
  }

  // Allocates the first eight slots.
  [[nodiscard]] bool init() noexcept {
    items_ = static_cast<char**>(mem_calloc(kInitialSlots, sizeof(char*)));
    capacity_ = items_ != nullptr ? kInitialSlots : 0;
    return items_ != nullptr;
  }

  // Takes ownership of item (which must not be null), doubling the array
  // when only the slot for the closing null is left.
  [[nodiscard]] bool append(char* item) noexcept {
    if (count_ + 1 >= capacity_) {
      size_t bigger = capacity_ * 2;
      void* grown = mem_realloc(items_, bigger * sizeof(char*));
      if (grown == nullptr) {
        mem_free(item);
        return false;
      }
      items_ = static_cast<char**>(grown);
      capacity_ = bigger;
    }
    items_[count_++] = item;
    items_[count_] = nullptr;
    return true;
  }

  // Hands the finished array to the caller.
  char** release() noexcept {
    char** result = items_;
    items_[count_] = nullptr;
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    return result;
  }

 private:
  static constexpr size_t kInitialSlots = 8;
  char** items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

inline bool is_space_at(const char* p) { return *p != '\0' && ldap_utf8isspace(p) != 0; }

inline const char* next_char(const char* p) { return p + ldap_utf8len(p); }

const char* skip_spaces(const char* p) {
  while (is_space_at(p)) p = next_char(p);
  return p;
}

// Steps over one character of DN text at p, treating a backslash and the
// whole character after it as one unit. A backslash at the very end is an
// ordinary character.
inline const char* step_unit(const char* p, const char* end) {
  if (*p == '\\' && p + 1 < end && p[1] != '\0') return next_char(p + 1);
  return next_char(p);
}

// The end of [begin, end) once unescaped trailing white space is removed.
// The text is walked forwards, so an escaped space (backslash, space) is
// kept while the space after an escaped backslash is not.
const char* trim_trailing_spaces(const char* begin, const char* end) {
  const char* kept = begin;
  const char* p = begin;
  while (p < end) {
    const char* after = step_unit(p, end);
    if (after > end) after = end;
    if (*p == '\\' || !is_space_at(p)) kept = after;
    p = after;
  }
  return kept;
}

// Copies one component into a new string, applying the notypes rule.
// type_end points at the component's type-ending '=' or is null.
char* copy_component(const char* begin, const char* end, const char* type_end, bool notypes) {
  // White space after the value (and after a closing quote) is never part
  // of it, so it goes first; an escaped trailing space stays.
  end = trim_trailing_spaces(begin, end);
  if (notypes) {
    if (type_end != nullptr) begin = type_end + 1;
    if (begin < end && *begin == '"') {
      ++begin;
      if (begin < end && end[-1] == '"') --end;
    }
  }
  return duplicate_bytes(begin, static_cast<size_t>(end - begin));
}

char** explode(const char* text, bool notypes, ExplodeMode mode) {
  if (text == nullptr) text = "";
  StringArray result;
  if (!result.init()) return nullptr;

  const char* p = skip_spaces(text);
  const char* start = p;
  const char* type_end = nullptr;  // the first '=' outside quotes
  bool in_quotes = false;
  for (;;) {
    char c = *p;
    bool at_end = c == '\0';
    bool separator = false;
    if (!at_end && !in_quotes) {
      if (mode == ExplodeMode::kDn) {
        separator = c == ',' || c == ';';
      } else {
        if (c == ',' || c == ';') return nullptr;
        separator = c == '+';
      }
    }
    if (at_end || separator) {
      // Every RDN component needs a type; a DN component needs one unless
      // it is the last.
      if (type_end == nullptr && (mode == ExplodeMode::kRdn || separator)) return nullptr;
      char* component = copy_component(start, p, type_end, notypes);
      // A component that cannot be copied fails the whole call: a shorter
      // array would look like a complete, shorter DN.
      if (component == nullptr || !result.append(component)) return nullptr;
      if (at_end) break;
      p = skip_spaces(p + 1);
      start = p;
      type_end = nullptr;
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
      ++p;
    } else if (c == '\\' && p[1] != '\0') {
      p = next_char(p + 1);
    } else {
      if (c == '=' && !in_quotes && type_end == nullptr) type_end = p;
      p = next_char(p);
    }
  }
  return result.release();
}

bool is_friendly_type(const char* begin, const char* end) {
  static const char* const kTypes[] = {"c", "o", "ou", "st", "l", "dc", "uid", "cn"};
  size_t len = static_cast<size_t>(end - begin);
  for (const char* type : kTypes) {
    if (equal_ignoring_ascii_case(begin, len, type)) return true;
  }
  return false;
}

}  // namespace
}  // namespace almanac

extern "C" char** LDAP_CALL ldap_explode_dn(const char* dn, int notypes) {
  return almanac::explode(dn, notypes != 0, almanac::ExplodeMode::kDn);
}

extern "C" char** LDAP_CALL ldap_explode_rdn(const char* rdn, int notypes) {
  return almanac::explode(rdn, notypes != 0, almanac::ExplodeMode::kRdn);
}

extern "C" char** LDAP_CALL ldap_explode_dns(const char* name) {
  almanac::StringArray result;
  if (!result.init()) return nullptr;
  const char* p = name != nullptr ? name : "";
  // The labels are cut straight out of the caller's text, so no shared
  // tokenizer state is involved.
  while (*p != '\0') {
    while (*p == '@' || *p == '.') ++p;
    const char* begin = p;
    while (*p != '\0' && *p != '@' && *p != '.') ++p;
    if (p == begin) continue;
    char* label = almanac::duplicate_bytes(begin, static_cast<size_t>(p - begin));
    if (label == nullptr || !result.append(label)) return nullptr;
  }
  return result.release();
}

extern "C" int LDAP_CALL ldap_is_dns_dn(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  return std::strchr(name, '=') == nullptr && std::strchr(name, ',') == nullptr ? 1 : 0;
}

extern "C" char* LDAP_CALL ldap_dn2ufn(const char* dn) {
  if (dn == nullptr) dn = "";
  const char* eq = std::strchr(dn, '=');
  if (eq == nullptr) return almanac::duplicate_string(dn);

  // The first type always goes, whatever it is.
  char* out = almanac::duplicate_string(eq + 1);
  if (out == nullptr) return nullptr;

  // Rewrite in place: the output never runs ahead of the input.
  const char* r = out;
  char* w = out;
  char* type_start = out;  // just after the last space, ',' or ';' written
  bool in_quotes = false;
  while (*r != '\0') {
    char c = *r;
    if (c == '"') {
      in_quotes = !in_quotes;
      *w++ = *r++;
    } else if (c == ',' || c == ';') {
      *w++ = in_quotes ? c : ',';
      ++r;
      type_start = w;
    } else if (c == '=' && !in_quotes) {
      ++r;
      if (almanac::is_friendly_type(type_start, w)) {
        w = type_start;
      } else {
        *w++ = '=';
      }
    } else if (c == '\\') {
      if (r[1] == '\0') {
        ++r;
      } else {
        *w++ = *r++;
        bool space = almanac::is_space_at(r) || *r == ',' || *r == ';';
        int len = ldap_utf8len(r);
        for (int i = 0; i < len; ++i) *w++ = *r++;
        if (space) type_start = w;
      }
    } else {
      bool space = almanac::is_space_at(r);
      int len = ldap_utf8len(r);
      for (int i = 0; i < len; ++i) *w++ = *r++;
      if (space) type_start = w;
    }
  }
  *w = '\0';
  return out;
}
