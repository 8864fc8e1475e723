// Parsing LDAPResults: codes, matched DNs and texts, referrals, controls,
// extended and SASL bind responses, chains with entries or several
// results, and bytes that do not decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/message.h"
#include "ldap.h"
#include "support/ber_bytes.h"

namespace {

namespace wire = almanac_test::ldap;
using almanac_test::Bytes;

// Builds a received message from whole message bytes, positioned as the
// result loop leaves it: at the protocol op.
LDAPMessage* message_from(const Bytes& whole) {
  // The berval wraps the caller's bytes as they are; the const_cast is only there because berval
  // holds a non-const char pointer, and nothing in this helper writes through it.
  struct berval bv = {static_cast<ber_len_t>(whole.size()),
                      const_cast<char*>(reinterpret_cast<const char*>(whole.data()))};
  // If ber_init fails, no message is built and null is returned.
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return nullptr;
  ber_len_t len = 0;
  ber_int_t id = 0;
  // Skips the outer message header and reads the message ID. If either step fails, the element is
  // freed together with its buffer and null is returned.
  if (ber_skip_tag(ber, &len) == LBER_ERROR || ber_get_int(ber, &id) == LBER_ERROR) {
    ber_free(ber, 1);
    return nullptr;
  }
  // The op tag is only peeked at, not consumed, so the parsing calls under test still find the
  // protocol op at the current position, as they would after the result loop.
  ber_tag_t op = ber_peek_tag(ber, &len);
  return almanac::new_message(id, static_cast<int>(op), ber);
}

// The messages are linked in the order given through their chain fields. `link` always points at
// the next slot to fill, starting with `head`, so the first message needs no special case.
LDAPMessage* chain_of(const std::vector<Bytes>& parts) {
  LDAPMessage* head = nullptr;
  LDAPMessage** link = &head;
  for (const Bytes& b : parts) {
    *link = message_from(b);
    link = &(*link)->chain;
  }
  return head;
}

class ResultParsing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ld_ = ldap_init("127.0.0.1", 389), nullptr); }
  void TearDown() override { ldap_unbind(ld_); }
  // Returns the handle's error code and copies the matched DN and text into the optional strings,
  // turning null into an empty string. The pointers from ldap_get_lderrno are only read here,
  // never freed.
  int state(std::string* matched = nullptr, std::string* text = nullptr) {
    char* m = nullptr;
    char* t = nullptr;
    int code = ldap_get_lderrno(ld_, &m, &t);
    if (matched != nullptr) *matched = m != nullptr ? m : "";
    if (text != nullptr) *text = t != nullptr ? t : "";
    return code;
  }
  LDAP* ld_ = nullptr;
};

// The two entries come before the result, so ldap_parse_result has to walk past them. Its return
// value says only that parsing worked; the server's size-limit code reaches `code` and the
// handle's error state. The final 1 hands the chain over to be freed, so the test does not free
// it.
TEST_F(ResultParsing, SizeLimitAfterEntriesIsTheServersCodeNotTheReturnValue) {
  LDAPMessage* chain = chain_of({wire::search_entry(3, "cn=a", {}), wire::search_entry(3, "cn=b", {}),
                                 wire::search_done(3, LDAP_SIZELIMIT_EXCEEDED, "", "too many")});
  int code = -1;
  char* text = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, chain, &code, nullptr, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_STREQ(text, "too many");
  ldap_memfree(text);
  EXPECT_EQ(state(), LDAP_SIZELIMIT_EXCEEDED);
}

