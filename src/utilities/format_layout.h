// The body of a formatted entry: its values laid out by a display
// template (rows of items, search actions) or attribute by attribute. The
// heading and footing around it are the entry formatter's.
#ifndef ALMANAC_UTILITIES_FORMAT_LAYOUT_H
#define ALMANAC_UTILITIES_FORMAT_LAYOUT_H

#include "ldap.h"
#include "utilities/format_values.h"

namespace almanac {

// Display option: HTML body only, and the template's search actions are
// performed.
inline constexpr unsigned long kOptBodyOnlyAndActions = 0x2;
// Display option: the label column from the template's longest label.
inline constexpr unsigned long kOptAutoLabelWidth = 0x1;
// The syntax bit of the button items, whose values are read on request.
inline constexpr uint32_t kSyntaxDeferred = 0x00010000u;
// Seconds a search made while formatting may take.
inline constexpr long kFormatSearchSeconds = 120;

// Only these results let the layout go on to the next row or attribute.
inline bool may_continue(int rc) noexcept {
  return rc == LDAP_SUCCESS || rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_SIZELIMIT_EXCEEDED;
}

// The default values given for attr (names compared without regard to
// ASCII case), or null.
char** default_values(char** defattrs, char*** defvals, const char* attr) noexcept;

// The label width that option kOptAutoLabelWidth asks for: the template's
// longest item label in bytes, plus 3.
int template_label_width(const struct ldap_disptmpl* tmpl) noexcept;

// Writes the entry's items row by row as tmpl lays them out. base is the
// search base of search actions (or null). Returns the result that ended
// the walk, 0 when every row was written.
int template_layout(const FormatOutput& out, LDAPMessage* entry, const char* dn,
                    struct ldap_disptmpl* tmpl, char** defattrs, char*** defvals, int width,
                    unsigned long opts, const char* base) noexcept;

// Performs the search action of item for the entry: a link to the search
// in HTML, the DNs found in text. Returns its result code.
int search_action(const FormatOutput& out, LDAPMessage* entry, const char* dn,
                  const struct ldap_tmplitem* item, const char* base) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_FORMAT_LAYOUT_H
