// The password policy and account usability controls: requests without
// values, the response decodings (warnings, grace logins, errors, usable
// and unusable accounts), malformed values and the error texts.

#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "unit/controls/control_test_util.h"

namespace almanac_test {
namespace {

// Inherits a version 3 handle that is never connected, plus error() and mark() for checking the
// handle's recorded error.
class PasswordPolicyTest : public ControlFamilyTest {};

// Takes an explicit length so that embedded zero octets in the test bytes are kept.
std::string raw(const char* bytes, size_t n) { return std::string(bytes, n); }

TEST_F(PasswordPolicyTest, RequestsHaveNoValue) {
  struct Case {
    int rc;
    LDAPControl* c;
    const char* oid;
    bool critical;
  };
  LDAPControl* c[5] = {};
  // The parts of a braced initializer are evaluated in order, so each c[i] is read only after the
  // create call in the same row has filled it.
  const Case cases[] = {
      {ldap_create_passwordpolicy_control(ld_, &c[0]), c[0], LDAP_CONTROL_PASSWORDPOLICY, false},
      {ldap_create_passwordpolicy_control_ext(ld_, 1, &c[1]), c[1], LDAP_CONTROL_PASSWORDPOLICY,
       true},
      {ldap_create_passwordpolicy_control_ext(ld_, 0, &c[2]), c[2], LDAP_CONTROL_PASSWORDPOLICY,
       false},
      {ldap_create_userstatus_control(ld_, 1, &c[3]), c[3], LDAP_CONTROL_ACCOUNT_USABLE, true},
      {ldap_create_userstatus_control(ld_, 0, &c[4]), c[4], LDAP_CONTROL_ACCOUNT_USABLE, false},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(k.rc, LDAP_SUCCESS);
    EXPECT_STREQ(k.c->ldctl_oid, k.oid);
    EXPECT_EQ(k.c->ldctl_iscritical != 0, k.critical);
    // None of these requests carries a value, so the value pointer must be null.
    EXPECT_EQ(k.c->ldctl_value.bv_val, nullptr);
    ldap_control_free(k.c);
  }
  EXPECT_EQ(ldap_create_passwordpolicy_control(ld_, nullptr), LDAP_PARAM_ERROR);
  // A null output is a parameter error that is recorded on the handle.
  EXPECT_EQ(error(), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_userstatus_control(ld_, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_passwordpolicy_control(nullptr, &c[0]), LDAP_PARAM_ERROR);
}

// Without a warning or grace count the parser gives -1, and without an error it gives 0xffff, the
// code that ldap_passwordpolicy_err2txt maps to "No error".
TEST_F(PasswordPolicyTest, ResponsesGiveExpiryGraceAndError) {
  struct Case {
    std::string value;
    int rc;
    int expire, grace, error;
  } cases[] = {
      {raw("\x30\x00", 2), 0, -1, -1, 0xffff},
      {raw("\x30\x05\xa0\x03\x80\x01\x05", 7), 0, 5, -1, 0xffff},
      {raw("\x30\x08\xa0\x03\x81\x01\x02\x81\x01\x01", 10), 0, -1, 2, 1},
      {raw("\x30\x03\x81\x01\x00", 5), 0, -1, -1, 0},
      // An unknown element is stepped over; an unknown warning dropped.
      {raw("\x30\x0b\x84\x01\x07\xa0\x03\x82\x01\x09\x81\x01\x02", 13), 0, -1, -1, 2},
      // A warning of 86400 seconds in three octets.
      {raw("\x30\x07\xa0\x05\x80\x03\x01\x51\x80", 9), 0, 86400, -1, 0xffff},
      // Malformed: empty, cut short, an inner element past the end, not a
      // sequence at all, trailing garbage inside.
      {"", LDAP_DECODING_ERROR, 0, 0, 0},
      {raw("\x30\x05\xa0\x03\x80\x01", 6), LDAP_DECODING_ERROR, 0, 0, 0},
      {raw("\x30\x05\xa0\x03\x80\x05\x05", 7), LDAP_DECODING_ERROR, 0, 0, 0},
      {raw("\x30\x03\x81\x01", 4), LDAP_DECODING_ERROR, 0, 0, 0},
      {raw("\x30\x02\x81\x09", 4), LDAP_DECODING_ERROR, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ber::hex(ber::bytes(c.value)));
    ResponseList list;
    // An unrelated control comes first, so the list form of the parser must search past it.
    list.add("1.2.3", "x").add(LDAP_CONTROL_PASSWORDPOLICY, c.value);
    // The outputs start at 7, so each expected value must have been written by the parser.
    int expire = 7, grace = 7, err = 7;
    // The marker lets a failed parse be seen overwriting the recorded error.
    mark();
    ASSERT_EQ(ldap_parse_passwordpolicy_control_ext(ld_, list.get(), &expire, &grace, &err), c.rc);
    // get() rebuilds its arrays on each call, so the single control is taken from a fresh list;
    // the single-control parser must give the same code with every output null.
    LDAPControl* single = ldap_find_control(LDAP_CONTROL_PASSWORDPOLICY, list.get());
    EXPECT_EQ(ldap_parse_passwordpolicy_control(ld_, single, nullptr, nullptr, nullptr), c.rc);
    if (c.rc != LDAP_SUCCESS) {
      EXPECT_EQ(error(), c.rc);
      continue;
    }
    EXPECT_EQ(error(), LDAP_OTHER);  // success leaves the error state alone
    EXPECT_EQ(expire, c.expire);
    EXPECT_EQ(grace, c.grace);
    EXPECT_EQ(err, c.error);
  }
  int e = 0;
  ResponseList none;
  EXPECT_EQ(ldap_parse_passwordpolicy_control_ext(ld_, none.get(), &e, &e, &e),
            LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_passwordpolicy_control_ext(ld_, nullptr, &e, &e, &e),
            LDAP_CONTROL_NOT_FOUND);
  // The single-control form given a null control also reports LDAP_CONTROL_NOT_FOUND.
  EXPECT_EQ(ldap_parse_passwordpolicy_control(ld_, nullptr, &e, &e, &e), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(error(), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_passwordpolicy_control(nullptr, nullptr, &e, &e, &e), LDAP_PARAM_ERROR);
}

TEST(PasswordPolicyText, EveryCodeHasItsText) {
  const char* texts[] = {"Password expired",
                         "Account locked",
                         "Password must be changed",
                         "Policy prevents password modification",
                         "Policy requires old password in order to change password",
                         "Password fails quality checks",
                         "Password is too short for policy",
                         "Password has been changed too recently",
                         "New password is in list of old passwords"};
  // Codes 0 to 8 map in order onto the texts above.
  for (int code = 0; code < 9; ++code) EXPECT_STREQ(ldap_passwordpolicy_err2txt(code), texts[code]);
  EXPECT_STREQ(ldap_passwordpolicy_err2txt(65535), "No error");
  // Only 65535 exactly means "No error": 65536 is not cut down to 16 bits, and 9, negative and
  // 65534 are all unknown.
  for (int code : {9, -1, 65534, 65536, 1 << 30}) {
    EXPECT_STREQ(ldap_passwordpolicy_err2txt(code), "Unknown error code");
  }
}

TEST_F(PasswordPolicyTest, AccountUsabilityResponses) {
  struct Case {
    std::string value;
    int rc;
    UserStatus want;  // available, expiration, inactive, reset, expired, grace, unlock
  } cases[] = {
      {raw("\x80\x02\x0e\x10", 4), 0, {1, 3600, 0, 0, 0, 0, 0}},
      {raw("\xa1\x06\x80\x01\xff\x83\x01\x03", 8), 0, {0, 0, 1, 0, 0, 3, 0}},
      {raw("\xa1\x0c\x81\x01\x01\x82\x01\x01\x84\x04\x00\x01\x51\x80", 14),
       0,
       {0, 0, 0, 1, 1, 0, 86400}},
      {raw("\xa1\x00", 2), 0, {0, 0, 0, 0, 0, 0, 0}},
      // Malformed: an unknown reason, a reason cut short, an empty value,
      // seconds past the end.
      {raw("\xa1\x03\x85\x01\x01", 5), LDAP_DECODING_ERROR, {}},
      {raw("\xa1\x03\x83\x02\x01", 5), LDAP_DECODING_ERROR, {}},
      {"", LDAP_DECODING_ERROR, {}},
      {raw("\x80\x04\x0e", 3), LDAP_DECODING_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ber::hex(ber::bytes(c.value)));
    ResponseList list;
    list.add(LDAP_CONTROL_ACCOUNT_USABLE, c.value);
    // Every field starts at 9, so the checks show that the parser writes all seven, including a
    // zero for each absent flag.
    UserStatus got = {9, 9, 9, 9, 9, 9, 9};
    mark();
    ASSERT_EQ(ldap_parse_userstatus_control(ld_, list.get(), &got), c.rc);
    if (c.rc != LDAP_SUCCESS) {
      EXPECT_EQ(error(), c.rc);
      continue;
    }
    EXPECT_EQ(error(), LDAP_OTHER);
    EXPECT_EQ(got.available, c.want.available);
    EXPECT_EQ(got.seconds_before_expiration, c.want.seconds_before_expiration);
    EXPECT_EQ(got.inactive, c.want.inactive);
    EXPECT_EQ(got.reset, c.want.reset);
    EXPECT_EQ(got.expired, c.want.expired);
    EXPECT_EQ(got.remaining_grace, c.want.remaining_grace);
    EXPECT_EQ(got.seconds_before_unlock, c.want.seconds_before_unlock);
  }
  ResponseList none;
  UserStatus status;
  EXPECT_EQ(ldap_parse_userstatus_control(ld_, none.get(), &status), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(error(), LDAP_CONTROL_NOT_FOUND);
  mark();
  // Null output or null handle is a parameter error that leaves the marked error state untouched,
  // as the last check shows.
  EXPECT_EQ(ldap_parse_userstatus_control(ld_, none.get(), nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_userstatus_control(nullptr, none.get(), &status), LDAP_PARAM_ERROR);
  EXPECT_EQ(error(), LDAP_OTHER);
}

}  // namespace
}  // namespace almanac_test
