// Reading result chains: walking entries and references, DNs, the
// attribute walk, values, language variants, entry controls and
// references, on messages built byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/message.h"
#include "ldap.h"
#include "engine/decode.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "unit/received_messages.h"

namespace {

namespace wire = almanac_test::ber;
namespace msg = almanac_test::ldap;
using almanac_test::Bytes;
using almanac_test::chain;
using almanac_test::make_message;

// Copies a null-terminated string array; a null array gives an empty vector, which is how the
// tests express "no values".
std::vector<std::string> strings(char** v) {
  std::vector<std::string> out;
  for (int i = 0; v != nullptr && v[i] != nullptr; ++i) out.emplace_back(v[i]);
  return out;
}

// The messages are built in memory; the handle is used only to carry the error state the readers
// set.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  // The code the last reader call left in the error state.
  int lderrno() { return ldap_get_lderrno(ld_, nullptr, nullptr); }
  LDAP* ld_ = nullptr;
};

TEST_F(EntryTest, WalksEntriesAndReferencesOfAChain) {
  // The reference sits between entries, so the entry walk has to skip it, and the reference walk
  // has to skip the entries.
  LDAPMessage* res = chain({
      make_message(msg::search_entry(2, "cn=a", {{"cn", {"a"}}})),
      make_message(msg::search_entry(2, "cn=b", {{"cn", {"b"}}})),
      make_message(msg::search_reference(2, {"ldap://127.0.0.1/x"})),
      make_message(msg::search_entry(2, "cn=c", {{"cn", {"c"}}})),
      make_message(msg::search_done(2, 0)),
  });
  EXPECT_EQ(ldap_count_entries(ld_, res), 3);
  EXPECT_EQ(ldap_count_references(ld_, res), 1);
  // A null handle gives -1, whereas a null chain is just empty and gives 0.
  EXPECT_EQ(ldap_count_entries(nullptr, res), -1);
  EXPECT_EQ(ldap_count_entries(ld_, nullptr), 0);

  LDAPMessage* e = ldap_first_entry(ld_, res);
  std::vector<std::string> dns;
  for (; e != nullptr; e = ldap_next_entry(ld_, e)) {
    char* dn = ldap_get_dn(ld_, e);
    dns.emplace_back(dn);
    ldap_memfree(dn);
  }
  EXPECT_EQ(dns, (std::vector<std::string>{"cn=a", "cn=b", "cn=c"}));
  LDAPMessage* ref = ldap_first_reference(ld_, res);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ldap_next_reference(ld_, ref), nullptr);

  // A DN read twice gives two equal, separate strings.
  char* d1 = ldap_get_dn(ld_, res);
  char* d2 = ldap_get_dn(ld_, res);
  EXPECT_STREQ(d1, d2);
  EXPECT_NE(d1, d2);
  ldap_memfree(d1);
  ldap_memfree(d2);

  // Not an entry.
  EXPECT_EQ(ldap_get_dn(ld_, ref), nullptr);
  EXPECT_EQ(lderrno(), LDAP_PARAM_ERROR);
  ldap_msgfree(res);
}

TEST_F(EntryTest, AttributeWalkStopsAtTheEndAndNeverReadsControls) {
  LDAPMessage* e = make_message(msg::search_entry(
      3, "cn=x", {{"cn", {"x"}}, {"mail", {"m1", "m2"}}, {"jpegPhoto", {std::string("\0\1", 2)}}},
      {msg::control("1.2.3", true, "value")}));
  std::vector<std::string> seen;
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld_, e, ber)) {
    seen.emplace_back(a);
    ldap_memfree(a);
  }
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"cn", "mail", "jpegPhoto"}));
  // Frees the walk element but not the buffer, which belongs to the message.
  ldap_ber_free(ber, 0);

  LDAPControl** ctrls = nullptr;
  ASSERT_EQ(ldap_get_entry_controls(ld_, e, &ctrls), LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3");
  EXPECT_EQ(ctrls[1], nullptr);
  ldap_controls_free(ctrls);
  ldap_msgfree(e);

  // An entry without attributes: null, error state 0, no element left.
  e = make_message(msg::search_entry(3, "cn=empty", {}));
  // The element pointer is filled with junk to show that a walk over an empty entry resets it to
  // null.
  ber = reinterpret_cast<BerElement*>(e);
  EXPECT_EQ(ldap_first_attribute(ld_, e, &ber), nullptr);
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);
  EXPECT_EQ(ber, nullptr);
  EXPECT_EQ(ldap_get_entry_controls(ld_, e, &ctrls), LDAP_SUCCESS);
  // An entry without controls gives success and a null array.
  EXPECT_EQ(ctrls, nullptr);
  ldap_msgfree(e);
}

