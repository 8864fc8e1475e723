// Binding a referral connection as the handle's last interactive bind was
// made, when the application's rebind callback asks for SASL.
#include "sasl/rebind.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "sasl/interactive_bind.h"
#include "sasl/settings.h"

namespace almanac {

#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)

int rebind_with_sasl(LDAP* ld) noexcept {
  InteractiveBind how{};
  char* mechanism = nullptr;
  char* dn = nullptr;
  {
    // Settings are copied under the options lock, and the lock is released at the end of this
    // block, before the bind runs.
    HandleLock options(ld, LOCK_OPTIONS);
    const SaslSettings* s = ld->sasl;
    if (s == nullptr || !s->bound) {
      return record_error(ld, LDAP_AUTH_UNKNOWN, nullptr,
                          "the rebind callback asked for SASL, but no SASL bind has succeeded "
                          "on this handle");
    }
    // The recorded mechanism becomes the whole mechanism list, so the rebind can only use the
    // mechanism that succeeded before.
    mechanism = duplicate_string(s->mechanism);
    dn = s->bind_dn != nullptr ? duplicate_string(s->bind_dn) : nullptr;
    // A null bind_dn is valid; only a failed copy of a non-null one is an error.
    if (mechanism == nullptr || (s->bind_dn != nullptr && dn == nullptr)) {
      mem_free(mechanism);
      mem_free(dn);
      return record_error(ld, LDAP_NO_MEMORY);
    }
    how.flags = s->flags;
    how.proc = s->interact;
    how.defaults = s->interact_defaults;
  }
  how.dn = dn;
  how.mechanisms = mechanism;
  how.rebind = true;
  // The copies stay alive through the bind and are freed afterwards, whatever its result.
  int rc = run_interactive_bind(ld, how, nullptr);
  mem_free(mechanism);
  mem_free(dn);
  return rc;
}

#else

int rebind_with_sasl(LDAP* ld) noexcept { return record_error(ld, LDAP_NOT_SUPPORTED); }

#endif  // ALMANAC_HAVE_SASL

}  // namespace almanac
