// Comparing text without regard to the case of ASCII letters, whatever
// the process locale (keywords, attribute types in string arrays).
#ifndef ALMANAC_TEXT_ASCII_CASE_H
#define ALMANAC_TEXT_ASCII_CASE_H

namespace almanac {

// True when a and b are equal once ASCII letters are folded to lower case.
inline bool equal_ignoring_ascii_case(const char* a, const char* b) noexcept {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

}  // namespace almanac

#endif  // ALMANAC_TEXT_ASCII_CASE_H