TEST_F(EntryTest, AttributeListLongerThanTheMessageIsRefused) {
  // The attribute list claims more bytes than the message holds; the walk
  // must stop with a decoding error rather than read past the message.
  Bytes op =
      wire::seq({wire::octets("cn=x"), Bytes{0x30, 0x7f, 0x30, 0x03, 0x04, 0x01, 'a'}}, 0x64);
  LDAPMessage* e = make_message(msg::message(4, op));
  ASSERT_NE(e, nullptr);
  BerElement* ber = nullptr;
  EXPECT_EQ(ldap_first_attribute(ld_, e, &ber), nullptr);
  EXPECT_EQ(lderrno(), LDAP_DECODING_ERROR);
  EXPECT_EQ(ber, nullptr);
  // The value lookup parses the same list and must fail the same way.
  EXPECT_EQ(ldap_get_values(ld_, e, "cn"), nullptr);
  EXPECT_EQ(lderrno(), LDAP_DECODING_ERROR);
  ldap_msgfree(e);
}

TEST_F(EntryTest, GetValuesMatchesWholeDescriptionsWithoutCase) {
  // "cn;binary" must not answer a request for "cn": the whole description is matched, ignoring
  // case.
  LDAPMessage* e = make_message(msg::search_entry(5, "cn=x",
                                                  {{"cn;binary", {"bin"}},
                                                   {"cn", {"one", "two"}},
                                                   {"photo", {std::string("a\0b", 3)}},
                                                   {"e", {}}}));
  char** v = ldap_get_values(ld_, e, "CN");
  EXPECT_EQ(strings(v), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ldap_count_values(v), 2);
  ldap_value_free(v);
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);

  struct berval** bv = ldap_get_values_len(ld_, e, "photo");
  ASSERT_EQ(ldap_count_values_len(bv), 1);
  EXPECT_EQ(std::string(bv[0]->bv_val, bv[0]->bv_len), std::string("a\0b", 3));
  ldap_value_free_len(bv);

  // A missing attribute gives null with LDAP_DECODING_ERROR, while an empty value set gives null
  // with success; only the error state tells the two apart.
  EXPECT_EQ(ldap_get_values(ld_, e, "sn"), nullptr);
  EXPECT_EQ(lderrno(), LDAP_DECODING_ERROR);
  EXPECT_EQ(ldap_get_values(ld_, e, "e"), nullptr);  // an empty value set
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_values(ld_, e, nullptr), nullptr);
  EXPECT_EQ(lderrno(), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_count_values(nullptr), 0);
  ldap_value_free(nullptr);
  ldap_value_free_len(nullptr);
  ldap_msgfree(e);
}

TEST_F(EntryTest, LanguageValuesPickTheBestFittingVariant) {
  LDAPMessage* e = make_message(msg::search_entry(6, "cn=x",
                                                  {{"cn;lang-en", {"en"}},
                                                   {"cn;lang-en-us", {"en-us"}},
                                                   {"cn", {"plain"}},
                                                   {"sn;binary;lang-en", {"sn-en"}}}));
  struct Case {
    const char* request;
    std::vector<std::string> values;
    const char* type;
    int code;
  };
  // The cases trace the matching rules. "lang-en-gb" falls back to "lang-en" because the tags
  // match in whole subtags, while "lang-e" matches nothing. The type is reported as the entry
  // spells it. A language request never falls back to plain "cn". Other options in the entry
  // ("binary") are tolerated, but any requested option the entry lacks ("x-opt") rules it out.
  const Case cases[] = {
      {"cn;lang-en-us", {"en-us"}, "cn;lang-en-us", LDAP_SUCCESS},
      {"CN;LANG-EN-GB", {"en"}, "cn;lang-en", LDAP_SUCCESS},
      {"cn;lang-fr", {}, nullptr, LDAP_DECODING_ERROR},
      {"cn", {"plain"}, "cn", LDAP_SUCCESS},
      {"sn;lang-en", {"sn-en"}, "sn;binary;lang-en", LDAP_SUCCESS},
      {"sn;x-opt;lang-en", {}, nullptr, LDAP_DECODING_ERROR},
      {"cn;lang-e", {}, nullptr, LDAP_DECODING_ERROR},
  };
  for (const Case& c : cases) {
    char* type = nullptr;
    char** v = ldap_get_lang_values(ld_, e, c.request, &type);
    EXPECT_EQ(strings(v), c.values) << c.request;
    EXPECT_EQ(lderrno(), c.code) << c.request;
    if (c.type == nullptr) {
      EXPECT_EQ(type, nullptr) << c.request;
    } else {
      EXPECT_STREQ(type, c.type) << c.request;
    }
    ldap_value_free(v);
    ldap_memfree(type);
  }
  // The pointer for the matched type may be null.
  struct berval** bv = ldap_get_lang_values_len(ld_, e, "cn;lang-en", nullptr);
  ASSERT_EQ(ldap_count_values_len(bv), 1);
  EXPECT_EQ(std::string(bv[0]->bv_val, bv[0]->bv_len), "en");
  ldap_value_free_len(bv);
  ldap_msgfree(e);
}

