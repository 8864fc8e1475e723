// The values core of entry formatting: one attribute's values written as
// text or HTML, by syntax, and the DN lines and labels that the entry
// layout shares with it.
#ifndef ALMANAC_UTILITIES_FORMAT_VALUES_H
#define ALMANAC_UTILITIES_FORMAT_VALUES_H

#include <cstdint>

#include "ldap.h"
#include "utilities/format_piece.h"

namespace almanac {

// Syntax values of display-template items that the formatter tells apart.
inline constexpr uint32_t kSyntaxClassMask = 0xFF000000u;
inline constexpr uint32_t kSyntaxClassText = 0x01000000u;
inline constexpr uint32_t kSyntaxClassBoolean = 0x04000000u;
inline constexpr uint32_t kSyntaxCis = 0x01000001u;
inline constexpr uint32_t kSyntaxMls = 0x01000002u;
inline constexpr uint32_t kSyntaxDn = 0x01000003u;
inline constexpr uint32_t kSyntaxBool = 0x04000004u;
inline constexpr uint32_t kSyntaxTime = 0x0100000Au;
inline constexpr uint32_t kSyntaxDate = 0x0100000Bu;
inline constexpr uint32_t kSyntaxUrl = 0x0100000Cu;
inline constexpr uint32_t kSyntaxMail = 0x01000011u;

// The label width used when none (or one of 0 or less) is given.
inline constexpr int kDefaultLabelWidth = 15;

// Where and how one formatting call writes. url_prefix null means text.
struct FormatOutput {
  LDAP* ld;
  char* buffer;  // the work buffer
  LDAP_WRITE_CALLBACK* proc;
  void* parm;
  const char* eol;
  int rdn_count;
  const char* url_prefix;
  bool html() const noexcept { return url_prefix != nullptr; }
};

// Writes vals by syntax with their label line (nothing for a null list or
// a syntax outside the text and boolean classes). Returns 0, or
// LDAP_NO_MEMORY when a piece could not be composed.
int write_values(const FormatOutput& out, char** vals, const char* label, int label_width,
                 uint32_t syntax) noexcept;

// Appends the DN line of dn to piece: false, with nothing appended, when
// the DN does not split.
bool compose_dn_line(const FormatOutput& out, Piece* piece, const char* dn, long indent,
                     const char* eol) noexcept;

// The time text of a "time" or "date" value into out (at least 64 bytes).
void time_text(const char* value, bool date_only, char* out, size_t size) noexcept;

// True when url starts with a scheme whose links cannot run code.
bool is_safe_link(const char* url) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_FORMAT_VALUES_H
