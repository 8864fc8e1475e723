// Client-side sorting of a real search result: 10,000 generated people
// read from slapd are sorted by sn then givenName, by DN and by a key the
// application computes, and each order is checked against a reference sort
// of the same data as slapd's own ldapsearch shows it.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

using Key = std::vector<std::string>;

class SortTest : public almanac_test::SlapdTest<SortTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 10000;
    return o;
  }

 protected:
  // The people with the given attributes, as a chain from our library and
  // as LDIF entries from ldapsearch.
  void read_people(std::vector<std::string> attrs, LDAPMessage** res,
                   std::vector<almanac_test::LdifEntry>* ref) {
    std::string base = almanac_test::people_dn(server().people());
    ld_ = ldap_init(server().host().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::vector<char*> list;
    for (auto& a : attrs) list.push_back(a.data());
    list.push_back(nullptr);
    struct timeval tv = {60, 0};
    ASSERT_EQ(ldap_search_st(ld_, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)",
                             list.data(), 0, &tv, res),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_entries(ld_, *res), 10000);
    std::vector<std::string> args = {"-b", base, "-s", "one", "(objectClass=inetOrgPerson)"};
    args.insert(args.end(), attrs.begin(), attrs.end());
    std::string ldif;
    ASSERT_EQ(server().ldapsearch(args, &ldif), 0);
    std::string why;
    ASSERT_TRUE(almanac_test::parse_ldif(ldif, ref, &why)) << why;
    ASSERT_EQ(ref->size(), 10000u);
  }

  // The DNs of the sorted chain; checks that the search result is last.
  std::vector<std::string> sorted_dns(LDAPMessage* res) {
    std::vector<std::string> dns;
    LDAPMessage* last = nullptr;
    for (LDAPMessage* m = res; m != nullptr; m = ldap_next_message(ld_, m)) {
      last = m;
      if (ldap_msgtype(m) != LDAP_RES_SEARCH_ENTRY) continue;
      char* dn = ldap_get_dn(ld_, m);
      dns.emplace_back(dn);
      ldap_memfree(dn);
    }
    EXPECT_EQ(ldap_msgtype(last), LDAP_RES_SEARCH_RESULT);
    return dns;
  }

  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }

  LDAP* ld_ = nullptr;
};

int compare_keys(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int r = strcasecmp(a[i].c_str(), b[i].c_str());
    if (r != 0) return r;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The sorted chain must visit the keys in the order the reference sort
// gives them (entries with equal keys may come in any order), and hold
// every entry once.
void expect_order(const std::vector<std::string>& dns, std::map<std::string, Key> keys) {
  std::vector<Key> want;
  for (const auto& [dn, key] : keys) want.push_back(key);
  std::stable_sort(want.begin(), want.end(),
                   [](const Key& a, const Key& b) { return compare_keys(a, b) < 0; });
  ASSERT_EQ(dns.size(), want.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < dns.size(); ++i) {
    auto it = keys.find(dns[i]);
    ASSERT_NE(it, keys.end()) << dns[i];
    if (compare_keys(it->second, want[i]) != 0) ++mismatches;
    keys.erase(it);
  }
  EXPECT_EQ(mismatches, 0u);
}

int nocase(const char* a, const char* b) { return strcasecmp(a, b); }

TEST_F(SortTest, BySurnameThenGivenNameAsAReferenceSortOrdersThem) {
  LDAPMessage* res = nullptr;
  std::vector<almanac_test::LdifEntry> ref;
  read_people({"sn", "givenName"}, &res, &ref);
  std::map<std::string, Key> keys;
  for (const auto& e : ref) {
    Key& k = keys[e.dn];
    for (const char* type : {"sn", "givenName"}) {
      for (const auto& [t, v] : e.attrs) {
        if (strcasecmp(t.c_str(), type) == 0) k.push_back(v);
      }
    }
  }
  char* attrs[] = {const_cast<char*>("sn"), const_cast<char*>("givenName"), nullptr};
  ASSERT_EQ(ldap_multisort_entries(ld_, &res, attrs, nocase), 0);
  expect_order(sorted_dns(res), keys);
  ldap_msgfree(res);
}

TEST_F(SortTest, ByDnAsAReferenceSortOrdersThem) {
  LDAPMessage* res = nullptr;
  std::vector<almanac_test::LdifEntry> ref;
  read_people({"1.1"}, &res, &ref);
  std::map<std::string, Key> keys;
  for (const auto& e : ref) {
    // The generated names need no escapes, so a plain split finds the RDNs.
    ASSERT_EQ(e.dn.find('\\'), std::string::npos) << e.dn;
    Key& k = keys[e.dn];
    size_t start = 0;
    for (;;) {
      size_t comma = e.dn.find(',', start);
      std::string rdn = e.dn.substr(start, comma - start);
      k.push_back(rdn.substr(rdn.find('=') + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  ASSERT_EQ(ldap_multisort_entries(ld_, &res, nullptr, nocase), 0);
  expect_order(sorted_dns(res), keys);
  ldap_msgfree(res);
}

// The application's key: the entry's uid read backwards. The keys live in
// the context; the free function counts its calls.
struct UidKeys {
  std::vector<std::pair<berval, std::string>> keys;
  int freed = 0;
};

const struct berval* reversed_uid(void* arg, LDAP* ld, LDAPMessage* e) {
  auto* ctx = static_cast<UidKeys*>(arg);
  char** uid = ldap_get_values(ld, e, "uid");
  if (uid == nullptr) return nullptr;
  auto& [bv, text] = ctx->keys.emplace_back(berval{}, uid[0]);
  ldap_value_free(uid);
  std::reverse(text.begin(), text.end());
  bv.bv_len = static_cast<ber_len_t>(text.size());
  bv.bv_val = text.data();
  return &bv;
}

int compare_reversed(void*, const struct berval* a, const struct berval* b) {
  return strcmp(a->bv_val, b->bv_val);
}

void count_free(void* arg, const struct berval*) { ++static_cast<UidKeys*>(arg)->freed; }

TEST_F(SortTest, ByAnApplicationKeyAsAReferenceSortOrdersThem) {
  LDAPMessage* res = nullptr;
  std::vector<almanac_test::LdifEntry> ref;
  read_people({"uid"}, &res, &ref);
  std::map<std::string, Key> keys;
  for (const auto& e : ref) {
    for (const auto& [t, v] : e.attrs) {
      if (t == "uid") keys[e.dn] = {std::string(v.rbegin(), v.rend())};
    }
  }
  UidKeys ctx;
  ctx.keys.reserve(10000);  // the keys must not move while the sort holds them
  ASSERT_EQ(ldap_keysort_entries(ld_, &res, &ctx, reversed_uid, compare_reversed, count_free), 0);
  EXPECT_EQ(ctx.freed, 10000);
  std::vector<std::string> dns = sorted_dns(res);
  ASSERT_EQ(dns.size(), 10000u);
  for (size_t i = 1; i < dns.size(); ++i) {
    ASSERT_LE(keys[dns[i - 1]][0].compare(keys[dns[i]][0]), 0) << i;
  }
  std::sort(dns.begin(), dns.end());
  EXPECT_EQ(std::unique(dns.begin(), dns.end()), dns.end());
  ldap_msgfree(res);
}

}  // namespace