TEST_F(EntryTest, ParseReferenceReturnsUrlsAndControls) {
  // 0x73 tags a search result reference: a SEQUENCE of URL strings.
  Bytes op = wire::seq({wire::octets("ldap://127.0.0.1/a"), wire::octets("ldap://[::1]/b")}, 0x73);
  LDAPMessage* ref = make_message(msg::message(7, op, {msg::control("1.9", false)}));
  char** urls = nullptr;
  LDAPControl** ctrls = nullptr;
  ASSERT_EQ(ldap_parse_reference(ld_, ref, &urls, &ctrls, 0), LDAP_SUCCESS);
  EXPECT_EQ(strings(urls), (std::vector<std::string>{"ldap://127.0.0.1/a", "ldap://[::1]/b"}));
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.9");
  ldap_value_free(urls);
  ldap_controls_free(ctrls);

  // Read again (the message is not consumed), and freed by the call.
  ASSERT_EQ(ldap_parse_reference(ld_, ref, &urls, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_values(urls), 2);
  ldap_value_free(urls);

  LDAPMessage* entry = make_message(msg::search_entry(7, "cn=x", {}));
  // An entry is not a reference: refused. The entry is freed by hand afterwards.
  EXPECT_EQ(ldap_parse_reference(ld_, entry, &urls, nullptr, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_reference(nullptr, entry, &urls, nullptr, 0), LDAP_PARAM_ERROR);
  ldap_msgfree(entry);
}

// Copies values by their length so that embedded NULs survive; no values gives an empty vector.
std::vector<std::string> values_of(LDAP* ld, LDAPMessage* e, const char* type) {
  struct berval** v = ldap_get_values_len(ld, e, type);
  std::vector<std::string> out;
  for (int i = 0; v != nullptr && v[i] != nullptr; ++i)
    out.emplace_back(v[i]->bv_val, v[i]->bv_len);
  ldap_value_free_len(v);
  return out;
}

// The value lookup starts at the attribute the walk has just returned when
// it can; whatever the entry looks like, its answer (and the error state)
// must be the one a search of the attribute list from the top gives.
TEST_F(EntryTest, LookupsDuringAWalkAnswerAsASearchFromTheTop) {
  std::vector<msg::Attr> many;
  for (int i = 0; i < 300; ++i)
    many.push_back({"attr" + std::to_string(i), {"v" + std::to_string(i)}});
  std::vector<msg::Attr> many_repeating = many;
  // "ATTR17" repeats attr17 in another case; a lookup must still give the first one's value.
  many_repeating.push_back({"ATTR17", {"again"}});
  // A value SET claiming more than its attribute holds runs on into the
  // next attribute, which a lookup then reads as a value.
  Bytes second = wire::seq({wire::octets("b"), wire::seq({wire::octets("w")}, 0x31)});
  // The SEQUENCE of "a" holds 8 bytes, but its SET claims 3 + second.size() of them; the SET
  // therefore covers "v" and the whole second attribute, which a lookup returns as a second value
  // (checked below).
  Bytes first =
      Bytes{0x30, 0x08, 0x04, 0x01, 'a', 0x31, static_cast<std::uint8_t>(3 + second.size()),
            0x04, 0x01, 'v'};
  Bytes overlong = msg::message(
      9, wire::seq({wire::octets("cn=x"), wire::seq({wire::cat({first, second})})}, 0x64));
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"types repeated in another case",
       msg::search_entry(9, "cn=x",
                         {{"cn", {"first"}}, {"sn", {"s"}}, {"CN", {"second"}}, {"mail", {"m"}}})},
      {"three hundred types", msg::search_entry(9, "cn=x", many)},
      {"three hundred types, one repeated last", msg::search_entry(9, "cn=x", many_repeating)},
      {"value set reaching past its attribute", overlong},
  };
  for (const Case& c : cases) {
    for (bool compact : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (compact ? " (compact)" : " (element)"));
      // Two copies of the same message: one with a walk in progress, and one that no walk has
      // touched, whose lookups start from the top.
      LDAPMessage* walked = make_message(c.message, compact);
      LDAPMessage* fresh = make_message(c.message, compact);
      ASSERT_NE(walked, nullptr);
      ASSERT_NE(fresh, nullptr);
      BerElement* ber = nullptr;
      int steps = 0;
      for (char* a = ldap_first_attribute(ld_, walked, &ber); a != nullptr;
           a = ldap_next_attribute(ld_, walked, ber)) {
        std::vector<std::string> during = values_of(ld_, walked, a);
        int during_rc = lderrno();
        // The values and the error code both have to agree with the untouched copy.
        EXPECT_EQ(during, values_of(ld_, fresh, a)) << a;
        EXPECT_EQ(during_rc, lderrno()) << a;
        ldap_memfree(a);
        ++steps;
      }
      EXPECT_GT(steps, 0);
      ldap_ber_free(ber, 0);
      ldap_msgfree(walked);
      ldap_msgfree(fresh);
    }
  }
  LDAPMessage* e = make_message(cases[0].message);
  BerElement* ber = nullptr;
  char* a = ldap_first_attribute(ld_, e, &ber);
  // Two more steps bring the walk to the third attribute, "CN".
  for (int i = 0; i < 2; ++i) {
    ldap_memfree(a);
    a = ldap_next_attribute(ld_, e, ber);
  }
  ASSERT_STREQ(a, "CN");
  // Even at the walk's position on "CN", the lookup gives the first matching attribute, "cn", so
  // the answer is "first", not "second".
  EXPECT_EQ(values_of(ld_, e, a), (std::vector<std::string>{"first"}));
  ldap_memfree(a);
  ldap_ber_free(ber, 0);
  ldap_msgfree(e);
  LDAPMessage* o = make_message(overlong);
  // The SET reaching past its attribute yields 2 values: "v" and the bytes of the following
  // attribute.
  EXPECT_EQ(values_of(ld_, o, "a").size(), 2U);
  ldap_msgfree(o);
}

