// ASCII letter case, independent of the process locale. Protocol names
// (attribute types, URL schemes, host names, keywords of the configuration
// files) compare this way; bytes outside A-Z are compared as they are.
#ifndef ALMANAC_CORE_ASCII_H
#define ALMANAC_CORE_ASCII_H

#include <cstddef>

namespace almanac {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares two strings with ASCII letters folded to lower case, as strcmp
// does (bytes taken as unsigned).
constexpr int compare_ignoring_ascii_case(const char* a, const char* b) noexcept {
  for (;; ++a, ++b) {
    const int x = static_cast<unsigned char>(ascii_lower(*a));
    const int y = static_cast<unsigned char>(ascii_lower(*b));
    if (x != y || x == 0) return x - y;
  }
}

constexpr bool equal_ignoring_ascii_case(const char* a, const char* b) noexcept {
  return compare_ignoring_ascii_case(a, b) == 0;
}

// Whether the n bytes at a are the whole of b, ASCII letters compared
// without case.
constexpr bool equal_ignoring_ascii_case(const char* a, std::size_t n, const char* b) noexcept {
  for (std::size_t i = 0; i < n; ++i, ++b) {
    if (*b == '\0' || ascii_lower(a[i]) != ascii_lower(*b)) return false;
  }
  return *b == '\0';
}

}  // namespace almanac

#endif  // ALMANAC_CORE_ASCII_H
