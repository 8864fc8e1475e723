// Handles for tests that count what they leave behind.
#ifndef ALMANAC_TESTS_SUPPORT_HANDLES_H
#define ALMANAC_TESTS_SUPPORT_HANDLES_H

#include <gtest/gtest.h>

#include "ldap.h"

namespace almanac_test {

// A version-3 handle on 127.0.0.1:port.
inline LDAP* v3_handle(int port) {
  LDAP* ld = ldap_init("127.0.0.1", port);
  EXPECT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

// The same for sweeps that fail allocations, where making the handle may
// fail too: null then, and no failure recorded.
inline LDAP* v3_handle_or_null(int port) {
  LDAP* ld = ldap_init("127.0.0.1", port);
  if (ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

// Empties the per-thread error state (it outlives the handle) and unbinds.
inline void finish_handle(LDAP* ld) {
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(ld);
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_HANDLES_H
