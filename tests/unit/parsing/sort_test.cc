// Client-side sorting of result chains and value arrays, on chains built
// byte by byte: the order, the relinked chain around the sorted part, the
// failure paths, and comparison functions that do not behave.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "unit/received_messages.h"

namespace {

namespace msg = almanac_test::ldap;
using almanac_test::chain;
using almanac_test::make_message;

int nocase(const char* a, const char* b) { return strcasecmp(a, b); }

// The chain as "dn" for entries, "ref" for references and "result" for the
// rest, in link order.
std::vector<std::string> walk(LDAP* ld, LDAPMessage* m) {
  std::vector<std::string> out;
  for (; m != nullptr; m = ldap_next_message(ld, m)) {
    int type = ldap_msgtype(m);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      char* dn = ldap_get_dn(ld, m);
      out.emplace_back(dn != nullptr ? dn : "?");
      ldap_memfree(dn);
    } else {
      out.emplace_back(type == LDAP_RES_SEARCH_REFERENCE ? "ref" : "result");
    }
  }
  return out;
}

using Attrs = std::vector<almanac_test::ldap::Attr>;

LDAPMessage* people(const std::vector<std::pair<std::string, Attrs>>& entries) {
  std::vector<LDAPMessage*> msgs;
  for (const auto& [dn, attrs] : entries)
    msgs.push_back(make_message(msg::search_entry(2, dn, attrs)));
  msgs.push_back(make_message(msg::search_done(2, 0)));
  return chain(msgs);
}

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  int lderrno() { return ldap_get_lderrno(ld_, nullptr, nullptr); }
  LDAP* ld_ = nullptr;
};

TEST_F(SortTest, OrdersByOneAttributeKeepingTheResultLast) {
  LDAPMessage* res =
      people({{"cn=b", {{"cn", {"B"}}}}, {"cn=a", {{"cn", {"a"}}}}, {"cn=c", {{"cn", {"c"}}}}});
  ASSERT_EQ(ldap_sort_entries(ld_, &res, "cn", nocase), 0);
  EXPECT_EQ(walk(ld_, res), (std::vector<std::string>{"cn=a", "cn=b", "cn=c", "result"}));
  ldap_msgfree(res);
}

TEST_F(SortTest, ChainsOfNoneOrOneEntryAreLeftAlone) {
  LDAPMessage* none = people({});
  LDAPMessage* before = none;
  EXPECT_EQ(ldap_sort_entries(ld_, &none, "cn", nocase), 0);
  EXPECT_EQ(none, before);
  LDAPMessage* one = people({{"cn=a", {}}});
  before = one;
  EXPECT_EQ(ldap_multisort_entries(ld_, &one, nullptr, nocase), 0);
  EXPECT_EQ(one, before);
  EXPECT_EQ(walk(ld_, one), (std::vector<std::string>{"cn=a", "result"}));
  LDAPMessage* empty = nullptr;
  EXPECT_EQ(ldap_sort_entries(ld_, &empty, "cn", nocase), 0);
  ldap_msgfree(none);
  ldap_msgfree(one);
}

TEST_F(SortTest, MergesTheKeysOfSeveralAttributes) {
  // An entry without any sort attribute sorts first. Entries equal on sn
  // are ordered by givenName; d has two sn values, so its second one is
  // compared with the other entries' givenName.
  LDAPMessage* res = people({
      {"cn=a", {{"sn", {"lee"}}, {"givenName", {"zoe"}}}},
      {"cn=b", {{"sn", {"lee"}}, {"givenName", {"ann"}}}},
      {"cn=c", {{"mail", {"c@example.com"}}}},
      {"cn=d", {{"sn", {"lee", "bob"}}, {"givenName", {"aaa"}}}},
      {"cn=e", {{"givenName", {"x"}}, {"sn", {"abe"}}}},
  });
  char* attrs[] = {const_cast<char*>("sn"), const_cast<char*>("givenName"), nullptr};
  ASSERT_EQ(ldap_multisort_entries(ld_, &res, attrs, nocase), 0);
  EXPECT_EQ(walk(ld_, res),
            (std::vector<std::string>{"cn=c", "cn=e", "cn=b", "cn=d", "cn=a", "result"}));
  ldap_msgfree(res);
}

TEST_F(SortTest, DnSortComparesFromTheLeafUp) {
  LDAPMessage* res = people({{"cn=x,o=b", {}}, {"cn=y,o=a", {}}, {"cn=x,o=a", {}}});
  ASSERT_EQ(ldap_multisort_entries(ld_, &res, nullptr, nocase), 0);
  EXPECT_EQ(walk(ld_, res),
            (std::vector<std::string>{"cn=x,o=a", "cn=x,o=b", "cn=y,o=a", "result"}));
  ldap_msgfree(res);
}

