// Control records: the bytes put_controls writes (version 3 and the
// version-2 rules), decoding response controls (absent, partial, growing,
// malformed), building, copying, finding and freeing, and the allocation
// failure paths.

#include "controls/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/memory.h"
#include "engine/request.h"
#include "lber.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "unit/controls/fault_hooks_suite.h"

namespace {

// Tests the control layer directly, mostly against byte strings built by small local helpers: tlv
// writes a tag, a one-byte length and the content, and control wraps an OID and an optional tail
// into a Control sequence. The encoding tests open a message sequence holding one integer and
// check that put_controls adds the controls element and closes that sequence. The decoding tests
// feed bytes through a reader element to get_controls and get_response_controls. The allocation
// test runs decoding, copying, building and ldap_control_create under alloc_sweep in the
// FaultHooksSuite fixture, freeing every result on every path.
std::string tlv(unsigned tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  // The length is written as one byte, so the content must be at most 127 bytes, the BER short
  // form; every input built here stays well under that.
  out += static_cast<char>(content.size());
  return out + content;
}
// tail holds whatever follows the OID in the Control: the criticality element, the value element,
// or both.
std::string control(const std::string& oid, const std::string& tail = "") {
  return tlv(0x30, tlv(0x04, oid) + tail);
}
const std::string kCritical("\x01\x01\xff", 3);

std::string flatten(BerElement* ber) {
  struct berval* bv = nullptr;
  // ber_flatten returns everything written so far as a separate berval, which is freed here once
  // it has been copied into the string.
  EXPECT_EQ(ber_flatten(ber, &bv), 0);
  std::string out(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  return out;
}

// An element reading bytes; the caller frees it.
BerElement* reader(const std::string& bytes) {
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(bytes.size());
  bv.bv_val = const_cast<char*>(bytes.data());
  return ber_init(&bv);
}

// A DER element holding an open message SEQUENCE with one integer in it,
// as an operation leaves it before calling put_controls.
BerElement* open_message() {
  BerElement* ber = ber_alloc_t(BER_ALLOC_DER);
  EXPECT_NE(ber, nullptr);
  // "{i" opens the sequence without closing it; put_controls is expected to do the closing.
  EXPECT_NE(ber_printf(ber, "{i", 7), -1);
  return ber;
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  LDAP* ld_ = nullptr;
};

// The record points at the caller's strings and lives on the stack, so it is only ever passed as
// input and never given to a free function.
LDAPControl make(const char* oid, char critical, const char* value, ber_len_t len) {
  LDAPControl c;
  c.ldctl_oid = const_cast<char*>(oid);
  c.ldctl_iscritical = critical;
  c.ldctl_value.bv_val = const_cast<char*>(value);
  c.ldctl_value.bv_len = len;
  return c;
}

TEST_F(ControlsTest, WritesControlsAndClosesTheMessage) {
  LDAPControl critical = make("1.2.3", 1, nullptr, 0);
  LDAPControl empty_value = make("1.2.4", 0, "", 0);
  LDAPControl valued = make("1.2.5", 0, "ab\0c", 4);
  LDAPControl* list[] = {&critical, &empty_value, &valued, nullptr};
  BerElement* ber = open_message();
  ASSERT_EQ(almanac::put_controls(ld_, list, 1, ber), LDAP_SUCCESS);
  // A critical control carries kCritical and a non-critical one has no boolean. A null value
  // writes no value element, a non-null empty value writes an empty octet string, and the embedded
  // NUL is kept because bv_len is used.
  std::string expected =
      tlv(0x30,
          std::string("\x02\x01\x07", 3) +
              tlv(0xa0, control("1.2.3", kCritical) + control("1.2.4", std::string("\x04\x00", 2)) +
                            control("1.2.5", tlv(0x04, std::string("ab\0c", 4)))));
  EXPECT_EQ(flatten(ber), expected);
  ber_free(ber, 1);
}

TEST_F(ControlsTest, NullListUsesTheHandleDefaultsAndEmptyListWritesNothing) {
  LDAPControl def = make("9.9", 0, nullptr, 0);
  LDAPControl* defaults[] = {&def, nullptr};
  // These defaults are stored on the handle; the null list passed below makes put_controls use
  // them.
  ASSERT_EQ(almanac::copy_controls(ld_, &ld_->server_controls, defaults), 0);

  BerElement* ber = open_message();
  ASSERT_EQ(almanac::put_controls(ld_, nullptr, 1, ber), LDAP_SUCCESS);
  EXPECT_EQ(flatten(ber), tlv(0x30, std::string("\x02\x01\x07", 3) + tlv(0xa0, control("9.9"))));
  ber_free(ber, 1);

  LDAPControl* none[] = {nullptr};
  ber = open_message();
  // A list holding only its terminator writes no controls element at all, even though the handle
  // has defaults.
  ASSERT_EQ(almanac::put_controls(ld_, none, 1, ber), LDAP_SUCCESS);
  EXPECT_EQ(flatten(ber), tlv(0x30, std::string("\x02\x01\x07", 3)));
  ber_free(ber, 1);
}

TEST_F(ControlsTest, VersionTwoDropsOptionalControlsAndRefusesCriticalOnes) {
  ld_->protocol_version = LDAP_VERSION2;
  LDAPControl optional = make("1.2.3", 0, "v", 1);
  LDAPControl critical = make("1.2.4", 1, nullptr, 0);
  LDAPControl* optional_only[] = {&optional, nullptr};
  LDAPControl* with_critical[] = {&optional, &critical, nullptr};

  BerElement* ber = open_message();
  // Under version 2 the optional control is silently left out, but the message is still closed.
  ASSERT_EQ(almanac::put_controls(ld_, optional_only, 1, ber), LDAP_SUCCESS);
  EXPECT_EQ(flatten(ber), tlv(0x30, std::string("\x02\x01\x07", 3)));
  ber_free(ber, 1);

  ber = open_message();
  // A single critical control makes the whole call fail with LDAP_NOT_SUPPORTED, which is also
  // recorded on the handle.
  EXPECT_EQ(almanac::put_controls(ld_, with_critical, 1, ber), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_NOT_SUPPORTED);
  ber_free(ber, 1);
}

TEST_F(ControlsTest, ClosingWithNothingOpenIsAnEncodingError) {
  BerElement* ber = ber_alloc_t(BER_ALLOC_DER);
  // With no open sequence, closing the message fails, and the failure is reported and recorded as
  // LDAP_ENCODING_ERROR.
  EXPECT_EQ(almanac::put_controls(ld_, nullptr, 1, ber), LDAP_ENCODING_ERROR);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_ENCODING_ERROR);
  ber_free(ber, 1);
}

TEST(GetControls, AbsentControlsGiveNoList) {
  // Both empty input and input whose next element is not a controls element count as having no
  // controls.
  for (const std::string& bytes : {std::string(), std::string("\x04\x01x", 3)}) {
    BerElement* ber = reader(bytes);
    // The list starts as a non-null value so the test can see get_controls write null into it.
    LDAPControl** list = reinterpret_cast<LDAPControl**>(&list);  // not null
    EXPECT_EQ(almanac::get_controls(ber, &list), LDAP_SUCCESS);
    EXPECT_EQ(list, nullptr);
    ber_free(ber, 1);
  }
}

// An absent value decodes to null with length 0, while a present empty value decodes to a non-null
// pointer with length 0. A value is NUL-terminated after its bytes, and an unknown element after
// the value is skipped. Seven controls check that the list keeps them all, in order.
TEST(GetControls, DecodesEveryFieldAndGrowsPastFive) {
  std::string controls =
      control("1.1") + control("1.2", kCritical) + control("1.3", tlv(0x04, "val")) +
      control("1.4", kCritical + tlv(0x04, "")) + control("1.5") + control("1.6") +
      // A Control holding an element this library does not know.
      control("1.7", tlv(0x04, "w") + tlv(0x02, "\x01"));
  BerElement* ber = reader(tlv(0xa0, controls));
  LDAPControl** list = nullptr;
  ASSERT_EQ(almanac::get_controls(ber, &list), LDAP_SUCCESS);
  // The reader is freed before the list is inspected, so the decoded controls must not point into
  // the reader's buffer.
  ber_free(ber, 1);
  ASSERT_NE(list, nullptr);
  int count = 0;
  while (list[count] != nullptr) ++count;
  ASSERT_EQ(count, 7);
  EXPECT_STREQ(list[0]->ldctl_oid, "1.1");
  EXPECT_EQ(list[0]->ldctl_iscritical, 0);
  EXPECT_EQ(list[0]->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(list[0]->ldctl_value.bv_len, 0u);
  EXPECT_EQ(static_cast<unsigned char>(list[1]->ldctl_iscritical), 0xffu);
  EXPECT_EQ(std::string(list[2]->ldctl_value.bv_val, list[2]->ldctl_value.bv_len), "val");
  EXPECT_EQ(list[2]->ldctl_value.bv_val[3], '\0');
  EXPECT_NE(list[3]->ldctl_iscritical, 0);
  ASSERT_NE(list[3]->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(list[3]->ldctl_value.bv_len, 0u);
  EXPECT_STREQ(list[5]->ldctl_oid, "1.6");
  EXPECT_STREQ(list[6]->ldctl_oid, "1.7");
  // Reading up to the NUL shows that the value stops at "w" and the trailing integer is not part
  // of it.
  EXPECT_EQ(std::string(list[6]->ldctl_value.bv_val), "w");
  ldap_controls_free(list);
}

TEST(GetControls, MalformedControlsFailWithoutLeaving) {
  const std::string bad[] = {
      tlv(0xa0, tlv(0x30, "")),                             // no OID
      tlv(0xa0, control("1.1") + "\x30\x05\x04\x01"),       // truncated second control
      tlv(0xa0, tlv(0x30, tlv(0x04, "1.1") + "\x04\x09")),  // value overruns
      std::string("\xa0\x05\x30\x03\x04\x01", 6),           // list overruns the message
  };
  // Each malformed input must give LDAP_DECODING_ERROR and leave the list null, so no partly
  // decoded list is ever handed back.
  for (const std::string& bytes : bad) {
    BerElement* ber = reader(bytes);
    LDAPControl** list = nullptr;
    EXPECT_EQ(almanac::get_controls(ber, &list), LDAP_DECODING_ERROR);
    EXPECT_EQ(list, nullptr);
    ber_free(ber, 1);
  }
}

TEST(GetControls, ResponseControlsFollowTheOperation) {
  // An operation element comes first; get_response_controls has to step over it to reach the
  // controls element that follows.
  std::string message =
      tlv(0x65, "\x0a\x01\x00\x04\x00\x04\x00") + tlv(0xa0, control("2.2", kCritical));
  BerElement* ber = reader(message);
  LDAPControl** list = nullptr;
  ASSERT_EQ(almanac::get_response_controls(ber, &list), LDAP_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0]->ldctl_oid, "2.2");
  EXPECT_EQ(list[1], nullptr);
  ldap_controls_free(list);
  ber_free(ber, 1);

  // A null reader is reported as a decoding error, not as a parameter error.
  EXPECT_EQ(almanac::get_response_controls(nullptr, &list), LDAP_DECODING_ERROR);
}

TEST(BuildControl, TakesTheFlattenedValue) {
  BerElement* value = ber_alloc_t(BER_ALLOC_DER);
  ASSERT_NE(ber_printf(value, "{i}", 5), -1);
  LDAPControl* c = nullptr;
  ASSERT_EQ(almanac::build_control("1.2.840.113556.1.4.473", value, 1, 1, &c), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, "1.2.840.113556.1.4.473");
  EXPECT_EQ(c->ldctl_iscritical, 1);
  // The value is the flattened element; the byte after it, one past bv_len, must be a NUL.
  EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len),
            std::string("\x30\x03\x02\x01\x05", 5));
  EXPECT_EQ(c->ldctl_value.bv_val[5], '\0');
  ldap_control_free(c);

