// The persistent search request encoding and the entry change
// notifications it brings back.

#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "unit/controls/control_test_util.h"

namespace almanac_test {
namespace {

namespace wire = ber;

class PersistentSearchTest : public ControlFamilyTest {
 protected:
  // Parses a notification with every output asked for.
  struct Parsed {
    int rc = -1;
    int type = -1;
    char* previous = nullptr;
    int present = -1;
    ber_int_t number = -1;
  };
  Parsed parse(const std::string& value) {
    ResponseList list;
    list.add(LDAP_CONTROL_ENTRYCHANGE, value);
    Parsed p;
    p.rc = ldap_parse_entrychange_control(ld_, list.get(), &p.type, &p.previous, &p.present,
                                          &p.number);
    return p;
  }
};

TEST_F(PersistentSearchTest, RequestCarriesTheChangeTypesAndFlags) {
  LDAPControl* c = nullptr;
  mark();
  ASSERT_EQ(ldap_create_persistentsearch_control(ld_, LDAP_CHANGETYPE_ANY, 1, 0, 1, &c),
            LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_PERSISTENTSEARCH);
  EXPECT_NE(c->ldctl_iscritical, 0);
  EXPECT_EQ(value_of(c), std::string("\x30\x09\x02\x01\x0f\x01\x01\xff\x01\x01\x00", 11));
  ldap_control_free(c);

  ASSERT_EQ(ldap_create_persistentsearch_control(ld_, LDAP_CHANGETYPE_MODIFY, 0, 7, 0, &c),
            LDAP_SUCCESS);
  EXPECT_EQ(c->ldctl_iscritical, 0);
  EXPECT_EQ(value_of(c), std::string("\x30\x09\x02\x01\x04\x01\x01\x00\x01\x01\xff", 11));
  ldap_control_free(c);

  for (int bad : {16, -1, 0x100 | 1}) {
    c = nullptr;
    EXPECT_EQ(ldap_create_persistentsearch_control(ld_, bad, 0, 0, 0, &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(error(), LDAP_PARAM_ERROR);
    EXPECT_EQ(c, nullptr);
  }
  EXPECT_EQ(ldap_create_persistentsearch_control(ld_, 1, 0, 0, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_persistentsearch_control(nullptr, 1, 0, 0, 0, &c), LDAP_PARAM_ERROR);
}

TEST_F(PersistentSearchTest, NotificationsGiveTypePreviousNameAndNumber) {
  mark();
  Parsed modify = parse(str(wire::seq({wire::enumerated(4), wire::integer(1234)})));
  EXPECT_EQ(modify.rc, LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_SUCCESS);  // recorded
  EXPECT_EQ(modify.type, 4);
  EXPECT_EQ(modify.previous, nullptr);
  EXPECT_EQ(modify.present, 1);
  EXPECT_EQ(modify.number, 1234);

  Parsed rename = parse(str(wire::seq({wire::enumerated(8), wire::octets("cn=old,o=x")})));
  EXPECT_EQ(rename.rc, LDAP_SUCCESS);
  EXPECT_EQ(rename.type, 8);
  ASSERT_NE(rename.previous, nullptr);
  EXPECT_STREQ(rename.previous, "cn=old,o=x");
  ldap_memfree(rename.previous);
  EXPECT_EQ(rename.present, 0);
  EXPECT_EQ(rename.number, -1);  // not written

  // Without a place for the previous name it is read and freed again;
  // without a place for the number its presence is not written either.
  ResponseList list;
  list.add(LDAP_CONTROL_ENTRYCHANGE,
           str(wire::seq({wire::enumerated(8), wire::octets("cn=old"), wire::integer(5)})));
  int type = 0;
  int present = -1;
  EXPECT_EQ(ldap_parse_entrychange_control(ld_, list.get(), &type, nullptr, &present, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(present, -1);
  EXPECT_EQ(ldap_parse_entrychange_control(ld_, list.get(), nullptr, nullptr, nullptr, nullptr),
            LDAP_SUCCESS);

  // A change number that is not an INTEGER is reported absent.
  Parsed odd = parse(str(wire::seq({wire::enumerated(1), wire::octets("x")})));
  EXPECT_EQ(odd.rc, LDAP_SUCCESS);
  EXPECT_EQ(odd.present, 0);
}

TEST_F(PersistentSearchTest, MalformedOrMissingNotificationsAreRecorded) {
  // A rename without its previous name, an empty value, a change type
  // running past the end, a previous name running past the end.
  const std::string malformed[] = {
      str(wire::seq({wire::enumerated(8)})),
      std::string(),
      std::string("\x30\x03\x0a\x05\x00", 5),
      std::string("\x30\x05\x0a\x01\x08\x04\x07", 7),
  };
  for (const std::string& bad : malformed) {
    mark();
    Parsed p = parse(bad);
    EXPECT_EQ(p.rc, LDAP_DECODING_ERROR) << wire::hex(wire::bytes(bad));
    EXPECT_EQ(error(), LDAP_DECODING_ERROR);
    EXPECT_EQ(p.previous, nullptr);
  }

  ResponseList none;
  int type = 0;
  EXPECT_EQ(ldap_parse_entrychange_control(ld_, none.get(), &type, nullptr, nullptr, nullptr),
            LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(error(), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_entrychange_control(ld_, nullptr, &type, nullptr, nullptr, nullptr),
            LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_entrychange_control(nullptr, none.get(), &type, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
}

}  // namespace
}  // namespace almanac_test