TEST_F(SortTest, AReferenceBetweenEntriesIsSortedAsAnEmptyKey) {
  // Three entries: the first three messages are sorted (the reference
  // among them, first for its empty key), and the last entry stays behind.
  LDAPMessage* res = chain({
      make_message(msg::search_entry(2, "cn=b", {{"cn", {"b"}}})),
      make_message(msg::search_reference(2, {"ldap://127.0.0.1/x"})),
      make_message(msg::search_entry(2, "cn=a", {{"cn", {"a"}}})),
      make_message(msg::search_entry(2, "cn=0", {{"cn", {"0"}}})),
      make_message(msg::search_done(2, 0)),
  });
  ASSERT_EQ(ldap_sort_entries(ld_, &res, "cn", nocase), 0);
  EXPECT_EQ(walk(ld_, res), (std::vector<std::string>{"ref", "cn=a", "cn=b", "cn=0", "result"}));
  ldap_msgfree(res);
}

TEST_F(SortTest, RefusesMissingArguments) {
  LDAPMessage* res = people({{"cn=b", {}}, {"cn=a", {}}});
  LDAPMessage* before = res;
  ldap_set_lderrno(ld_, LDAP_SUCCESS, nullptr, nullptr);
  EXPECT_EQ(ldap_sort_entries(nullptr, &res, "cn", nocase), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sort_entries(ld_, nullptr, "cn", nocase), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sort_entries(ld_, &res, "cn", nullptr), LDAP_PARAM_ERROR);
  auto cmp = [](void*, const struct berval*, const struct berval*) { return 0; };
  EXPECT_EQ(ldap_keysort_entries(ld_, &res, nullptr, nullptr, cmp, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_keysort_entries(ld_, &res, nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(res, before);
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);
  ldap_msgfree(res);
}

// Keys for ldap_keysort_entries: the entry's DN as a berval, null for the
// entry whose turn is `fail_at`; frees are counted.
struct KeyRun {
  int calls = 0;
  int fail_at = -1;
  int freed = 0;
};

const struct berval* dn_key(void* arg, LDAP* ld, LDAPMessage* entry) {
  auto* run = static_cast<KeyRun*>(arg);
  if (run->calls++ == run->fail_at) return nullptr;
  auto* bv = new berval;
  bv->bv_val = ldap_get_dn(ld, entry);
  bv->bv_len = static_cast<ber_len_t>(strlen(bv->bv_val));
  return bv;
}

int reverse_key(void*, const struct berval* a, const struct berval* b) {
  return strcmp(b->bv_val, a->bv_val);
}

void free_key(void* arg, const struct berval* key) {
  ++static_cast<KeyRun*>(arg)->freed;
  ldap_memfree(key->bv_val);
  delete key;
}

TEST_F(SortTest, KeySortUsesTheApplicationsKeysAndFreesThem) {
  LDAPMessage* res = people({{"cn=b", {}}, {"cn=a", {}}, {"cn=c", {}}});
  KeyRun run;
  ASSERT_EQ(ldap_keysort_entries(ld_, &res, &run, dn_key, reverse_key, free_key), 0);
  EXPECT_EQ(walk(ld_, res), (std::vector<std::string>{"cn=c", "cn=b", "cn=a", "result"}));
  EXPECT_EQ(run.freed, 3);
  ldap_msgfree(res);
}

TEST_F(SortTest, KeySortStopsAtANullKeyLeavingTheChainAsItWas) {
  LDAPMessage* res = people({{"cn=b", {}}, {"cn=a", {}}, {"cn=c", {}}});
  KeyRun run;
  run.fail_at = 1;
  EXPECT_EQ(ldap_keysort_entries(ld_, &res, &run, dn_key, reverse_key, free_key), -1);
  EXPECT_EQ(lderrno(), LDAP_NO_MEMORY);
  EXPECT_EQ(run.freed, 1);
  EXPECT_EQ(walk(ld_, res), (std::vector<std::string>{"cn=b", "cn=a", "cn=c", "result"}));
  ldap_msgfree(res);
}

TEST_F(SortTest, SortsValuesWithTheCaseBlindComparison) {
  char* vals[] = {strdup("B"), strdup("a"), strdup("C"), nullptr};
  ASSERT_EQ(ldap_sort_values(ld_, vals, ldap_sort_strcasecmp), 0);
  EXPECT_STREQ(vals[0], "a");
  EXPECT_STREQ(vals[1], "B");
  EXPECT_STREQ(vals[2], "C");
  for (int i = 0; i < 3; ++i) free(vals[i]);

  ldap_set_lderrno(ld_, LDAP_SUCCESS, nullptr, nullptr);
  EXPECT_EQ(ldap_sort_values(nullptr, vals, ldap_sort_strcasecmp), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sort_values(ld_, vals, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(lderrno(), LDAP_SUCCESS);
  EXPECT_EQ(ldap_sort_values(ld_, nullptr, ldap_sort_strcasecmp), LDAP_PARAM_ERROR);
  EXPECT_EQ(lderrno(), LDAP_PARAM_ERROR);

  const char* a = "abc";
  const char* b = "ABD";
  EXPECT_LT(ldap_sort_strcasecmp(&a, &b), 0);
  EXPECT_EQ(ldap_sort_strcasecmp(&a, &a), 0);
  EXPECT_EQ(ldap_sort_strcasecmp(nullptr, &b), 0);
}

// A comparison that answers at random is no ordering at all; the sorts
// must still stay inside their arrays and keep every element.
TEST_F(SortTest, ARandomComparisonNeitherCrashesNorLosesEntries) {
  std::vector<std::pair<std::string, Attrs>> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"cn=p" + std::to_string(i), {{"cn", {"v"}}}});
  LDAPMessage* res = people(entries);
  srand(7);
  auto coin = [](const char*, const char*) { return rand() % 3 - 1; };
  ASSERT_EQ(ldap_sort_entries(ld_, &res, "cn", coin), 0);
  std::vector<std::string> got = walk(ld_, res);
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got.back(), "result");
  got.pop_back();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& e : entries) want.push_back(e.first);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ldap_msgfree(res);

  std::vector<std::string> storage(500, "x");
  std::vector<char*> vals;
  for (auto& s : storage) vals.push_back(s.data());
  vals.push_back(nullptr);
  auto coin_values = [](const char**, const char**) { return rand() % 3 - 1; };
  EXPECT_EQ(ldap_sort_values(ld_, vals.data(), coin_values), 0);
  EXPECT_EQ(vals[500], nullptr);
}