  // Without an element the control gets no value at all.
  ASSERT_EQ(almanac::build_control("1.1", nullptr, 0, 0, &c), LDAP_SUCCESS);
  EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
  ldap_control_free(c);
}

TEST(CopyControls, CopiesDeeplyAndEmptySourceGivesNull) {
  LDAPControl a = make("1.1", 1, "xy", 2);
  LDAPControl b = make("1.2", 0, "", 0);
  LDAPControl* source[] = {&a, &b, nullptr};
  LDAPControl** copy = nullptr;
  // A result of 0 means success. The copy has new control records and new strings, which is
  // checked against the source's pointers.
  ASSERT_EQ(almanac::copy_controls(nullptr, &copy, source), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy[0], &a);
  EXPECT_STREQ(copy[0]->ldctl_oid, "1.1");
  EXPECT_NE(copy[0]->ldctl_oid, a.ldctl_oid);
  EXPECT_EQ(std::string(copy[0]->ldctl_value.bv_val, 2), "xy");
  // A source value that is non-null but empty comes out as a null pointer.
  EXPECT_EQ(copy[1]->ldctl_value.bv_val, nullptr);  // an empty value becomes {0, null}
  EXPECT_EQ(copy[2], nullptr);

  LDAPControl* empty[] = {nullptr};
  // The copy made above is not freed by the test, so this call must free it.
  EXPECT_EQ(almanac::copy_controls(nullptr, &copy, empty), 0);  // frees the old list
  EXPECT_EQ(copy, nullptr);
  // A null first argument to copy_control is refused with LDAP_PARAM_ERROR.
  EXPECT_EQ(almanac::copy_control(nullptr, &a), LDAP_PARAM_ERROR);
}

