// The trace level's text form, and the ALMANAC_TRACE variable the one-time
// initialisation reads into the defaults.
#include "core/trace_level.h"

#include <cstdlib>

namespace almanac {

int parse_trace_level(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return LDAP_TRACE_OFF;
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p == '\0') return LDAP_TRACE_EVENTS;
  long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return LDAP_TRACE_EVENTS;  // a word: the usual level
    if (value < 1000) value = value * 10 + (*p - '0');
  }
  if (negative)
    return value == 0 ? LDAP_TRACE_OFF : kHighestTraceLevel;  // -1: everything, as ldap-utils take it
  return value > kHighestTraceLevel ? kHighestTraceLevel : static_cast<int>(value);
}

int trace_level_from_environment() noexcept {
  // Read once, at start-up; the library reads no other variable.
  return parse_trace_level(std::getenv("ALMANAC_TRACE"));
}

}  // namespace almanac