// The matched DN handed back is a separate allocation from the one in the error state. After it is
// freed, the copy taken from the state still reads "dc=x".
TEST_F(ResultParsing, MatchedDnIsASeparateCopyFromTheErrorState) {
  LDAPMessage* m = message_from(wire::response(wire::kDelResponse, 2, LDAP_NO_SUCH_OBJECT, "dc=x", "gone"));
  char* matched = nullptr;
  EXPECT_EQ(ldap_parse_result(ld_, m, nullptr, &matched, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
  std::string state_matched, state_text;
  EXPECT_EQ(state(&state_matched, &state_text), LDAP_NO_SUCH_OBJECT);
  char* state_pointer = nullptr;
  ldap_get_lderrno(ld_, &state_pointer, nullptr);
  EXPECT_NE(matched, state_pointer);
  EXPECT_STREQ(matched, "dc=x");
  ldap_memfree(matched);
  EXPECT_EQ(state_matched, "dc=x");
  EXPECT_EQ(state_text, "gone");
}

// A second result follows the referral, so with freeit 0 the return and the error state are
// LDAP_MORE_RESULTS_TO_RETURN while `code` keeps LDAP_REFERRAL. The referral array is
// null-terminated.
TEST_F(ResultParsing, ReferralsControlsAndFurtherResults) {
  LDAPMessage* chain = chain_of({wire::search_done(4, LDAP_REFERRAL, "", "", {"ldap://a/", "ldap://b/"},
                                                   {wire::control("1.2.3", true, "v")}),
                                 wire::search_done(4, 0)});
  char** refs = nullptr;
  LDAPControl** ctrls = nullptr;
  int code = 0;
  EXPECT_EQ(ldap_parse_result(ld_, chain, &code, nullptr, nullptr, &refs, &ctrls, 0), LDAP_MORE_RESULTS_TO_RETURN);
  EXPECT_EQ(code, LDAP_REFERRAL);
  ASSERT_NE(refs, nullptr);
  EXPECT_STREQ(refs[0], "ldap://a/");
  EXPECT_STREQ(refs[1], "ldap://b/");
  EXPECT_EQ(refs[2], nullptr);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3");
  EXPECT_NE(ctrls[0]->ldctl_iscritical, 0);
  EXPECT_EQ(state(), LDAP_MORE_RESULTS_TO_RETURN);
  ldap_value_free(refs);
  ldap_controls_free(ctrls);
  // Without an out pointer the referral field is skipped silently.
  EXPECT_EQ(ldap_result2error(ld_, chain->chain, 0), LDAP_SUCCESS);
  // With freeit 1 the head is reported as having more results and the chain is freed, so the lone
  // second result is checked first.
  EXPECT_EQ(ldap_result2error(ld_, chain, 1), LDAP_MORE_RESULTS_TO_RETURN);
}

// An entry and a reference alone hold no result message. The call reports LDAP_NO_RESULTS_RETURNED
// and leaves the chain for the test to free, even with freeit 1.
TEST_F(ResultParsing, OnlyEntriesGiveNoResultsAndKeepTheChain) {
  LDAPMessage* chain = chain_of({wire::search_entry(5, "cn=a", {}), wire::search_reference(5, {"ldap://x/"})});
  EXPECT_EQ(ldap_parse_result(ld_, chain, nullptr, nullptr, nullptr, nullptr, nullptr, 1), LDAP_NO_RESULTS_RETURNED);
  EXPECT_EQ(state(), LDAP_NO_RESULTS_RETURNED);
  EXPECT_EQ(ldap_count_messages(ld_, chain), 2) << "the chain was not freed";
  ldap_msgfree(chain);
  // A null handle or a null message is refused as a parameter error.
  EXPECT_EQ(ldap_parse_result(nullptr, chain, nullptr, nullptr, nullptr, nullptr, nullptr, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_result(ld_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), LDAP_PARAM_ERROR);
}

// The delete response carries only its result code and lacks the matched DN and text that must
// follow it. Parsing fails as a decoding error and the 12345 sentinel shows `code` was not
// written.
TEST_F(ResultParsing, TruncatedResultIsADecodingError) {
  Bytes bad = wire::message(6, almanac_test::ber::tlv(wire::kDelResponse, almanac_test::ber::enumerated(0)));
  LDAPMessage* m = message_from(bad);
  ASSERT_NE(m, nullptr);
  int code = 12345;
  EXPECT_EQ(ldap_parse_result(ld_, m, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_DECODING_ERROR);
  EXPECT_EQ(code, 12345) << "outputs are left alone on failure";
  EXPECT_EQ(state(), LDAP_DECODING_ERROR);
}

TEST_F(ResultParsing, ExtendedResults) {
  std::string value = "payload";
  // With both a name and a value present, each is handed back as its own allocation for the caller
  // to free.
  LDAPMessage* both = message_from(wire::extended_response(7, 0, "1.3.6.1.4.1.4203.1.11.3", &value));
  char* oid = nullptr;
  struct berval* data = nullptr;
  ASSERT_EQ(ldap_parse_extended_result(ld_, both, &oid, &data, 1), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.3.6.1.4.1.4203.1.11.3");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), "payload");
  ldap_memfree(oid);
  ber_bvfree(data);

  // Result code 53 is unwillingToPerform. The call still returns success and `data` stays null
  // because no value was sent.
  LDAPMessage* name_only = message_from(wire::extended_response(8, 53, "1.2.3", nullptr, "no"));
  ASSERT_EQ(ldap_parse_extended_result(ld_, name_only, &oid, &data, 0), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.2.3");
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(state(), LDAP_UNWILLING_TO_PERFORM) << "the server's code is only in the error state";
  ldap_memfree(oid);
  // Not an extended response.
  LDAPMessage* bind = message_from(wire::bind_response(9, 0));
  // A bind response given to the extended parser, or an extended response given to the SASL
  // parser, is a parameter error.
  EXPECT_EQ(ldap_parse_extended_result(ld_, bind, &oid, &data, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_sasl_bind_result(ld_, name_only, nullptr, 0), LDAP_PARAM_ERROR);
  // Version 2 has no extended operations.
  int v2 = 2;
  // Once the handle is switched to protocol version 2, the same extended response is refused as
  // not supported, and that code also reaches the error state.
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v2), 0);
  EXPECT_EQ(ldap_parse_extended_result(ld_, name_only, &oid, &data, 0), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(state(), LDAP_NOT_SUPPORTED);
  ldap_msgfree(name_only);
  ldap_msgfree(bind);
}

// A referral field before the response name must not hide the name and
// value that follow it.
TEST_F(ResultParsing, ExtendedResultWithReferralStillYieldsItsName) {
  // Tags 0x8a and 0x8b are the extended response's name and value. They follow the referral inside
  // the result.
  Bytes extra = almanac_test::ber::cat({almanac_test::ber::octets("1.2.3.4", 0x8a), almanac_test::ber::octets("v", 0x8b)});
  LDAPMessage* m =
      message_from(wire::message(10, wire::result(wire::kExtendedResponse, 10, "", "", {"ldap://a/"}, extra)));
  char* oid = nullptr;
  struct berval* data = nullptr;
  ASSERT_EQ(ldap_parse_extended_result(ld_, m, &oid, &data, 1), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.2.3.4");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), "v");
  ldap_memfree(oid);
  ber_bvfree(data);
}

TEST_F(ResultParsing, SaslBindResults) {
  // The bind is still in progress, yet parsing returns success; the in-progress code is found only
  // in the error state.
  LDAPMessage* m = message_from(wire::bind_response_sasl(11, LDAP_SASL_BIND_IN_PROGRESS, "creds"));
  struct berval* creds = nullptr;
  ASSERT_EQ(ldap_parse_sasl_bind_result(ld_, m, &creds, 0), LDAP_SUCCESS);
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(std::string(creds->bv_val, creds->bv_len), "creds");
  ber_bvfree(creds);
  EXPECT_EQ(state(), LDAP_SASL_BIND_IN_PROGRESS);
  // Nobody asked for the credentials: they are skipped.
  EXPECT_EQ(ldap_parse_sasl_bind_result(ld_, m, nullptr, 1), LDAP_SUCCESS);
}

}  // namespace
