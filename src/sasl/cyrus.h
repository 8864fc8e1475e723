// The process's use of the Cyrus SASL library: its one-time start, and the
// translation of its result codes into LDAP result codes. Only the files of
// this folder include the Cyrus headers, and only when the library is
// built with SASL (ALMANAC_HAVE_SASL).
#ifndef ALMANAC_SASL_CYRUS_H
#define ALMANAC_SASL_CYRUS_H

#ifdef ALMANAC_HAVE_SASL

namespace almanac {

// Starts the Cyrus client library once per process (its locks first, then
// its mechanisms), however many threads ask at the same time. Returns the
// Cyrus result of that one start (SASL_OK when it is ready), the same on
// every call.
[[nodiscard]] int start_sasl_library() noexcept;

// Ends the use of Cyrus begun by start_sasl_library (the library is being
// unloaded); a later start begins again.
void stop_sasl_library() noexcept;

// The LDAP result code for a failed Cyrus call.
[[nodiscard]] int ldap_code_for_sasl(int sasl_result) noexcept;

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL

#endif  // ALMANAC_SASL_CYRUS_H
