// The trace level's text form and its start-up default. The trace itself
// (trace/trace.h) sits above the core; the defaults need only its level.
#ifndef ALMANAC_CORE_TRACE_LEVEL_H
#define ALMANAC_CORE_TRACE_LEVEL_H

#include "ldap.h"

namespace almanac {

// The highest trace level there is.
inline constexpr int kHighestTraceLevel = LDAP_TRACE_MESSAGES;

// The level the ALMANAC_TRACE variable asks for (0 when unset or empty).
// Called once, by the one-time initialisation.
[[nodiscard]] int trace_level_from_environment() noexcept;
// The level a text names, as for the variable: a decimal number (negative:
// the highest level; above the highest: the highest), empty for 0, and
// anything else for level 1.
[[nodiscard]] int parse_trace_level(const char* text) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_TRACE_LEVEL_H
