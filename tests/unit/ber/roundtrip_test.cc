// Round trips of real LDAP messages: what ber_printf writes, ber_scanf
// reads back, in DER and in five-octet-length form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber/element.h"
#include "ber/memory.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;
using almanac::ber::mem_free;

namespace {

// Collects decoded outputs and releases each kind with its matching function when the scope ends,
// including when an ASSERT returns early.
struct Freer {
  std::vector<char*> strings;
  std::vector<char**> arrays;
  std::vector<struct berval*> bervals;
  ~Freer() {
    for (char* s : strings) mem_free(s);
    for (char** a : arrays) ber_svecfree(a);
    for (struct berval* b : bervals) ber_bvfree(b);
  }
};

// SearchRequest, base "dc=example,dc=com", subtree, filter
// (&(objectClass=person)(|(cn=ab*)(mail=x@y))), five attributes, one
// control.
void encode_search(BerElement* ber) {
  static char a0[] = "cn", a1[] = "mail", a2[] = "uid", a3[] = "sn", a4[] = "memberOf";
  static char* attrs[] = {a0, a1, a2, a3, a4, nullptr};
  struct berval value = {3, const_cast<char*>("\x30\x01\x00")};
  // The request is written over four calls. Constructions opened with "{it{" stay open across
  // calls, and the control call's final "}}}" closes the message.
  ASSERT_NE(ber_printf(ber, "{it{seeiib", 7, 0x63, "dc=example,dc=com", 2, 0, 100, 30, 0), -1);
  // Nested filter: each t sets the tag of the next construction or string. 0x30 and 0x80 tag the
  // substring list and its initial string.
  ASSERT_NE(ber_printf(ber, "t{t{ss}t{t{st{ts}}t{ss}}}", 0xA0, 0xA3, "objectClass", "person", 0xA1, 0xA4, "cn", 0x30,
                       0x80, "ab", 0xA3, "mail", "x@y"),
            -1);
  ASSERT_NE(ber_printf(ber, "{v}}", attrs), -1);
  // Two braces open the controls, and three close the controls and the message.
  ASSERT_NE(ber_printf(ber, "t{{sbO}}}", 0xA0, "1.2.840.113556.1.4.319", 1, &value), -1);
}

void check_search(BerElement* ber) {
  Freer f;
  ber_int_t id = 0, scope = 0, deref = 0, size = 0, time = 0, only = 1, critical = 0;
  ber_tag_t op = 0, filter = 0, eq = 0, orf = 0, sub = 0, initial = 0, eq2 = 0, ctrls = 0;
  char *base = nullptr, *t1 = nullptr, *v1 = nullptr, *t2 = nullptr, *v2 = nullptr, *t3 = nullptr, *v3 = nullptr,
       *oid = nullptr;
  char** attrs = nullptr;
  struct berval* cvalue = nullptr;
  // Expects 0x01, the tag of the boolean read last.
  ASSERT_EQ(ber_scanf(ber, "{it{aeeiib", &id, &op, &base, &scope, &deref, &size, &time, &only), 0x01u);
  f.strings.push_back(base);
  // Mirrors the writer's format with a in place of s. Explicit tags are read into the ber_tag_t
  // outputs in the same order they were written.
  ASSERT_NE(ber_scanf(ber, "t{t{aa}t{t{a{ta}}t{aa}}}", &filter, &eq, &t1, &v1, &orf, &sub, &t2, &initial, &v2, &eq2,
                      &t3, &v3),
            LBER_ERROR);
  f.strings.insert(f.strings.end(), {t1, v1, t2, v2, t3, v3});
  ASSERT_NE(ber_scanf(ber, "{v}}", &attrs), LBER_ERROR);
  f.arrays.push_back(attrs);
  ASSERT_NE(ber_scanf(ber, "t{{abO}}}", &ctrls, &oid, &critical, &cvalue), LBER_ERROR);
  f.strings.push_back(oid);
  f.bervals.push_back(cvalue);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(op, 0x63u);
  EXPECT_STREQ(base, "dc=example,dc=com");
  EXPECT_EQ(scope, 2);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(time, 30);
  EXPECT_EQ(only, 0);
  EXPECT_EQ(filter, 0xA0u);
  EXPECT_EQ(eq, 0xA3u);
  EXPECT_STREQ(t1, "objectClass");
  EXPECT_STREQ(v1, "person");
  EXPECT_EQ(orf, 0xA1u);
  EXPECT_EQ(sub, 0xA4u);
  EXPECT_STREQ(t2, "cn");
  EXPECT_EQ(initial, 0x80u);
  EXPECT_STREQ(v2, "ab");
  EXPECT_STREQ(v3, "x@y");
  ASSERT_NE(attrs, nullptr);
  EXPECT_STREQ(attrs[4], "memberOf");
  EXPECT_EQ(attrs[5], nullptr);
  EXPECT_EQ(ctrls, 0xA0u);
  EXPECT_STREQ(oid, "1.2.840.113556.1.4.319");
  // The boolean written as 1 reads back as -1.
  EXPECT_EQ(critical, -1);
  EXPECT_EQ(cvalue->bv_len, 3u);
  ber_len_t len;
  // Nothing remains after the message, so peek reports LBER_ERROR.
  EXPECT_EQ(ber_peek_tag(ber, &len), LBER_ERROR);  // nothing left over
}

// SearchResultEntry with a DN and ten attributes, every third one with
// three values.
void encode_entry(BerElement* ber) {
  // Leaves the message, operation and attribute list open; the loop fills the list and "}}}"
  // closes all three.
  ASSERT_NE(ber_printf(ber, "{it{s{", 9, 0x64, "uid=jdoe,ou=people,dc=example,dc=com"), -1);
  for (int a = 0; a < 10; ++a) {
    std::string type = "attr" + std::to_string(a);
    std::vector<std::string> values{"value-" + std::to_string(a)};
    // The 300-octet value needs a long length even in DER ("82 01 2C").
    if (a % 3 == 0) values.insert(values.end(), {"second", std::string(300, 'L')});
    std::vector<struct berval> bvs;
    // The bervals point into values, which lives until after the ber_printf call below.
    for (auto& v : values) bvs.push_back({static_cast<ber_len_t>(v.size()), v.data()});
    std::vector<struct berval*> ptrs;
    for (auto& b : bvs) ptrs.push_back(&b);
    ptrs.push_back(nullptr);
    ASSERT_NE(ber_printf(ber, "{s[V]}", type.c_str(), ptrs.data()), -1);
  }
  ASSERT_NE(ber_printf(ber, "}}}"), -1);
}

void check_entry(BerElement* ber) {
  Freer f;
  ber_int_t id = 0;
  ber_tag_t op = 0;
  char* dn = nullptr;
  ASSERT_NE(ber_scanf(ber, "{it{a", &id, &op, &dn), LBER_ERROR);
  f.strings.push_back(dn);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(op, 0x64u);
  EXPECT_STREQ(dn, "uid=jdoe,ou=people,dc=example,dc=com");
  ber_len_t len;
  char* last;
  int count = 0;
  // ber_first_element and ber_next_element walk the attribute list, with last marking the end of
  // its contents.
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_END_OF_ELEMENTS;
       tag = ber_next_element(ber, &len, last)) {
    ASSERT_EQ(tag, 0x30u);
    char* type = nullptr;
    char** values = nullptr;
    // "[v]" reads the set of values into a null-terminated array.
    ASSERT_NE(ber_scanf(ber, "{a[v]}", &type, &values), LBER_ERROR);
    f.strings.push_back(type);
    f.arrays.push_back(values);
    EXPECT_EQ(std::string(type), "attr" + std::to_string(count));
    EXPECT_EQ(std::string(values[0]), "value-" + std::to_string(count));
    size_t n = 0;
    while (values[n] != nullptr) ++n;
    EXPECT_EQ(n, count % 3 == 0 ? 3u : 1u);
    if (n == 3) {
      EXPECT_EQ(std::string(values[2]), std::string(300, 'L'));
    }
    ++count;
  }
  EXPECT_EQ(count, 10);
}

