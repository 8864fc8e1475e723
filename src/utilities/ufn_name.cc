// The user-friendly-name splitter: commas outside quotes separate parts.

#include "utilities/ufn_name.h"

#include <cstring>

#include "core/memory.h"
#include "ldap.h"

namespace almanac {
namespace {

bool is_blank(const char* p) noexcept { return *p != '\0' && ldap_utf8isspace(p) != 0; }

// Finds the end of the part starting at p: the next unquoted comma or the
// end of the name. False for an unclosed quote.
bool part_end(const char* p, const char** end) noexcept {
  bool quoted = false;
  for (; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (*p == ',' && !quoted) {
      break;
    }
  }
  *end = p;
  return !quoted;
}

}  // namespace

UfnSplit split_ufn(const char* name, char*** parts) noexcept {
  *parts = nullptr;
  if (name == nullptr) return UfnSplit::kBadName;
  size_t count = 1;
  for (const char* p = name;;) {
    const char* end = nullptr;
    if (!part_end(p, &end)) return UfnSplit::kBadName;
    if (*end == '\0') break;
    ++count;
    p = end + 1;
  }
  auto** out = static_cast<char**>(mem_calloc(count + 1, sizeof(char*)));
  if (out == nullptr) return UfnSplit::kNoMemory;
  const char* p = name;
  for (size_t i = 0; i < count; ++i) {
    const char* end = nullptr;
    (void)part_end(p, &end);
    const char* begin = p;
    while (is_blank(begin)) begin += ldap_utf8len(begin);
    // The part ends after its last character that is not a blank.
    const char* stop = begin;
    for (const char* q = begin; q < end; q += ldap_utf8len(q)) {
      if (!is_blank(q)) stop = q + ldap_utf8len(q);
    }
    if (stop > end) stop = end;
    if (stop == begin) {
      ldap_value_free(out);
      return UfnSplit::kBadName;
    }
    out[i] = duplicate_bytes(begin, static_cast<size_t>(stop - begin));
    if (out[i] == nullptr) {
      ldap_value_free(out);
      return UfnSplit::kNoMemory;
    }
    p = *end == ',' ? end + 1 : end;
  }
  *parts = out;
  return UfnSplit::kOk;
}

void unquote_ufn_part(char* part) noexcept {
  if (part[0] != '"') return;
  char* last = std::strrchr(part, '"');
  size_t keep = last > part ? static_cast<size_t>(last - part - 1) : std::strlen(part + 1);
  std::memmove(part, part + 1, keep);
  part[keep] = '\0';
}

}  // namespace almanac
