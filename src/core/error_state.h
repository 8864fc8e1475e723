// The error state of a handle (a result code, a matched DN and an error
// text), recorded by every failing handle-level call. With the built-in
// thread functions it lives per thread; see ldap_set_lderrno in ldap.h.
#ifndef ALMANAC_CORE_ERROR_STATE_H
#define ALMANAC_CORE_ERROR_STATE_H

#include "ldap.h"

namespace almanac {

// Records code with copies of matched and text (either may be null) in
// the handle's error state. If a copy cannot be made, the code is still
// recorded and that string is left null. Does nothing for a null handle.
// Returns code, so callers can write `return record_error(ld, code);`.
int record_error(LDAP* ld, int code, const char* matched = nullptr, const char* text = nullptr) noexcept;

// True when ld keeps its error state in the built-in per-thread record
// and that record already reads success with no strings.
bool builtin_state_is_clean(const LDAP* ld) noexcept;

// record_error(ld, LDAP_SUCCESS), for the calls that end well many times
// in a row (the entry and value readers): a state that already reads
// success is left as it is.
inline void record_success(LDAP* ld) noexcept {
  if (ld != nullptr && !builtin_state_is_clean(ld)) (void)record_error(ld, LDAP_SUCCESS);
}

// Reads the code of the error state without touching the strings.
int current_error(LDAP* ld) noexcept;

// The message of a result code, "Unknown error" for codes not in the table.
const char* error_message(int code) noexcept;

// True if code is in the table of result codes.
bool is_known_error(int code) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_ERROR_STATE_H