// Enough entries for several sort blocks and a short last one, with keys
// of one to three values, some too long to be held beside the record,
// some missing: the order matches the key comparison, nothing is lost,
// and a random comparison still stays inside the arrays.
TEST_F(SortTest, LargeChainsOfMixedKeysMatchTheKeyOrder) {
  srand(11);
  auto word = [] {
    std::string w(static_cast<size_t>(1 + rand() % 40), 'a');
    for (char& c : w) c = static_cast<char>('a' + rand() % 3);
    return w;
  };
  std::vector<std::pair<std::string, Attrs>> entries;
  std::map<std::string, std::vector<std::string>> keys;
  for (int i = 0; i < 5000; ++i) {
    std::string dn = "cn=p" + std::to_string(i);
    std::vector<std::string> sn;
    int values = rand() % 4;  // 0: no sn at all
    for (int v = 0; v < values; ++v) sn.push_back(word());
    Attrs attrs = {{"cn", {"x"}}};
    if (!sn.empty()) attrs.push_back({"sn", sn});
    entries.push_back({dn, attrs});
    keys[dn] = sn;
  }
  auto key_less = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();  // no key sorts first
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  LDAPMessage* res = people(entries);
  ASSERT_EQ(ldap_sort_entries(ld_, &res, "sn", nocase), 0);
  std::vector<std::string> got = walk(ld_, res);
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got.back(), "result");
  got.pop_back();
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_FALSE(key_less(keys[got[i]], keys[got[i - 1]])) << i << ": " << got[i - 1] << " " << got[i];
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& e : entries) want.push_back(e.first);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto coin = [](const char*, const char*) { return rand() % 3 - 1; };
  ASSERT_EQ(ldap_sort_entries(ld_, &res, "sn", coin), 0);
  EXPECT_EQ(walk(ld_, res).size(), 5001u);
  ldap_msgfree(res);
}

// The messages of a chain in link order; walking allocates nothing.
std::vector<LDAPMessage*> links(LDAPMessage* m) {
  std::vector<LDAPMessage*> out;
  for (; m != nullptr; m = m->chain) out.push_back(m);
  return out;
}

// Under allocation failure a sort either succeeds with every entry in the
// chain and the result last, or fails with -1, LDAP_NO_MEMORY and the
// chain unchanged.
TEST(SortAllocation, AFailureLeavesTheChainWhole) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  char* attrs[] = {const_cast<char*>("sn"), const_cast<char*>("givenName"), nullptr};
  for (char** list : {attrs, static_cast<char**>(nullptr)}) {
    long points = almanac_test::alloc_sweep([&](long n) {
      almanac_test::AllocFault::disable();
      LDAPMessage* res = people({{"cn=b,o=x", {{"sn", {"b"}}, {"givenName", {"1", "2"}}}},
                                 {"cn=a,o=x", {{"sn", {"a"}}}},
                                 {"cn=c,o=x", {{"givenName", {"c"}}}}});
      std::vector<LDAPMessage*> before = links(res);
      almanac_test::AllocFault::fail_at(n);
      int rc = ldap_multisort_entries(ld, &res, list, nocase);
      std::vector<LDAPMessage*> after = links(res);
      if (rc == -1) {
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_MEMORY);
        EXPECT_EQ(after, before);
      } else {
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.back(), before.back());
        std::sort(after.begin(), after.end());
        std::sort(before.begin(), before.end());
        EXPECT_EQ(after, before);
      }
      ldap_msgfree(res);
    });
    EXPECT_GT(points, 0);
  }
  ldap_unbind(ld);
  almanac_test::remove_hooks();
}

}  // namespace
