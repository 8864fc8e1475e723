// The interactive SASL bind shared by ldap_sasl_interactive_bind_ext_s and
// the rebinding of referral connections.
#ifndef ALMANAC_SASL_INTERACTIVE_BIND_H
#define ALMANAC_SASL_INTERACTIVE_BIND_H

#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)

#include "ldap.h"

namespace almanac {

// What a bind is asked to do.
struct InteractiveBind {
  const char* dn;
  const char* mechanisms;  // a space-separated list; null or "": the server's
  LDAPControl** serverctrls;
  unsigned flags;  // LDAP_SASL_*
  LDAP_SASL_INTERACT_PROC* proc;
  void* defaults;
  // Binding a referral connection: the layer goes under it, but the
  // handle's read-only SASL results keep describing its own connection.
  bool rebind;
};

// Runs the whole bind on the handle's default connection. Returns the
// result code, recorded with its text.
[[nodiscard]] int run_interactive_bind(LDAP* ld, const InteractiveBind& how,
                                       LDAPControl*** response_controls) noexcept;

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL || ALMANAC_HAVE_NATIVE_SASL

#endif  // ALMANAC_SASL_INTERACTIVE_BIND_H
