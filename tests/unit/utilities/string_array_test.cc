// The ldap_charray_* functions and ldap_str2charray.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "ldap.h"
#include "support/alloc_fault.h"

namespace {

using almanac_test::AllocFault;

// Copies a null-terminated array into strings; a null array gives an empty vector.
std::vector<std::string> contents(char** a) {
  std::vector<std::string> out;
  for (int i = 0; a != nullptr && a[i] != nullptr; ++i) out.emplace_back(a[i]);
  return out;
}

// The static initializer installs the counting hooks once per process; later calls do nothing, and
// the result of the install is not checked.
void use_counting_hooks() {
  static bool installed = [] {
    almanac_test::HookTable t = AllocFault::hooks();
    struct ldap_memalloc_fns fns = {t.malloc_fn, t.calloc_fn, t.realloc_fn, t.free_fn};
    return ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &fns) == 0;
  }();
  (void)installed;
}

// Add stores the given pointer, not a copy, and keeps the array null-terminated; the array then
// owns the strings, so ldap_charray_free releases the duplicates.
TEST(StringArray, AddAppendsThePointersThemselves) {
  char** a = nullptr;
  char* s[] = {almanac::duplicate_string("one"), almanac::duplicate_string("two"),
               almanac::duplicate_string("three")};
  ASSERT_EQ(ldap_charray_add(&a, s[0]), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0], s[0]);
  EXPECT_EQ(a[1], nullptr);
  ASSERT_EQ(ldap_charray_add(&a, s[1]), 0);
  ASSERT_EQ(ldap_charray_add(&a, s[2]), 0);
  EXPECT_EQ(contents(a), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(a[2], s[2]);
  ldap_charray_free(a);
  ldap_charray_free(nullptr);
}

// Merge moves b's pointers into a without copying them, which is why b's array block alone is
// freed with ldap_memfree; ldap_charray_free on b would free the strings a now holds.
TEST(StringArray, MergeMovesTheSecondArraysStrings) {
  char** a = nullptr;
  ASSERT_EQ(ldap_charray_add(&a, almanac::duplicate_string("a")), 0);
  // The temporary vector lives until the end of the full expression, long enough for dup to copy
  // from it.
  char** b = ldap_charray_dup(std::vector<char*>{const_cast<char*>("b"), const_cast<char*>("c"), nullptr}.data());
  ASSERT_NE(b, nullptr);
  char* moved = b[0];
  ASSERT_EQ(ldap_charray_merge(&a, b), 0);
  EXPECT_EQ(contents(a), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a[1], moved);
  ldap_memfree(b);  // the emptied array alone; its strings now belong to a

  // Merging a null or an empty array must leave a's block where it was and its contents unchanged.
  char** before = a;
  char* empty[] = {nullptr};
  EXPECT_EQ(ldap_charray_merge(&a, nullptr), 0);
  EXPECT_EQ(ldap_charray_merge(&a, empty), 0);
  EXPECT_EQ(a, before);
  EXPECT_EQ(contents(a).size(), 3u);
  ldap_charray_free(a);
}

// Dup allocates new copies of every string; an empty input gives a new array holding only the
// terminator, and a null input gives null.
TEST(StringArray, DupCopiesEveryString) {
  char* src[] = {const_cast<char*>("x"), const_cast<char*>("yz"), nullptr};
  char** copy = ldap_charray_dup(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(contents(copy), (std::vector<std::string>{"x", "yz"}));
  EXPECT_NE(copy[0], src[0]);
  ldap_charray_free(copy);

  char* none[] = {nullptr};
  char** empty = ldap_charray_dup(none);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, none);
  EXPECT_EQ(empty[0], nullptr);
  ldap_charray_free(empty);
  EXPECT_EQ(ldap_charray_dup(nullptr), nullptr);
}

// Position returns the first index that matches without regard to case, so "cn" finds "CN" at 1
// before "cn" at 2; a prefix such as "c" never matches, and inlist is 1 exactly when position is
// not -1.
TEST(StringArray, SearchIgnoresAsciiCase) {
  char* a[] = {const_cast<char*>("objectClass"), const_cast<char*>("CN"), const_cast<char*>("cn"), nullptr};
  struct {
    const char* s;
    int position;
  } cases[] = {{"objectclass", 0}, {"cn", 1}, {"Cn", 1}, {"sn", -1}, {"", -1}, {"c", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ldap_charray_position(a, const_cast<char*>(c.s)), c.position) << c.s;
    EXPECT_EQ(ldap_charray_inlist(a, const_cast<char*>(c.s)), c.position >= 0 ? 1 : 0) << c.s;
  }
  EXPECT_EQ(ldap_charray_inlist(nullptr, const_cast<char*>("cn")), 0);
  EXPECT_EQ(ldap_charray_position(nullptr, const_cast<char*>("cn")), -1);
}

// Any character of the separator string splits, runs of separators give no empty tokens, and text
// of only separators, or empty text, gives a non-null empty array.
TEST(StringArray, Str2CharrayCutsTheTextInPlace) {
  struct {
    const char* text;
    const char* separators;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
      {",,lead and trail,,", ",", {"lead and trail"}},
      {"one", ",", {"one"}},
      {"", ",", {}},
      {";;;", ";", {}},
  };
  for (const auto& c : cases) {
    // The splitter writes into the text, so it gets a writable copy rather than the literal.
    std::string text = c.text;
    char** a = ldap_str2charray(text.data(), const_cast<char*>(c.separators));
    ASSERT_NE(a, nullptr) << c.text;
    EXPECT_EQ(contents(a), c.tokens) << c.text;
    ldap_charray_free(a);
  }
  std::string text = "x y";
  char** a = ldap_str2charray(text.data(), const_cast<char*>(" "));
  EXPECT_EQ(text[1], '\0') << "the separator after a token is overwritten";
  ldap_charray_free(a);
  EXPECT_EQ(ldap_str2charray(nullptr, const_cast<char*>(",")), nullptr);
}

// During the sweep a null result counts as an allocation failure; any non-null result must hold
// all three entries.
TEST(StringArray, AllocationFailureLeavesEverythingAsItWas) {
  use_counting_hooks();
  char* src[] = {const_cast<char*>("a"), const_cast<char*>("b"), const_cast<char*>("c"), nullptr};
  almanac_test::alloc_sweep([&](long) {
    char** copy = ldap_charray_dup(src);
    if (copy != nullptr) {
      EXPECT_EQ(contents(copy).size(), 3u);
    }
    ldap_charray_free(copy);
    std::string text = "p,q,r";
    char** split = ldap_str2charray(text.data(), const_cast<char*>(","));
    if (split != nullptr) {
      EXPECT_EQ(contents(split).size(), 3u);
    }
    ldap_charray_free(split);
  });

  char** a = ldap_charray_dup(src);
  ASSERT_NE(a, nullptr);
  char** merged_in = ldap_charray_dup(src);
  // fail_at(1) arms an allocation failure, so add and then merge must return -1 and leave a with
  // its original three strings.
  AllocFault::fail_at(1);
  char* extra = const_cast<char*>("d");
  EXPECT_EQ(ldap_charray_add(&a, extra), -1);
  AllocFault::fail_at(1);
  EXPECT_EQ(ldap_charray_merge(&a, merged_in), -1);
  AllocFault::disable();
  EXPECT_EQ(contents(a), (std::vector<std::string>{"a", "b", "c"}));
  ldap_charray_free(a);
  // After the failed merge merged_in still belongs to the caller and is freed whole.
  ldap_charray_free(merged_in);
}

}  // namespace