TEST(FindControl, ReturnsTheFirstMatch) {
  LDAPControl a = make("1.1", 0, nullptr, 0);
  LDAPControl b = make("1.2", 0, nullptr, 0);
  LDAPControl c = make("1.2", 1, nullptr, 0);
  LDAPControl* list[] = {&a, &b, &c, nullptr};
  // When two controls share an OID, the earlier one wins, whatever its criticality.
  EXPECT_EQ(ldap_find_control("1.2", list), &b);
  EXPECT_EQ(ldap_find_control("1.3", list), nullptr);
  EXPECT_EQ(ldap_find_control("1.1", nullptr), nullptr);
  LDAPControl* empty[] = {nullptr};
  EXPECT_EQ(ldap_find_control("1.1", empty), nullptr);
  // Both free functions must accept null.
  ldap_control_free(nullptr);
  ldap_controls_free(nullptr);
}

TEST(FindControl, WalksEveryMatchWithTheNextSlot) {
  LDAPControl a = make("1.2", 0, nullptr, 0);
  LDAPControl b = make("1.1", 0, nullptr, 0);
  LDAPControl c = make("1.2", 1, nullptr, 0);
  LDAPControl* list[] = {&a, &b, &c, nullptr};
  std::vector<LDAPControl*> seen;
  LDAPControl** next = list;
  while (LDAPControl* found = ldap_control_find("1.2", next, &next)) seen.push_back(found);
  EXPECT_EQ(seen, (std::vector<LDAPControl*>{&a, &c}));
  EXPECT_EQ(next, list + 3);
  // A null next pointer is accepted, and only the first match is returned.
  EXPECT_EQ(ldap_control_find("1.2", list, nullptr), &a);
}