// A walk element moved by other means than the walk has passed attributes
// the walk never saw; what it returns next is still looked up correctly.
TEST_F(EntryTest, WalkElementMovedByHandStillGivesTheFirstAttributesValues) {
  LDAPMessage* e =
      make_message(msg::search_entry(9, "cn=x", {{"cn", {"a"}}, {"x", {"1"}}, {"x", {"2"}}}));
  BerElement* ber = nullptr;
  char* a = ldap_first_attribute(ld_, e, &ber);
  ASSERT_STREQ(a, "cn");
  ldap_memfree(a);
  // Skipping one element by hand moves the walk past the first "x", so the next step returns the
  // second "x".
  ASSERT_NE(ber_scanf(ber, "x"), LBER_ERROR);  // passes over the first "x"
  a = ldap_next_attribute(ld_, e, ber);
  ASSERT_STREQ(a, "x");
  // The lookup still answers with the first "x", whose value is "1", not the "2" at the walk's
  // position.
  EXPECT_EQ(values_of(ld_, e, a), (std::vector<std::string>{"1"}));
  ldap_memfree(a);
  ldap_ber_free(ber, 0);
  ldap_msgfree(e);
}

TEST(EntryAlloc, ReadersNeverLeakWhenMemoryRunsOut) {
  almanac_test::HookTable t = almanac_test::AllocFault::hooks();
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  // Strings earlier tests left in this thread's error state were allocated
  // before the counting hooks: let them go first.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &t), LDAP_SUCCESS);
  LDAPMessage* e = make_message(
      msg::search_entry(8, "cn=x", {{"cn;lang-en", {"a", "b"}}, {"mail", {"m"}}, {"sn", {"s"}}},
                        {msg::control("1.2", true, "v")}));
  ASSERT_NE(e, nullptr);
  // Every reader runs with each allocation failing in turn; failures give null, and each free
  // function accepts null, so whatever was built is always released.
  long points = almanac_test::alloc_sweep([&](long) {
    ldap_memfree(ldap_get_dn(ld, e));
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      ldap_value_free_len(ldap_get_values_len(ld, e, a));
      ldap_memfree(a);
    }
    ldap_ber_free(ber, 0);
    char* type = nullptr;
    ldap_value_free(ldap_get_lang_values(ld, e, "cn;lang-en-us", &type));
    ldap_memfree(type);
    LDAPControl** ctrls = nullptr;
    int rc = ldap_get_entry_controls(ld, e, &ctrls);
    // Under a failed allocation the controls reader may give LDAP_NO_MEMORY or a decoding error;
    // no other code is accepted.
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
    ldap_controls_free(ctrls);
  });
  EXPECT_GT(points, 10);
  ldap_msgfree(e);
  ldap_unbind(ld);
  almanac_test::HookTable none{nullptr, nullptr, nullptr, nullptr};
  // An all-null table puts the default allocators back.
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
}

}  // namespace
