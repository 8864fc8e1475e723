// Splitting user-friendly names: parts without attribute types, which the
// DN splitter refuses, quotes that protect commas, blanks, bad names.

#include "utilities/ufn_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"

namespace {

using almanac::split_ufn;
using almanac::UfnSplit;
using V = std::vector<std::string>;

// Checks the result code, collects whatever parts came back and frees them, including a null array
// after failure.
V split(const char* name, UfnSplit want = UfnSplit::kOk) {
  char** parts = nullptr;
  EXPECT_EQ(split_ufn(name, &parts), want) << (name != nullptr ? name : "(null)");
  V out;
  for (int i = 0; parts != nullptr && parts[i] != nullptr; ++i) out.emplace_back(parts[i]);
  ldap_value_free(parts);
  return out;
}

// Quotes stay in a part, a backslash-escaped comma does not split, outer blanks are trimmed, and a
// part may carry an attribute type.
TEST(UfnName, SplitsPartsWithoutTypes) {
  // The DN splitter refuses these names; it stays as it is.
  EXPECT_EQ(ldap_explode_dn("ann lee, Org, US", 0), nullptr);
  EXPECT_EQ(split("ann lee, Org, US"), (V{"ann lee", "Org", "US"}));
  EXPECT_EQ(split("alice, people"), (V{"alice", "people"}));
  EXPECT_EQ(split("  Ada Lovelace  "), (V{"Ada Lovelace"}));
  EXPECT_EQ(split("\"Lee, Ann\", Org"), (V{"\"Lee, Ann\"", "Org"}));
  EXPECT_EQ(split("a\\, b, c"), (V{"a\\, b", "c"}));
  EXPECT_EQ(split("cn=x, o=y"), (V{"cn=x", "o=y"}));
  // Bytes above 0x7F are kept, so the trailing two-byte non-breaking space is not trimmed as a
  // blank.
  EXPECT_EQ(split("J\xc3\xbcrgen\xc2\xa0, x"), (V{"J\xc3\xbcrgen\xc2\xa0", "x"}));
}

// An empty or blank name, an empty part before or after a comma, an unclosed quote and a null name
// all give kBadName.
TEST(UfnName, RefusesEmptyPartsAndOpenQuotes) {
  for (const char* bad : std::vector<const char*>{"", "   ", "a,,b", "a, ", ",a", "\"a, b", nullptr})
    split(bad, UfnSplit::kBadName);
}

// Unquoting happens in place and only when the part starts with a quote: "\"a\" b" keeps "a", a
// lone opening quote keeps the rest, and "plain \"x\"" is left as it was.
TEST(UfnName, UnquotesAPartFromItsFirstToItsLastQuote) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\"Lee, Ann\"", "Lee, Ann"},
               {"\"a\" b", "a"},
               {"\"a", "a"},
               {"plain \"x\"", "plain \"x\""},
               {"\"\"", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    almanac::unquote_ufn_part(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

// Splitting a three-part name passes exactly four allocation points; kOk must come with parts and
// kNoMemory without them.
TEST(UfnNameAllocation, EveryFailureIsReported) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  long points = almanac_test::alloc_sweep([](long) {
    char** parts = nullptr;
    UfnSplit r = split_ufn("ann lee, Org, US", &parts);
    EXPECT_TRUE(r == UfnSplit::kOk || r == UfnSplit::kNoMemory);
    EXPECT_EQ(r == UfnSplit::kOk, parts != nullptr);
    ldap_value_free(parts);
  });
  EXPECT_EQ(points, 4);
  almanac_test::remove_hooks();
}

}  // namespace