// LDAPResult (a modify response) with referrals and a response control.
void encode_result(BerElement* ber) {
  static char r0[] = "ldap://127.0.0.1:3890/dc=a", r1[] = "ldap://[::1]/dc=b";
  static char* referrals[] = {r0, r1, nullptr};
  struct berval cookie = {4, const_cast<char*>("\x00\x01\x02\x03")};
  // Leaves the message open; the control call below closes it with its third brace.
  ASSERT_NE(ber_printf(ber, "{it{esst{v}}", 11, 0x67, 10, "dc=a", "see referrals", 0xA3, referrals), -1);
  ASSERT_NE(ber_printf(ber, "t{{sO}}}", 0xA0, "1.2.840.113556.1.4.473", &cookie), -1);
}

void check_result(BerElement* ber) {
  Freer f;
  ber_int_t id = 0, code = 0;
  ber_tag_t op = 0, ref_tag = 0, ctrl_tag = 0;
  char *matched = nullptr, *text = nullptr, *oid = nullptr;
  char** referrals = nullptr;
  struct berval value = {0, nullptr};
  ASSERT_NE(ber_scanf(ber, "{it{eaat{v}}", &id, &op, &code, &matched, &text, &ref_tag, &referrals), LBER_ERROR);
  f.strings.insert(f.strings.end(), {matched, text});
  f.arrays.push_back(referrals);
  // "o" allocates bv_val, which is released with the strings.
  ASSERT_NE(ber_scanf(ber, "t{{ao}}}", &ctrl_tag, &oid, &value), LBER_ERROR);
  f.strings.insert(f.strings.end(), {oid, value.bv_val});
  EXPECT_EQ(id, 11);
  EXPECT_EQ(op, 0x67u);
  EXPECT_EQ(code, 10);
  EXPECT_STREQ(matched, "dc=a");
  EXPECT_STREQ(text, "see referrals");
  EXPECT_EQ(ref_tag, 0xA3u);
  EXPECT_STREQ(referrals[1], "ldap://[::1]/dc=b");
  EXPECT_EQ(referrals[2], nullptr);
  EXPECT_EQ(ctrl_tag, 0xA0u);
  EXPECT_EQ(value.bv_len, 4u);
  // The value's octets, including 00, come back unchanged.
  EXPECT_EQ(value.bv_val[3], '\x03');
}

TEST(BerRoundTrip, LdapMessages) {
  struct Case {
    const char* name;
    void (*encode)(BerElement*);
    void (*check)(BerElement*);
  } cases[] = {
      {"SearchRequest", encode_search, check_search},
      {"SearchResultEntry", encode_entry, check_entry},
      {"LDAPResult", encode_result, check_result},
  };
  for (const Case& c : cases) {
    for (int options : {0, LBER_USE_DER}) {
      SCOPED_TRACE(std::string(c.name) + (options ? " DER" : " long lengths"));
      Element enc(ber_alloc_t(options));
      c.encode(enc.get());
      // Depth 0 means every construction opened across the separate calls was closed.
      EXPECT_EQ(enc->depth, 0);
      Bytes bytes = written(enc.get());
      ASSERT_FALSE(bytes.empty());
      // The outer message SEQUENCE.
      EXPECT_EQ(bytes[0], 0x30);
      Element dec = reader(bytes);
      c.check(dec.get());
    }
  }
}

}  // namespace