TEST(ControlCreate, CopiesOrTakesTheValue) {
  struct berval value = {3, const_cast<char*>("abc")};
  LDAPControl* copied = nullptr;
  ASSERT_EQ(ldap_control_create("1.2.3", 1, &value, 1, &copied), LDAP_SUCCESS);
  EXPECT_STREQ(copied->ldctl_oid, "1.2.3");
  EXPECT_EQ(copied->ldctl_iscritical, 1);
  ASSERT_EQ(copied->ldctl_value.bv_len, 3u);
  EXPECT_NE(copied->ldctl_value.bv_val, value.bv_val);
  EXPECT_EQ(std::string(copied->ldctl_value.bv_val, 3), "abc");
  ldap_control_free(copied);
  // Without dupval the control takes the caller's block over.
  struct berval owned = {2, static_cast<char*>(almanac::mem_alloc(2))};
  std::memcpy(owned.bv_val, "xy", 2);
  LDAPControl* taken = nullptr;
  ASSERT_EQ(ldap_control_create("1.2.4", 0, &owned, 0, &taken), LDAP_SUCCESS);
  EXPECT_EQ(taken->ldctl_value.bv_val, owned.bv_val);
  EXPECT_EQ(taken->ldctl_iscritical, 0);
  ldap_control_free(taken);
  // No value, and the refusals.
  LDAPControl* bare = nullptr;
  // Any nonzero criticality, here 7, is stored as 1, and a null value gives a control with no
  // value.
  ASSERT_EQ(ldap_control_create("1.2.5", 7, nullptr, 1, &bare), LDAP_SUCCESS);
  EXPECT_EQ(bare->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(bare->ldctl_iscritical, 1);
  ldap_control_free(bare);
  EXPECT_EQ(ldap_control_create(nullptr, 0, nullptr, 1, &bare), LDAP_PARAM_ERROR);
  // On a refusal the output is set back to null, even though it still held a freed pointer from
  // before.
  EXPECT_EQ(bare, nullptr);
  EXPECT_EQ(ldap_control_create("1.2", 0, nullptr, 1, nullptr), LDAP_PARAM_ERROR);
}

class ControlsAllocTest : public almanac_test::FaultHooksSuite {};

TEST_F(ControlsAllocTest, DecodingBuildingAndCopyingNeverLeak) {
  std::string controls;
  // Seven critical controls, each with a value, give the decode and the copy several allocation
  // points per control.
  for (int i = 0; i < 7; ++i)
    controls += control("1.2." + std::to_string(i), kCritical + tlv(0x04, "v"));
  const std::string bytes = tlv(0xa0, controls);

  long points = almanac_test::alloc_sweep([&](long) {
    BerElement* ber = reader(bytes);
    // The reader itself can fail under the sweep, and the run then ends without calling anything
    // else.
    if (ber == nullptr) return;
    LDAPControl** list = nullptr;
    int rc = almanac::get_controls(ber, &list);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
    // Only a successful decode may leave a list behind.
    EXPECT_EQ(rc == LDAP_SUCCESS, list != nullptr);
    LDAPControl** copy = nullptr;
    if (list != nullptr) {
      int copied = almanac::copy_controls(nullptr, &copy, list);
      // copy_controls returns 0 on success, so only a successful copy may leave a list.
      EXPECT_EQ(copied == 0, copy != nullptr);
    }
    // Both frees run on every path; a list that is still null is accepted.
    ldap_controls_free(copy);
    ldap_controls_free(list);
    ber_free(ber, 1);
  });
  EXPECT_GT(points, 10);

  almanac_test::alloc_sweep([&](long) {
    BerElement* value = ber_alloc_t(BER_ALLOC_DER);
    if (value == nullptr) return;
    // c starts as a non-null value so a failed build can be seen setting it to null.
    LDAPControl* c = reinterpret_cast<LDAPControl*>(&value);
    int rc =
        ber_printf(value, "{s}", "x") == -1 ? -1 : almanac::build_control("1.1", value, 1, 0, &c);
    if (rc == -1) {
      // build_control was never called, so the element is still the test's to free.
      ber_free(value, 1);
      return;
    }
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY);
    if (rc == LDAP_NO_MEMORY) {
      EXPECT_EQ(c, nullptr);
    }
    ldap_control_free(c);
  });

  // ldap_control_create, copying and taking over: a failure takes nothing.
  for (int dupval : {1, 0}) {
    almanac_test::alloc_sweep([&](long) {
      // Four bytes hold "abc" and its NUL, while the length counts only three.
      struct berval value = {3, static_cast<char*>(almanac::mem_alloc(4))};
      if (value.bv_val == nullptr) return;
      std::memcpy(value.bv_val, "abc", 4);
      LDAPControl* c = nullptr;
      int rc = ldap_control_create("1.1", 1, &value, dupval, &c);
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY);
      EXPECT_EQ(rc == LDAP_SUCCESS, c != nullptr);
      // The test frees the block when the create failed or when the value was copied; otherwise
      // the control owns it and ldap_control_free releases it.
      if (rc != LDAP_SUCCESS || dupval != 0) almanac::mem_free(value.bv_val);
      ldap_control_free(c);
    });
  }
}

}  // namespace
