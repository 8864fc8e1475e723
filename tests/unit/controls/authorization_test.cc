// The authorization controls: proxied authorization in both forms, the
// authorization identity request and response, and the effective rights
// request.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap.h"
#include "unit/controls/control_test_util.h"

namespace almanac_test {
namespace {

namespace wire = ber;

// Checks the authorization control builders and the authorization identity response parser against
// exact expected values. The create cases share one loop that compares each control's OID,
// criticality and value bytes and then frees it. The parse cases put an unrelated control ahead of
// the authorization identity response in the list. mark() comes before each call whose recorded
// result is then read with error(): the create functions record LDAP_SUCCESS on the handle, while
// a successful authzid parse leaves error() at LDAP_OTHER.
class AuthorizationTest : public ControlFamilyTest {};

TEST_F(AuthorizationTest, RequestEncodingsAndCriticality) {
  // When has_value is false, value is ignored and the control must carry no value at all, so both
  // a null pointer and a zero length are expected.
  struct Case {
    const char* name;
    std::function<int(LDAPControl**)> create;
    const char* oid;
    bool critical;
    bool has_value;
    std::string value;
  };
  // Both arrays end in a null entry because that ends the attribute list; const_cast is needed
  // because the create call takes non-const char pointers.
  char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("mail"), nullptr};
  char* no_attrs[] = {nullptr};
  const Case cases[] = {
      {"older proxy, null DN",
       [&](LDAPControl** c) { return ldap_create_proxyauth_control(ld_, nullptr, 0, c); },
       LDAP_CONTROL_PROXYAUTH, false, true, std::string("\x30\x02\x04\x00", 4)},
      {"older proxy, a DN",
       [&](LDAPControl** c) { return ldap_create_proxyauth_control(ld_, "cn=a", 1, c); },
       LDAP_CONTROL_PROXYAUTH, true, true, str(wire::seq({wire::octets("cn=a")}))},
      {"newer proxy",
       [&](LDAPControl** c) { return ldap_create_proxiedauth_control(ld_, "dn:x", c); },
       LDAP_CONTROL_PROXIEDAUTH, true, true, "dn:x"},
      {"authzid request", [&](LDAPControl** c) { return ldap_create_authzid_control(ld_, 1, c); },
       LDAP_CONTROL_AUTHZID_REQ, true, false, ""},
      {"effective rights, nothing given",
       [&](LDAPControl** c) {
         return ldap_create_geteffectiveRights_control(ld_, nullptr, nullptr, 0, c);
       },
       LDAP_CONTROL_GETEFFECTIVERIGHTS_REQ, false, true,
       std::string("\x30\x04\x04\x00\x30\x00", 6)},
      {"effective rights, empty list",
       [&](LDAPControl** c) {
         // An empty DN and a list holding only its terminator must give the same bytes as the null
         // DN and null list in the case above.
         return ldap_create_geteffectiveRights_control(ld_, "", no_attrs, 0, c);
       },
       LDAP_CONTROL_GETEFFECTIVERIGHTS_REQ, false, true,
       std::string("\x30\x04\x04\x00\x30\x00", 6)},
      {"effective rights, attributes",
       [&](LDAPControl** c) {
         return ldap_create_geteffectiveRights_control(ld_, "dn:y", attrs, 1, c);
       },
       LDAP_CONTROL_GETEFFECTIVERIGHTS_REQ, true, true,
       str(wire::seq(
           {wire::octets("dn:y"), wire::seq({wire::octets("cn"), wire::octets("mail")})}))},
  };
  // The older proxy form takes its criticality from its third argument (0 gives false, 1 gives
  // true), and so does effective rights from its fourth; the newer proxy form has no such argument
  // and comes out critical.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LDAPControl* control = nullptr;
    mark();
    // ASSERT_EQ returns from the whole test, so a failed create skips every later case as well as
    // the refusal checks below.
    ASSERT_EQ(c.create(&control), LDAP_SUCCESS);
    EXPECT_EQ(error(), LDAP_SUCCESS);
    EXPECT_STREQ(control->ldctl_oid, c.oid);
    EXPECT_EQ(control->ldctl_iscritical != 0, c.critical);
    if (c.has_value) {
      ASSERT_NE(control->ldctl_value.bv_val, nullptr);
      EXPECT_EQ(value_of(control), c.value);
    } else {
      // The authzid request is the only case with no value; even an empty value would fail here,
      // because bv_val must be null.
      EXPECT_EQ(control->ldctl_value.bv_val, nullptr);
      EXPECT_EQ(control->ldctl_value.bv_len, 0u);
    }
    // Every case frees its control before the next one, so no control outlives its own iteration.
    ldap_control_free(control);
  }

  // A null authzid or a null output pointer is refused with LDAP_PARAM_ERROR, and with a live
  // handle that code is also recorded on it.
  LDAPControl* c = nullptr;
  EXPECT_EQ(ldap_create_proxiedauth_control(ld_, nullptr, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(error(), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_proxiedauth_control(ld_, "dn:x", nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_proxyauth_control(ld_, "cn=a", 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_authzid_control(ld_, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_geteffectiveRights_control(ld_, nullptr, nullptr, 0, nullptr),
            LDAP_PARAM_ERROR);
  // With a null handle there is nowhere to record the refusal, so error() still reads LDAP_OTHER
  // from mark().
  mark();
  EXPECT_EQ(ldap_create_authzid_control(nullptr, 0, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_proxiedauth_control(nullptr, "dn:x", &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(error(), LDAP_OTHER);
}

// The value is read as text that ends at its first NUL, so "u:a\0hidden" yields "u:a". An empty
// value or no value at all still returns LDAP_SUCCESS but writes nothing to the output.
TEST_F(AuthorizationTest, AuthzIdResponseIsTheTextUpToItsFirstNul) {
  struct Case {
    std::string value;
    bool has_value;
    const char* want;  // null: left untouched
  } cases[] = {
      {"dn:uid=a,o=x", true, "dn:uid=a,o=x"},
      {std::string("u:a\0hidden", 10), true, "u:a"},
      {"", true, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    ResponseList list;
    // The "1.2.3" control comes first so that the parser has to search past a control that is not
    // its own.
    list.add("1.2.3", "x").add(LDAP_CONTROL_AUTHZID_RES, c.value, c.has_value);
    char marker[] = "marker";
    // authzid starts at a local buffer, not null, so the test can tell whether the parser wrote
    // the output at all.
    char* authzid = marker;
    mark();
    ASSERT_EQ(ldap_parse_authzid_control(ld_, list.get(), &authzid), LDAP_SUCCESS);
    EXPECT_EQ(error(), LDAP_OTHER);
    if (c.want == nullptr) {
      EXPECT_EQ(authzid, marker);
    } else {
      ASSERT_NE(authzid, marker);
      EXPECT_STREQ(authzid, c.want);
      // A string the parser hands back belongs to the caller and is freed with ldap_memfree.
      ldap_memfree(authzid);
    }
  }
  ResponseList none;
  char* authzid = nullptr;
  // An empty list and a null list both give LDAP_CONTROL_NOT_FOUND, and that code is recorded on
  // the handle; a null handle or a null output pointer is a parameter error instead.
  EXPECT_EQ(ldap_parse_authzid_control(ld_, none.get(), &authzid), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(error(), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_authzid_control(ld_, nullptr, &authzid), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_authzid_control(nullptr, none.get(), &authzid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_authzid_control(ld_, none.get(), nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
}  // namespace almanac_test
