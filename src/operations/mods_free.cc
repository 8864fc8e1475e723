// ldap_mods_free: releases the modification arrays add and modify take.

#include "core/memory.h"
#include "ldap.h"

extern "C" void LDAP_CALL ldap_mods_free(LDAPMod** mods, int freemods) {
  if (mods == nullptr) return;
  for (LDAPMod** m = mods; *m != nullptr; ++m) {
    // The LDAP_MOD_BVALUES bit says which member holds the values, so each is freed with its
    // matching routine.
    if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
      ber_bvecfree((*m)->mod_bvalues);
    } else {
      ldap_value_free((*m)->mod_values);
    }
    almanac::mem_free((*m)->mod_type);
    almanac::mem_free(*m);
  }
  // With freemods 0, the pointer array itself stays with the caller.
  if (freemods != 0) almanac::mem_free(mods);
}
