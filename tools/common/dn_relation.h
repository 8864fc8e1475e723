// A loose textual form of a DN (ASCII lower case, no spaces around the
// separators) and whether one DN lies above or below another, for deciding
// which requests must wait for others. It errs towards "related": two DNs
// that differ only in ways this form does not see are merely ordered.
#ifndef ALMANAC_TOOLS_COMMON_DN_RELATION_H
#define ALMANAC_TOOLS_COMMON_DN_RELATION_H

#include <string>
#include <string_view>

namespace almanac_tools {

std::string loose_dn(std::string_view dn);

// True when a and b (both loose forms) are equal or one lies under the
// other.
bool dns_related(std::string_view a, std::string_view b);

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_COMMON_DN_RELATION_H
