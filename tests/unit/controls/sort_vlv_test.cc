// Sort-key lists from text, the sort and virtual list view request
// encodings, and the parsing of their response controls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "unit/controls/control_test_util.h"

namespace almanac_test {
namespace {

namespace wire = ber;

// One expected key; a null rule means the parsed key must have no ordering rule at all.
struct Key {
  std::string attribute;
  const char* rule;  // null: none
  int reverse;
};

TEST(SortKeyList, ReadsKeysFromText) {
  struct Case {
    const char* text;
    int rc;
    std::vector<Key> keys;
  } cases[] = {
      {"cn", 0, {{"cn", nullptr, 0}}},
      {"cn:", 0, {{"cn", nullptr, 0}}},
      {"a:b:c", 0, {{"a", "b:c", 0}}},
      {"-cn:2.5.13.3 sn", 0, {{"cn", "2.5.13.3", 1}, {"sn", nullptr, 0}}},
      {" \t--x-y:r\n  z: ", 0, {{"x-y", "r", 1}, {"z", nullptr, 0}}},
      {"-", -1, {}},
      {"- cn", -1, {}},  // two words, one key
      {"sn -", -1, {}},
      {"  ", LDAP_PARAM_ERROR, {}},
      {"", LDAP_PARAM_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The list starts at its own address, so a failed call is seen writing null over it.
    SortKey** keys = reinterpret_cast<SortKey**>(&keys);  // not null
    ASSERT_EQ(ldap_create_sort_keylist(&keys, c.text), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(keys, nullptr);
      continue;
    }
    ASSERT_NE(keys, nullptr);
    size_t n = 0;
    for (; keys[n] != nullptr; ++n) {
      // Stops before reading past the expected keys if the parser returns too many.
      ASSERT_LT(n, c.keys.size());
      EXPECT_EQ(keys[n]->attributeType, c.keys[n].attribute);
      if (c.keys[n].rule == nullptr) {
        EXPECT_EQ(keys[n]->orderingRule, nullptr);
      } else {
        ASSERT_NE(keys[n]->orderingRule, nullptr);
        EXPECT_STREQ(keys[n]->orderingRule, c.keys[n].rule);
      }
      EXPECT_EQ(keys[n]->reverseOrder, c.keys[n].reverse);
    }
    EXPECT_EQ(n, c.keys.size());
    ldap_free_sort_keylist(keys);
  }
  SortKey** keys = nullptr;
  EXPECT_EQ(ldap_create_sort_keylist(nullptr, "cn"), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_keylist(&keys, nullptr), LDAP_PARAM_ERROR);
  // Freeing a null list is called here and must simply return.
  ldap_free_sort_keylist(nullptr);
}

class SortVlvTest : public ControlFamilyTest {};

TEST_F(SortVlvTest, SortRequestEncodesEachKey) {
  SortKey** keys = nullptr;
  // Two keys: sn with defaults, and cn reversed with an ordering rule.
  ASSERT_EQ(ldap_create_sort_keylist(&keys, "sn -cn:2.5.13.3"), 0);
  LDAPControl* c = nullptr;
  mark();
  ASSERT_EQ(ldap_create_sort_control(ld_, keys, 1, &c), LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_SORTREQUEST);
  EXPECT_NE(c->ldctl_iscritical, 0);
  // Only fields that differ from the defaults are encoded: the rule as [0] (0x80) and reverse as a
  // [1] BOOLEAN (0x81), so the sn key is its attribute alone.
  EXPECT_EQ(value_of(c),
            str(wire::seq({wire::seq({wire::octets("sn")}),
                           wire::seq({wire::octets("cn"), wire::octets("2.5.13.3", 0x80),
                                      wire::boolean(true, 0x81)})})));
  // The value ends in a NUL, as every value the library makes does.
  EXPECT_EQ(c->ldctl_value.bv_val[c->ldctl_value.bv_len], '\0');
  ldap_control_free(c);
  ldap_free_sort_keylist(keys);

  EXPECT_EQ(ldap_create_sort_control(ld_, nullptr, 0, &c), LDAP_PARAM_ERROR);
  // A null key list is a parameter error that is recorded on the handle.
  EXPECT_EQ(error(), LDAP_PARAM_ERROR);
  // An empty list is still refused when the output pointer is null.
  SortKey* none[] = {nullptr};
  EXPECT_EQ(ldap_create_sort_control(ld_, none, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_sort_control(nullptr, none, 0, &c), LDAP_PARAM_ERROR);
  // A key without an attribute cannot be sent.
  SortKey empty = {nullptr, nullptr, 0};
  SortKey* bad[] = {&empty, nullptr};
  EXPECT_EQ(ldap_create_sort_control(ld_, bad, 0, &c), LDAP_ENCODING_ERROR);
  EXPECT_EQ(error(), LDAP_ENCODING_ERROR);
}

TEST_F(SortVlvTest, SortResponseGivesTheCodeAndTheAttribute) {
  ResponseList with;
  with.add("1.2.3", "x")
      .add(LDAP_CONTROL_SORTRESPONSE,
           str(wire::seq({wire::enumerated(16), wire::octets("cn", 0x80)})));
  ber_int_t result = -1;
  char* attribute = nullptr;
  mark();
  ASSERT_EQ(ldap_parse_sort_control(ld_, with.get(), &result, &attribute), LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_OTHER);  // left alone
  EXPECT_EQ(result, 16);
  ASSERT_NE(attribute, nullptr);
  EXPECT_STREQ(attribute, "cn");
  ldap_memfree(attribute);

  ResponseList without;
  without.add(LDAP_CONTROL_SORTRESPONSE, str(wire::seq({wire::enumerated(0)})));
  // Preset to a non-null pointer, so a response without an attribute is seen writing null.
  attribute = reinterpret_cast<char*>(&attribute);
  ASSERT_EQ(ldap_parse_sort_control(ld_, without.get(), &result, &attribute), LDAP_SUCCESS);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(attribute, nullptr);

  ResponseList other;
  other.add("1.2.3", "x");
  EXPECT_EQ(ldap_parse_sort_control(ld_, other.get(), &result, &attribute), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(error(), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_sort_control(ld_, nullptr, &result, &attribute), LDAP_CONTROL_NOT_FOUND);

  // Empty, cut short, an attribute running past the end.
  for (const std::string& bad : {std::string(), std::string("\x30\x03\x0a\x01", 4),
                                 std::string("\x30\x05\x0a\x01\x00\x80\x09", 7)}) {
    ResponseList malformed;
    malformed.add(LDAP_CONTROL_SORTRESPONSE, bad);
    EXPECT_EQ(ldap_parse_sort_control(ld_, malformed.get(), &result, &attribute),
              LDAP_DECODING_ERROR);
    EXPECT_EQ(error(), LDAP_DECODING_ERROR);
  }

  mark();
  EXPECT_EQ(ldap_parse_sort_control(ld_, with.get(), nullptr, &attribute), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_sort_control(ld_, with.get(), &result, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_sort_control(nullptr, with.get(), &result, &attribute), LDAP_PARAM_ERROR);
  // Unlike the create call, parameter errors from this parser are not recorded on the handle.
  EXPECT_EQ(error(), LDAP_OTHER);
}

TEST_F(SortVlvTest, VirtualListRequestEncodesEitherTarget) {
  // With a value in the third field, the target is encoded as a [1] value (0x81) and the two 99s
  // are not used; they are absent from the expected bytes.
  VirtualListRequest by_value = {1, 2, const_cast<char*>("m"), 99, 99};
  LDAPControl* c = nullptr;
  ASSERT_EQ(ldap_create_virtuallist_control(ld_, &by_value, &c), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_VLVREQUEST);
  EXPECT_NE(c->ldctl_iscritical, 0);
  EXPECT_EQ(value_of(c),
            str(wire::seq({wire::integer(1), wire::integer(2), wire::octets("m", 0x81)})));
  ldap_control_free(c);

  // With a null value, the last two fields become the [0] offset and the content count, nested as
  // two INTEGERs under 0xa0.
  VirtualListRequest by_offset = {0, 5, nullptr, 1, 0};
  ASSERT_EQ(ldap_create_virtuallist_control(ld_, &by_offset, &c), LDAP_SUCCESS);
  EXPECT_NE(c->ldctl_iscritical, 0);
  EXPECT_EQ(value_of(c),
            str(wire::seq({wire::integer(0), wire::integer(5),
                           wire::bytes(std::string("\xa0\x06\x02\x01\x01\x02\x01\x00", 8))})));
  ldap_control_free(c);

  EXPECT_EQ(ldap_create_virtuallist_control(ld_, nullptr, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(error(), LDAP_PARAM_ERROR);
  // A null output is refused as well.
  EXPECT_EQ(ldap_create_virtuallist_control(ld_, &by_offset, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(SortVlvTest, VirtualListResponseGivesPositionCountAndResult) {
  ResponseList list;
  list.add(LDAP_CONTROL_VLVRESPONSE,
           str(wire::seq({wire::integer(42), wire::integer(10000), wire::enumerated(0),
                          wire::octets("context")})));
  ber_int_t target = 0, count = 0, result = -1;
  mark();
  ASSERT_EQ(ldap_parse_virtuallist_control(ld_, list.get(), &target, &count, &result),
            LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_OTHER);
  EXPECT_EQ(target, 42);
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(result, 0);
  ber_int_t only = 0;
  // Null outputs are allowed; only the count is asked for here.
  ASSERT_EQ(ldap_parse_virtuallist_control(ld_, list.get(), nullptr, &only, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(only, 10000);

  ResponseList other;
  EXPECT_EQ(ldap_parse_virtuallist_control(ld_, other.get(), &target, &count, &result),
            LDAP_CONTROL_NOT_FOUND);
  ResponseList truncated;
  // A response without its result code is a decoding error.
  truncated.add(LDAP_CONTROL_VLVRESPONSE, str(wire::seq({wire::integer(1), wire::integer(2)})));
  EXPECT_EQ(ldap_parse_virtuallist_control(ld_, truncated.get(), &target, &count, &result),
            LDAP_DECODING_ERROR);
  EXPECT_EQ(error(), LDAP_DECODING_ERROR);

  int version = LDAP_VERSION2;
  // After the handle is switched to version 2, the same valid response is refused with
  // LDAP_NOT_SUPPORTED, and that code is recorded.
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  EXPECT_EQ(ldap_parse_virtuallist_control(ld_, list.get(), &target, &count, &result),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(error(), LDAP_NOT_SUPPORTED);
}

}  // namespace
}  // namespace almanac_test
