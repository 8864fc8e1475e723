// User-friendly-name search without a server: the time-out procedure's
// count-down, the handle's prefix and filter configuration, and the
// errors found before any search is sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ldap.h"
#include "support/source_files.h"

namespace {

TEST(UfnTimeout, CountsDownATenthOfASecondPerCall) {
  struct Case {
    int32_t seconds, microseconds;
    int calls_until_done;
  };
  const Case cases[] = {{1, 0, 10}, {0, 250000, 3}, {0, 100000, 1}, {0, 0, 1}, {3, 0, 30},
                        // Seconds beyond what the microseconds can hold.
                        {1000000, 0, 21475}};
  for (const Case& c : cases) {
    int32_t tv[2] = {c.seconds, c.microseconds};
    int calls = 1;
    while (ldap_ufn_timeout(tv) == 0 && calls < 100000) ++calls;
    EXPECT_EQ(calls, c.calls_until_done) << c.seconds << "s " << c.microseconds << "us";
  }
}

TEST(UfnSearchCall, ErrorsBeforeAnySearch) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  LDAPMessage* res = nullptr;
  char name[] = "ann lee, Org, US";
  EXPECT_EQ(ldap_ufn_search_s(nullptr, name, nullptr, 0, &res), LDAP_PARAM_ERROR);
  // No filter configuration.
  EXPECT_EQ(ldap_ufn_search_c(ld, name, nullptr, 0, &res, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  std::string path = almanac_test::config_sample("people.filter");
  ASSERT_NE(ldap_ufn_setfilter(ld, path.data()), nullptr);
  EXPECT_EQ(ldap_ufn_search_s(ld, name, nullptr, 0, nullptr), LDAP_PARAM_ERROR);
  // Names that do not split, before any connection is made.
  for (const char* bad : {"", " , Org", "ann lee,,US", "\"ann, lee"}) {
    res = reinterpret_cast<LDAPMessage*>(1);
    EXPECT_EQ(ldap_ufn_search_s(ld, const_cast<char*>(bad), nullptr, 0, &res), LDAP_LOCAL_ERROR)
        << bad;
    EXPECT_EQ(res, nullptr);
  }
  // A prefix is copied, replaced and removed; a filter file that does not
  // read leaves none.
  char prefix[] = "o=Org,c=US";
  char* kept = ldap_ufn_setprefix(ld, prefix);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, prefix);
  EXPECT_STREQ(kept, prefix);
  EXPECT_EQ(ldap_ufn_setprefix(ld, nullptr), nullptr);
  EXPECT_EQ(ldap_ufn_setfilter(ld, const_cast<char*>("/nonexistent/ufn.filter")), nullptr);
  EXPECT_EQ(ldap_ufn_search_s(ld, name, nullptr, 0, &res), LDAP_PARAM_ERROR);
  ASSERT_NE(ldap_ufn_setfilter(ld, path.data()), nullptr);
  ldap_unbind(ld);  // frees the configuration and the prefix
}

}  // namespace
