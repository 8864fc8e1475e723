// Tests of the DN text functions: exploding DNs and RDNs (quotes, escapes,
// multi-valued RDNs, UTF-8), domain-style names and friendly names, and
// their behaviour when memory runs out.

#include <ldap.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc_fault.h"

namespace {

using Strings = std::vector<std::string>;

void free_array(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) ldap_memfree(*p);
  ldap_memfree(array);
}

// The exploded array as strings; a null result is reported as {"<null>"}.
Strings take(char** array) {
  if (array == nullptr) return {"<null>"};
  Strings out;
  for (char** p = array; *p != nullptr; ++p) out.emplace_back(*p);
  free_array(array);
  return out;
}

const Strings kNull = {"<null>"};

struct ExplodeCase {
  const char* dn;
  Strings with_types;
  Strings without_types;
};

TEST(ExplodeDn, SplitsRealWorldNames) {
  const ExplodeCase cases[] = {
      {"cn=a, o=b", {"cn=a", "o=b"}, {"a", "b"}},
      {"cn=\"x, y\",o=b", {"cn=\"x, y\"", "o=b"}, {"x, y", "b"}},
      {"cn=Doe\\, John;ou=People,dc=example,dc=com",
       {"cn=Doe\\, John", "ou=People", "dc=example", "dc=com"},
       {"Doe\\, John", "People", "example", "com"}},
      {"cn=a+sn=b,o=c", {"cn=a+sn=b", "o=c"}, {"a+sn=b", "c"}},
      {"cn=Before\\0DAfter,o=x", {"cn=Before\\0DAfter", "o=x"}, {"Before\\0DAfter", "x"}},
      {"1.3.6.1.4.1.1466.0=#04024869,o=x", {"1.3.6.1.4.1.1466.0=#04024869", "o=x"}, {"#04024869", "x"}},
      // An escaped trailing blank stays; an unescaped one goes.
      {"cn=trail\\ ,o=x ", {"cn=trail\\ ", "o=x"}, {"trail\\ ", "x"}},
      // After an escaped backslash the blank is not escaped.
      {"cn=a\\\\ ,o=x", {"cn=a\\\\", "o=x"}, {"a\\\\", "x"}},
      {"  cn=lead,  o=x", {"cn=lead", "o=x"}, {"lead", "x"}},
      // Non-ASCII names; a multi-byte space (U+3000) is trimmed like a blank.
      {"cn=J\xC3\xBCrgen M\xC3\xBCller\xE3\x80\x80,o=Stra\xC3\x9F" "e",
       {"cn=J\xC3\xBCrgen M\xC3\xBCller", "o=Stra\xC3\x9F" "e"},
       {"J\xC3\xBCrgen M\xC3\xBCller", "Stra\xC3\x9F" "e"}},
      // Only the last component may lack a type.
      {"o=b,a", {"o=b", "a"}, {"b", "a"}},
      {"a,b=c", kNull, kNull},
      {"", {""}, {""}},
      {"cn=a,", {"cn=a", ""}, {"a", ""}},
      // A quoted value followed by blanks loses the blanks, not its quotes.
      {"cn=\"x \" ,o=b", {"cn=\"x \"", "o=b"}, {"x ", "b"}},
      // A lone backslash at the end is an ordinary character.
      {"cn=a\\", {"cn=a\\"}, {"a\\"}},
      // An unterminated quote runs to the end.
      {"cn=\"a,b", {"cn=\"a,b"}, {"a,b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(ldap_explode_dn(c.dn, 0)), c.with_types) << c.dn;
    EXPECT_EQ(take(ldap_explode_dn(c.dn, 1)), c.without_types) << c.dn;
  }
  EXPECT_EQ(take(ldap_explode_dn(nullptr, 0)), Strings{""});
}

TEST(ExplodeDn, GrowsPastEightComponents) {
  std::string dn;
  Strings expected;
  for (int i = 0; i < 20; ++i) {
    std::string rdn = "dc=d" + std::to_string(i);
    dn += (i ? "," : "") + rdn;
    expected.push_back(rdn);
  }
  EXPECT_EQ(take(ldap_explode_dn(dn.c_str(), 0)), expected);
}

TEST(ExplodeRdn, SplitsAssertionsAndRejectsDnSeparators) {
  const ExplodeCase cases[] = {
      {"cn=a+sn=b", {"cn=a", "sn=b"}, {"a", "b"}},
      {"cn=\"a+b\"+sn=c", {"cn=\"a+b\"", "sn=c"}, {"a+b", "c"}},
      {"cn=a\\+b", {"cn=a\\+b"}, {"a\\+b"}},
      {"cn=a,o=b", kNull, kNull},
      {"cn=a;o=b", kNull, kNull},
      {"noequals", kNull, kNull},
      {"cn=a+b", kNull, kNull},
      {"cn=\"a,b\"", {"cn=\"a,b\""}, {"a,b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(ldap_explode_rdn(c.dn, 0)), c.with_types) << c.dn;
    EXPECT_EQ(take(ldap_explode_rdn(c.dn, 1)), c.without_types) << c.dn;
  }
}

TEST(ExplodeDns, CutsAtDotsAndAtSignsWithoutEmptyLabels) {
  EXPECT_EQ(take(ldap_explode_dns("host.example.com")), (Strings{"host", "example", "com"}));
  EXPECT_EQ(take(ldap_explode_dns(".a..b@c.")), (Strings{"a", "b", "c"}));
  EXPECT_EQ(take(ldap_explode_dns("a.b.c.d.e.f.g.h")), (Strings{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(take(ldap_explode_dns("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q")).size(), 17u);
  EXPECT_EQ(take(ldap_explode_dns("")), Strings{});
  EXPECT_EQ(take(ldap_explode_dns("..@")), Strings{});
  EXPECT_EQ(take(ldap_explode_dns(nullptr)), Strings{});
}

TEST(IsDnsDn, TrueOnlyForNamesWithoutEqualsOrComma) {
  EXPECT_EQ(ldap_is_dns_dn(nullptr), 0);
  EXPECT_EQ(ldap_is_dns_dn(""), 0);
  EXPECT_EQ(ldap_is_dns_dn("cn=x"), 0);
  EXPECT_EQ(ldap_is_dns_dn("a,b"), 0);
  EXPECT_EQ(ldap_is_dns_dn("example.com"), 1);
}

TEST(Dn2Ufn, DropsWellKnownTypesAndKeepsOthers) {
  struct Case {
    const char* dn;
    const char* ufn;
  };
  const Case cases[] = {
      {"cn=x y, ou=Sales, o=Firm;c=NL", "x y, Sales, Firm,NL"},
      {"uid=x,dc=example,dc=com", "x,example,com"},
      {"mail=x,o=y", "x,y"},
      {"cn=x,mail=y", "x,mail=y"},
      {"CN=x,OU=y,UID=z", "x,y,z"},
      {"cn=\"a=b;c\",o=y", "\"a=b;c\",y"},
      {"cn=a\\,b,o=y", "a\\,b,y"},
      {"cn=end\\", "end"},
      {"example.com", "example.com"},
      {"", ""},
      {"cn=M\xC3\xBCller,o=x", "M\xC3\xBCller,x"},
  };
  for (const auto& c : cases) {
    char* ufn = ldap_dn2ufn(c.dn);
    ASSERT_NE(ufn, nullptr) << c.dn;
    EXPECT_STREQ(ufn, c.ufn) << c.dn;
    ldap_memfree(ufn);
  }
  char* empty = ldap_dn2ufn(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  ldap_memfree(empty);
}

// Installs the counting hooks through the public option for each test and
// puts the C run time back afterwards.
class DnAllocFault : public testing::Test {
 protected:
  void SetUp() override {
    auto h = almanac_test::AllocFault::hooks();
    struct ldap_memalloc_fns fns = {h.malloc_fn, h.calloc_fn, h.realloc_fn, h.free_fn};
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &fns), LDAP_SUCCESS);
  }
  void TearDown() override {
    struct ldap_memalloc_fns none = {nullptr, nullptr, nullptr, nullptr};
    ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
  }
};

// A failed allocation for one component used to leave a null slot that
// ended the array early, so the caller saw a shorter DN as if it were
// whole. Every failure must now give null and free what was built.
TEST_F(DnAllocFault, ExplodeNeverReturnsAShortenedArray) {
  // Twelve components so that the array also has to grow.
  const char* dn = "cn=a,ou=b,ou=c,ou=d,ou=e,ou=f,ou=g,ou=h,ou=i,ou=j,dc=k,dc=l";
  long points = almanac_test::alloc_sweep([&](long) {
    char** parts = ldap_explode_dn(dn, 1);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(parts, nullptr);
    } else {
      EXPECT_EQ(take(parts).size(), 12u);
      parts = nullptr;
    }
    free_array(parts);
  });
  EXPECT_GE(points, 13);
}

TEST_F(DnAllocFault, OtherFunctionsFailCleanly) {
  almanac_test::alloc_sweep([&](long) {
    char** rdn = ldap_explode_rdn("cn=a+sn=b+uid=c", 0);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(rdn, nullptr);
    }
    free_array(rdn);
  });
  almanac_test::alloc_sweep([&](long) {
    char** labels = ldap_explode_dns("a.b.c.d.e.f.g.h.i.j");
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(labels, nullptr);
    } else {
      EXPECT_EQ(take(labels).size(), 10u);
      labels = nullptr;
    }
    free_array(labels);
  });
  almanac_test::alloc_sweep([&](long) {
    char* ufn = ldap_dn2ufn("cn=a,o=b");
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(ufn, nullptr);
    }
    ldap_memfree(ufn);
  });
}

}  // namespace
