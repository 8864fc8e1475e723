// Tests of the filter configuration: the sample read back list by list,
// broken configurations, choosing a list by tag and value, the filters
// handed out with words, prefix and suffix, refusal of filters too long
// for the buffer, and memory failures while reading and handing out.

#include "utilities/filter_config.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "support/source_files.h"

namespace {

// Reads a filter configuration from memory with its explicit length. A null result is the only
// sign of failure.
LDAPFiltDesc* read_buf(const std::string& text) {
  return ldap_init_getfilter_buf(text.data(), static_cast<long>(text.size()));
}

// One line per list and per item of a description.
std::vector<std::string> describe(const LDAPFiltDesc* d) {
  std::vector<std::string> out;
  // Walks the almanac::FilterList links directly, and a null tag prints as "-". A list line shows
  // tag, value pattern and delimiters, and an item line shows template, description, scope and
  // exact flag.
  for (almanac::FilterList* l = d->lists; l != nullptr; l = l->next) {
    out.push_back(std::string(l->tag ? l->tag : "-") + " [" + l->value_pattern + "] [" +
                  l->delimiters + "]");
    for (almanac::FilterItem* i = l->items; i != nullptr; i = i->next) {
      out.push_back("  " + std::string(i->filter_template) + " [" + i->description + "] " +
                    std::to_string(i->scope) + " " + std::to_string(i->exact));
    }
  }
  return out;
}

// The filters handed out for a tag pattern and a value, as "scope filter".
std::vector<std::string> filters(LDAPFiltDesc* d, const char* tag, const char* value) {
  // Hands out filters from ldap_getfirstfilter until ldap_getnextfilter returns null. The position
  // lives in the description, so one walk per description runs at a time.
  std::vector<std::string> out;
  for (LDAPFiltInfo* fi = ldap_getfirstfilter(d, tag, value); fi != nullptr;
       fi = ldap_getnextfilter(d)) {
    out.push_back(std::to_string(fi->lfi_scope) + " " + fi->lfi_filter);
  }
  return out;
}

TEST(FilterConfig, TheSampleReadsBackAsWritten) {
  LDAPFiltDesc* d = ldap_init_getfilter(almanac_test::config_sample("people.filter").c_str());
  ASSERT_NE(d, nullptr);
  // Four lists are tagged people, each with a different value pattern, and one is tagged groups.
  // Every list splits words on a single space.
  std::vector<std::string> want = {
      "people [@] [ ]",
      "  (mail=%v) [e-mail address is] 2 1",
      "  (mail=%v*) [e-mail address starts with] 2 0",
      "people [^[-+0-9 ()]*[0-9][-+0-9 ()]*$] [ ]",
      "  (telephoneNumber=%v) [phone number is] 2 1",
      "  (telephoneNumber=*%v) [phone number ends in] 2 0",
      "people [^[^ ]*$] [ ]",
      "  (uid=%v) [user ID is] 2 1",
      "  (|(cn=%v)(sn=%v)(givenName=%v)) [name is] 2 1",
      "  (|(cn=%v*)(sn=%v*)(givenName=%v*)) [name starts with] 2 0",
      "  (|(cn=*%v*)(sn=*%v*)) [name contains] 2 0",
      "  (|(cn~=%v)(sn~=%v)) [name sounds like] 2 0",
      "people [.* ] [ ]",
      "  (cn=%v) [full name is] 2 1",
      "  (&(givenName=%v1)(sn=%v$)) [first and last name are] 2 1",
      "  (cn=%v1* %v2-*) [name starts with] 2 0",
      "groups [.*] [ ]",
      "  (&(objectClass=groupOfNames)(cn=%v)) [group name is] 1 1",
      "  (&(objectClass=groupOfNames)(cn=%v*)) [group name starts with] 1 0",
  };
  EXPECT_EQ(describe(d), want);
  ldap_getfilter_free(d);
}

TEST(FilterConfig, TheSampleChoosesAListByWhatWasTyped) {
  LDAPFiltDesc* d = ldap_init_getfilter(almanac_test::config_sample("people.filter").c_str());
  ASSERT_NE(d, nullptr);
  using Filters = std::vector<std::string>;
  // An "@" selects the first people list. Only its two filters come out, even though later
  // patterns such as ".*" would also match, so only the first matching list is used.
  EXPECT_EQ(filters(d, "people", "ada@example.com"),
            (Filters{"2 (mail=ada@example.com)", "2 (mail=ada@example.com*)"}));
  // The phone pattern matches. Parentheses typed in the value come out escaped as \28 and \29,
  // while "+" and spaces are kept.
  EXPECT_EQ(filters(d, "people", "+44 (20) 7946"),
            (Filters{"2 (telephoneNumber=+44 \\2820\\29 7946)",
                     "2 (telephoneNumber=*+44 \\2820\\29 7946)"}));
  // "ada" has no "@" and no digit, so the one-word list is chosen and all five of its filters are
  // handed out.
  EXPECT_EQ(filters(d, "people", "ada"),
            (Filters{"2 (uid=ada)", "2 (|(cn=ada)(sn=ada)(givenName=ada))",
                     "2 (|(cn=ada*)(sn=ada*)(givenName=ada*))", "2 (|(cn=*ada*)(sn=*ada*))",
                     "2 (|(cn~=ada)(sn~=ada))"}));
  // The three words reach the ".* " list, where %v1 is "Ada", %v$ is "Lovelace" and %v2- is "King
  // Lovelace".
  EXPECT_EQ(filters(d, "people", "Ada King Lovelace"),
            (Filters{"2 (cn=Ada King Lovelace)", "2 (&(givenName=Ada)(sn=Lovelace))",
                     "2 (cn=Ada* King Lovelace*)"}));
  // The tag argument is a regular expression matched against list tags, so "^gr" selects the
  // groups list.
  EXPECT_EQ(filters(d, "^gr", "eng"), (Filters{"1 (&(objectClass=groupOfNames)(cn=eng))",
                                               "1 (&(objectClass=groupOfNames)(cn=eng*))"}));
  EXPECT_EQ(filters(d, "nobody", "ada"), Filters{});
  EXPECT_EQ(filters(d, "[bad", "ada"),
            Filters{});  // a tag pattern that does not compile fits nothing
  // Prefix and suffix wrap every filter handed out.
  ASSERT_EQ(ldap_set_filter_additions(d, "(&(objectClass=person)", ")"), LDAP_SUCCESS);
  EXPECT_EQ(filters(d, "people", "a@b"), (Filters{"2 (&(objectClass=person)(mail=a@b))",
                                                  "2 (&(objectClass=person)(mail=a@b*))"}));
  // Null prefix and suffix remove the additions again.
  ASSERT_EQ(ldap_setfilteraffixes(d, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(filters(d, "people", "a@b"), (Filters{"2 (mail=a@b)", "2 (mail=a@b*)"}));
  EXPECT_EQ(ldap_set_filter_additions(nullptr, "x", "y"), LDAP_PARAM_ERROR);
  // A null description, tag or value gives null instead of a filter.
  EXPECT_EQ(ldap_getfirstfilter(nullptr, "people", "a"), nullptr);
  EXPECT_EQ(ldap_getfirstfilter(d, nullptr, "a"), nullptr);
  EXPECT_EQ(ldap_getfirstfilter(d, "people", nullptr), nullptr);
  EXPECT_EQ(ldap_getnextfilter(nullptr), nullptr);
  ldap_getfilter_free(d);
  ldap_getfilter_free(nullptr);
}

TEST(FilterConfig, AFilterTooLongForTheBufferEndsTheListUncut) {
  LDAPFiltDesc* d =
      read_buf("t\n\".*\" \" \" \"(cn=%v)\" \"short\"\n\"(cn=%v)(sn=%v)\" \"twice\"\n");
  ASSERT_NE(d, nullptr);
  // 1018 characters fill "(cn=%v)" to exactly 1023; twice they do not fit.
  std::string value(1018, 'v');
  LDAPFiltInfo* fi = ldap_getfirstfilter(d, "t", value.c_str());
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(std::string(fi->lfi_filter), "(cn=" + value + ")");
  // The second template holds the value twice, over 2000 characters, so it is not handed out and
  // the walk ends. A repeated call keeps returning null.
  EXPECT_EQ(ldap_getnextfilter(d), nullptr);
  EXPECT_EQ(ldap_getnextfilter(d), nullptr);
  value += 'v';
  // With 1019 characters the first filter would need 1025 bytes, so nothing at all is handed out.
  EXPECT_EQ(ldap_getfirstfilter(d, "t", value.c_str()), nullptr);
  ldap_getfilter_free(d);
}

TEST(FilterConfig, BrokenConfigurationsReadAsNothing) {
  // Each case gives the text, whether a description comes back and how many lists it has. A
  // six-token line, an unknown scope word even after good items, or an unbalanced value pattern
  // discards everything. A two-token line ahead of the first tag adds no list, END stops reading,
  // and empty text gives a description with no lists.
  struct Case {
    std::string text;
    bool reads;
    size_t lists;
  } cases[] = {
      {"t\n\".*\" \" \" \"(cn=%v)\" \"d\" subtree extra\n", false, 0},  // six tokens
      {"t\n\".*\" \" \" \"(cn=%v)\" \"d\" children\n", false, 0},
      {"t\n\".*\" \" \" \"(cn=%v)\" \"d\"\n\"(sn=%v)\" \"d\" BASE\n\"(sn=%v)\" \"d\" nowhere\n",
       false, 0},
      {"t\n\"a\\)\" \" \" \"(cn=%v)\" \"d\"\n", false, 0},
      {"\"(cn=%v)\" \"before any list\"\nt\n\".*\" \" \" \"(cn=%v)\" \"d\"\n", true, 1},
      {"t\n\".*\" \" \" \"(cn=%v)\" \"d\"\nEND\nthis line is never read at all\n", true, 1},
      {"t\n\".*\" \" \" \"(cn=%v)\" \"d\"\n   \n\".*\" \" \" \"(cn=%v)\" \"d\"\n", true, 1},
      {"", true, 0},
  };
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long before = almanac_test::AllocFault::live_blocks();
  // Parse errors go to stderr. Capturing them keeps them out of the log, and the captured text is
  // thrown away.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    LDAPFiltDesc* d = read_buf(c.text);
    EXPECT_EQ(d != nullptr, c.reads) << c.text;
    if (d != nullptr) {
      size_t n = 0;
      for (almanac::FilterList* l = d->lists; l != nullptr; l = l->next) ++n;
      EXPECT_EQ(n, c.lists) << c.text;
    }
    ldap_getfilter_free(d);
    // After each free the live block count must be back where it started, for failed reads and
    // successful ones alike.
    EXPECT_EQ(almanac_test::AllocFault::live_blocks(), before) << c.text;
  }
  testing::internal::GetCapturedStderr();
  almanac_test::remove_hooks();
  // A null buffer, a negative length, a missing file and a directory all read as nothing.
  EXPECT_EQ(ldap_init_getfilter_buf(nullptr, 4), nullptr);
  EXPECT_EQ(ldap_init_getfilter_buf("t", -1), nullptr);
  EXPECT_EQ(ldap_init_getfilter("/nonexistent/almanac/none.filter"), nullptr);
  EXPECT_EQ(ldap_init_getfilter(almanac_test::config_sample("").c_str()), nullptr);
}

TEST(FilterConfig, ABadValuePatternIsReported) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_buf("t\n\"[a-z\" \" \" \"(cn=%v)\" \"d\"\n"), nullptr);
  // The compile failure is reported as one line that names the pattern in quotes, followed by the
  // expression library's message after a dash.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "bad regular expression \"[a-z\" - Missing ]\n");
}

TEST(FilterConfigAllocFault, ReadingAndHandingOutFailCleanly) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  std::string path = almanac_test::config_sample("people.filter");
  long points = almanac_test::alloc_sweep([&](long) {
    LDAPFiltDesc* d = ldap_init_getfilter(path.c_str());
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(d, nullptr);
      return;
    }
    ASSERT_NE(d, nullptr);
    // Setting additions allocates, so an error here is accepted only when an injected failure
    // fired.
    if (ldap_set_filter_additions(d, "(&(objectClass=person)", ")") != LDAP_SUCCESS) {
      EXPECT_TRUE(almanac_test::AllocFault::fired());
    }
    size_t handed_out = 0;
    for (LDAPFiltInfo* fi = ldap_getfirstfilter(d, "people", "Ada King Lovelace"); fi != nullptr;
         fi = ldap_getnextfilter(d)) {
      ++handed_out;
    }
    // A failure while handing out may end the walk early, so the count is checked only when
    // nothing fired. The three filters are those of the ".* " list for a three-word value.
    if (!almanac_test::AllocFault::fired()) {
      EXPECT_EQ(handed_out, 3u);
    }
    ldap_getfilter_free(d);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(points, 50);
}

}  // namespace
