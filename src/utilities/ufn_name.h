// Splitting a user-friendly name ("ann lee, Org, US") into its parts.
//
// Such a name is not a DN: its parts carry no attribute types, so the DN
// splitter (which refuses a component without a type) cannot take it.
// Parts are separated by commas outside double quotes; a backslash keeps
// the character after it in the part (so "a\, b" is one part); blanks
// around each part are dropped. Quotes stay in the part: the search takes
// them off when it looks the part up.
#ifndef ALMANAC_UTILITIES_UFN_NAME_H
#define ALMANAC_UTILITIES_UFN_NAME_H

namespace almanac {

enum class UfnSplit { kOk, kBadName, kNoMemory };

// Splits name into a new null-terminated array (release with
// ldap_value_free) in the order written, most specific part first. A
// null or blank name, an empty part or an unclosed quote give kBadName.
[[nodiscard]] UfnSplit split_ufn(const char* name, char*** parts) noexcept;

// Removes the quoting of one part in place: a part that begins with a
// double quote loses it and everything from its last double quote on.
void unquote_ufn_part(char* part) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_UFN_NAME_H
