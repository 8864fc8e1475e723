// Filters from the sample filter configuration against a real slapd that
// holds the demo's sample directory: what a person types ("ada", an e-mail
// address, a phone number, a user ID, a full name, part of a group name)
// finds the entries they would expect, trying the list's filters in order
// until one finds something.

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/slapd_fixture.h"
#include "support/source_files.h"

namespace almanac_test {
namespace {

class FilterConfigSlapd : public SlapdTest<FilterConfigSlapd> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.suffix_entry = false;  // the sample holds its own
    o.ldif_files = {source_file("examples/data/sample.ldif")};
    o.ipv6 = false;
    return o;
  }
};

struct Found {
  std::string description;  // of the filter that found something
  std::set<std::string> dns;
};

// Tries the filters for value in order and returns what the first one that
// finds anything found.
Found look_up(LDAP* ld, LDAPFiltDesc* config, const char* tag, const char* value,
              const char* base) {
  struct timeval limit = {10, 0};
  for (LDAPFiltInfo* fi = ldap_getfirstfilter(config, tag, value); fi != nullptr;
       fi = ldap_getnextfilter(config)) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_st(ld, base, fi->lfi_scope, fi->lfi_filter, nullptr, 0, &limit, &res);
    EXPECT_EQ(rc, LDAP_SUCCESS) << fi->lfi_filter;
    Found found{fi->lfi_desc, {}};
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      found.dns.insert(dn);
      ldap_memfree(dn);
    }
    ldap_msgfree(res);
    if (!found.dns.empty()) return found;
  }
  return {};
}

TEST_F(FilterConfigSlapd, TypedValuesFindTheExpectedPeople) {
  LDAPFiltDesc* config = ldap_init_getfilter(source_file("examples/config/people.filter").c_str());
  ASSERT_NE(config, nullptr);
  LDAP* ld = ldap_init("127.0.0.1", server().port());
  ASSERT_NE(ld, nullptr);
  const std::string ada = "uid=ada,ou=people,dc=example,dc=com";
  const std::string alan = "uid=alan,ou=people,dc=example,dc=com";
  struct Case {
    const char* tag;
    const char* value;
    const char* base;
    const char* description;
    std::set<std::string> dns;
  } cases[] = {
      {"people", "ada", "dc=example,dc=com", "user ID is", {ada}},
      {"people", "ada@example.com", "dc=example,dc=com", "e-mail address is", {ada}},
      {"people", "ada.lovelace@", "dc=example,dc=com", "e-mail address starts with", {ada}},
      {"people", "+44 20 7946 0002", "dc=example,dc=com", "phone number is", {ada}},
      {"people", "496 0003", "dc=example,dc=com", "phone number ends in", {alan}},
      {"people", "alan", "dc=example,dc=com", "user ID is", {alan}},
      {"people", "Lovelace", "dc=example,dc=com", "name is", {ada}},
      {"people", "Tur", "dc=example,dc=com", "name starts with", {alan}},
      {"people", "Ada Lovelace", "dc=example,dc=com", "full name is", {ada}},
      {"people", "Alan Q. Turing", "dc=example,dc=com", "first and last name are", {alan}},
      {"groups",
       "eng",
       "ou=groups,dc=example,dc=com",
       "group name starts with",
       {"cn=engineering,ou=groups,dc=example,dc=com"}},
  };
  for (const Case& c : cases) {
    Found found = look_up(ld, config, c.tag, c.value, c.base);
    EXPECT_EQ(found.dns, c.dns) << c.value;
    EXPECT_EQ(found.description, c.description) << c.value;
  }
  // Parentheses typed by a user stay inside the value: the server reads
  // the user-ID filter as one substring assertion, not "(uid=*)".
  LDAPFiltInfo* fi = ldap_getfirstfilter(config, "people", "zz)(uid=*");
  ASSERT_NE(fi, nullptr);
  EXPECT_STREQ(fi->lfi_filter, "(uid=zz\\29\\28uid=*)");
  LDAPMessage* res = nullptr;
  struct timeval limit = {10, 0};
  ASSERT_EQ(ldap_search_st(ld, "dc=example,dc=com", fi->lfi_scope, fi->lfi_filter, nullptr, 0,
                           &limit, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 0);
  ldap_msgfree(res);
  // A prefix narrows every filter handed out.
  ASSERT_EQ(ldap_set_filter_additions(config, "(&(objectClass=groupOfNames)", ")"), LDAP_SUCCESS);
  EXPECT_TRUE(look_up(ld, config, "people", "ada", "dc=example,dc=com").dns.empty());
  ldap_unbind(ld);
  ldap_getfilter_free(config);
}

}  // namespace
}  // namespace almanac_test
