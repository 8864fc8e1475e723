// The SASL mechanisms this library implements itself (where Cyrus SASL is
// not available): EXTERNAL, SCRAM-SHA-256, SCRAM-SHA-1 and PLAIN, with
// the properties the security settings are held against, and the choice
// of one from a list as Cyrus makes it: the strongest acceptable, where a
// protected connection (TLS) lifts the rules against plain-text and
// active attacks.
#ifndef ALMANAC_SASL_NATIVE_MECHANISMS_H
#define ALMANAC_SASL_NATIVE_MECHANISMS_H

#include <cstddef>

#include "sasl/secprops.h"

namespace almanac::native_sasl {

enum class Mechanism { kNone, kExternal, kScramSha256, kScramSha1, kPlain };

// The mechanism's name as sent to the server.
[[nodiscard]] const char* mechanism_name(Mechanism m) noexcept;

// What the choice is made with.
struct ChoiceContext {
  SecurityProperties props;
  unsigned external_ssf;          // the strength of what protects the connection
  bool have_external_identity;    // a TLS client certificate was presented
};

// The best acceptable mechanism of a space- or comma-separated list, or
// kNone with the reason in why (naming the mechanisms that are not
// available in this build, or the rule that refused the rest).
[[nodiscard]] Mechanism choose_mechanism(const char* list, const ChoiceContext& context, char* why,
                                         size_t why_size) noexcept;

// Whether the list names any mechanism built in (if not, the bind is
// refused before a connection is made).
[[nodiscard]] bool names_built_in(const char* list) noexcept;

// The names of the mechanisms built in, for LDAP_OPT_X_SASL_MECHLIST (a
// null-terminated static array).
[[nodiscard]] const char** built_in_mechanisms() noexcept;

}  // namespace almanac::native_sasl

#endif  // ALMANAC_SASL_NATIVE_MECHANISMS_H
