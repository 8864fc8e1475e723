// Every create and parse function of the library's controls run while each
// allocation in turn fails: each reports LDAP_NO_MEMORY or succeeds, and
// nothing is left allocated.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "unit/controls/control_test_util.h"

namespace almanac_test {
namespace {

namespace wire = ber;

// Runs every control create and parse call under alloc_sweep, which calls its callback again and
// again while allocations are made to fail one after another, and returns a count of points. Each
// run must end in success, LDAP_NO_MEMORY or LDAP_DECODING_ERROR, and any failure must also be
// recorded on the handle. The counting hooks go in before the handle is created and come out only
// after ldap_unbind, so the handle's own allocations fall within the hooked span. All parse calls
// share one response list holding one control of each parsed kind, and each parser picks out its
// own OID.
TEST(ControlAlloc, CreateAndParseNeverLeak) {
  ASSERT_EQ(install_counting_hooks(), LDAP_SUCCESS);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

  ResponseList responses;
  responses
      .add(LDAP_CONTROL_SORTRESPONSE,
           str(wire::seq({wire::enumerated(18), wire::octets("cn", 0x80)})))
      .add(LDAP_CONTROL_VLVRESPONSE,
           str(wire::seq({wire::integer(1), wire::integer(2), wire::enumerated(0)})))
      .add(LDAP_CONTROL_ENTRYCHANGE,
           str(wire::seq({wire::enumerated(8), wire::octets("cn=a"), wire::integer(3)})))
      .add(LDAP_CONTROL_AUTHZID_RES, "dn:cn=a")
      .add(LDAP_CONTROL_PASSWORDPOLICY, std::string("\x30\x08\xa0\x03\x81\x01\x02\x81\x01\x01", 10))
      .add(LDAP_CONTROL_ACCOUNT_USABLE, std::string("\xa1\x06\x80\x01\xff\x83\x01\x03", 8));
  LDAPControl** list = responses.get();
  char* attrs[] = {const_cast<char*>("cn"), nullptr};
  VirtualListRequest vlv = {1, 1, const_cast<char*>("m"), 0, 0};

  // Each returns a result code; created controls and strings are freed.
  auto made = [](const std::function<int(LDAPControl**)>& create) {
    LDAPControl* c = nullptr;
    int rc = create(&c);
    ldap_control_free(c);
    return rc;
  };
  // The sort key-list call must stay first: the error check below tells it apart by its position.
  const std::function<int()> calls[] = {
      [&] {
        SortKey** keys = nullptr;
        int rc = ldap_create_sort_keylist(&keys, "-cn:2.5.13.3 sn");
        // A failed key-list read returns its code at once, without building a control.
        if (rc != 0) return rc;
        rc = made([&](LDAPControl** c) { return ldap_create_sort_control(ld, keys, 1, c); });
        ldap_free_sort_keylist(keys);
        return rc;
      },
      [&] {
        ber_int_t result = 0;
        char* attribute = nullptr;
        int rc = ldap_parse_sort_control(ld, list, &result, &attribute);
        // attribute starts null, so it can be freed whether or not the parser set it.
        ldap_memfree(attribute);
        return rc;
      },
      [&] {
        return made([&](LDAPControl** c) { return ldap_create_virtuallist_control(ld, &vlv, c); });
      },
      [&] {
        ber_int_t a = 0, b = 0, r = 0;
        return ldap_parse_virtuallist_control(ld, list, &a, &b, &r);
      },
      [&] {
        return made([&](LDAPControl** c) {
          return ldap_create_persistentsearch_control(ld, 15, 1, 1, 0, c);
        });
      },
      [&] {
        int type = 0, present = 0;
        char* previous = nullptr;
        ber_int_t number = 0;
        int rc = ldap_parse_entrychange_control(ld, list, &type, &previous, &present, &number);
        ldap_memfree(previous);
        return rc;
      },
      [&] {
        return made(
            [&](LDAPControl** c) { return ldap_create_proxyauth_control(ld, "cn=a", 0, c); });
      },
      [&] {
        return made(
            [&](LDAPControl** c) { return ldap_create_proxiedauth_control(ld, "dn:cn=a", c); });
      },
      [&] { return made([&](LDAPControl** c) { return ldap_create_authzid_control(ld, 0, c); }); },
      [&] {
        char* id = nullptr;
        int rc = ldap_parse_authzid_control(ld, list, &id);
        ldap_memfree(id);
        return rc;
      },
      [&] {
        return made([&](LDAPControl** c) {
          return ldap_create_geteffectiveRights_control(ld, "dn:a", attrs, 0, c);
        });
      },
      [&] {
        return made([&](LDAPControl** c) { return ldap_create_passwordpolicy_control(ld, c); });
      },
      [&] {
        int e = 0, g = 0, r = 0;
        return ldap_parse_passwordpolicy_control_ext(ld, list, &e, &g, &r);
      },
      [&] {
        return made([&](LDAPControl** c) { return ldap_create_userstatus_control(ld, 0, c); });
      },
      [&] {
        UserStatus status;
        return ldap_parse_userstatus_control(ld, list, &status);
      },
  };
  int index = 0;
  for (const auto& call : calls) {
    // SCOPED_TRACE takes the value before the increment, so inside the sweep index is one more
    // than the call's position and the first call sees index 1.
    SCOPED_TRACE(index++);
    long points = alloc_sweep([&](long) {
      int rc = call();
      // A string the BER reader cannot copy out of a value is reported as
      // a decoding failure: the reader does not tell the two apart.
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
      // The key-list reader (the first call) has no handle to record in.
      if (rc != LDAP_SUCCESS && index != 1) {
        // Every other call must have recorded the same failure code on the handle.
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), rc);
      }
      // The reset stops a code left by one run from matching the check in the next run.
      ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    });
    // Each call must give the sweep a positive count.
    EXPECT_GT(points, 0);
  }
  ldap_unbind(ld);
  remove_hooks();
}

}  // namespace
}  // namespace almanac_test
