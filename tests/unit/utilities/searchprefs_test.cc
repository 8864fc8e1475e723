// Tests of the search-preferences reader: the sample read back field by
// field, both file versions, the match-bit strings, a table of broken
// inputs with their error codes, and memory failures.

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "support/source_files.h"

namespace {

// Formats a bitmap in lowercase hex with no prefix, so a value of 0x1f appears as "1f" in the
// expected rows; 16 bytes hold the at most 8 digits of a 32-bit value and the terminator.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// One line per object, attribute row and match row.
std::vector<std::string> describe(ldap_searchobj* chain) {
  // Builds one text row per object, then its attribute rows, then its match rows; every string
  // field is appended directly, so each must be non-null, and absent texts appear as empty
  // brackets.
  std::vector<std::string> out;
  // The walk goes through ldap_first_searchobj and ldap_next_searchobj, which takes both the chain
  // and the current object, rather than following a link field.
  for (ldap_searchobj* so = ldap_first_searchobj(chain); so != nullptr;
       so = ldap_next_searchobj(chain, so)) {
    out.push_back("O [" + std::string(so->so_objtypeprompt) + "] " + hex(so->so_options) + " [" +
                  so->so_prompt + "] " + std::to_string(so->so_defaultscope) + " [" +
                  so->so_filterprefix + "] [" + so->so_filtertag + "] [" +
                  so->so_defaultselectattr + "] [" + so->so_defaultselecttext + "]");
    for (ldap_searchattr* sa = so->so_salist; sa != nullptr; sa = sa->sa_next) {
      out.push_back("  A [" + std::string(sa->sa_attrlabel) + "] [" + sa->sa_attr + "] " +
                    hex(sa->sa_matchtypebitmap) + " [" + sa->sa_selectattr + "] [" +
                    sa->sa_selecttext + "]");
    }
    for (ldap_searchmatch* sm = so->so_smlist; sm != nullptr; sm = sm->sm_next) {
      out.push_back("  M [" + std::string(sm->sm_matchprompt) + "] [" + sm->sm_filter + "]");
    }
  }
  return out;
}

// Passes the string's bytes and its size, cast to long, to the buffer reader.
int read_buf(const std::string& text, ldap_searchobj** out) {
  return ldap_init_searchprefs_buf(text.data(), static_cast<long>(text.size()), out);
}

TEST(SearchPrefs, TheSampleReadsBackAsWritten) {
  ldap_searchobj* chain = nullptr;
  ASSERT_EQ(ldap_init_searchprefs(almanac_test::config_sample("people.srchpref").c_str(), &chain),
            0);
  // The columns after the prompts are the options in hex and the scope number; in this sample,
  // subtree reads as 2, onelevel as 1 and base as 0.
  std::vector<std::string> want = {
      "O [People] 0 [Search for people whose] 2 [(&(objectClass=person)] [people] [cn] [Name]",
      "  A [Name] [cn] 1f [] []",
      "  A [E-mail address] [mail] d [] []",
      "  A [Telephone] [telephoneNumber] 15 [] []",
      "  A [User ID] [uid] 1 [] []",
      "  M [is] [(%a=%v)]",
      "  M [is not] [(!(%a=%v))]",
      "  M [starts with] [(%a=%v*)]",
      "  M [sounds like] [(%a~=%v)]",
      "  M [ends with] [(%a=*%v)]",
      "O [Groups] 0 [Search for groups whose] 1 [(&(objectClass=groupOfNames)] [groups] [cn] "
      "[Name]",
      "  A [Name] [cn] 7 [] []",
      "  A [Description] [description] 6 [] []",
      "  M [is] [(%a=%v)]",
      "  M [contains] [(%a=*%v*)]",
      "  M [starts with] [(%a=%v*)]",
      "O [Everything] 1 [Search everything whose] 0 [(&(objectClass=*)] [people] [cn] [Name]",
      "  A [Name] [cn] 1 [] []",
      "  M [is] [(%a=%v)]",
  };
  EXPECT_EQ(describe(chain), want);
  ldap_free_searchprefs(chain);
  ldap_free_searchprefs(nullptr);
  EXPECT_EQ(ldap_next_searchobj(nullptr, nullptr), nullptr);
}

// An object of a version-0 file (no options line) up to its attribute rows.
const std::string kHead0 = "version 0\nO\np\nf\nt\na\ns\nsubtree\n";

// Match bits are read as binary digits, rightmost digit as bit 0: "0101" gives 5, "10" gives 2,
// and the 33-digit row gives 1 because its top digit falls outside 32 bits; a token after the
// fifth is ignored.
TEST(SearchPrefs, VersionsAndMatchBits) {
  ldap_searchobj* chain = nullptr;
  ASSERT_EQ(read_buf(kHead0 + "L a 0101 x y\nL a 1 x y\nL a 10 x y extra\n"
                              "L a 100000000000000000000000000000001 x y\nEND\nis f",
                     &chain),
            0);
  std::vector<std::string> want = {
      "O [O] 0 [p] 2 [f] [t] [a] [s]", "  A [L] [a] 5 [x] [y]", "  A [L] [a] 1 [x] [y]",
      "  A [L] [a] 2 [x] [y]",         "  A [L] [a] 1 [x] [y]", "  M [is] [f]",
  };
  EXPECT_EQ(describe(chain), want);
  ldap_free_searchprefs(chain);
  // A version-1 file has an options line: INTERNAL sets bit 1, the unknown word "other" is
  // ignored, "Base" gives scope 0, and both sections may be empty.
  EXPECT_EQ(read_buf("version 1\nO\nINTERNAL other\np\nf\nt\na\ns\nBase\nEND\nEND\n", &chain), 0);
  EXPECT_EQ(describe(chain), std::vector<std::string>{"O [O] 1 [p] 0 [f] [t] [a] [s]"});
  ldap_free_searchprefs(chain);
  // A file with only a version line succeeds with a null chain.
  EXPECT_EQ(read_buf("version 1\n", &chain), 0);
  EXPECT_EQ(chain, nullptr);
}

// substr(0, size - 8) removes the 8 bytes of "subtree\n" from kHead0, so the scope line can be
// replaced with a bad one.
TEST(SearchPrefs, BrokenInputsGiveTheirCodeAndNoChain) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"version 2\n", LDAP_SEARCHPREF_ERR_VERSION},
      {"version -1\n", LDAP_SEARCHPREF_ERR_VERSION},
      {"version\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {"edition 1\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {"", LDAP_SEARCHPREF_ERR_SYNTAX},
      {"version 0\nO P\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {"version 1\nO\nEND\n", LDAP_SEARCHPREF_ERR_SYNTAX},         // options line missing
      {"version 1\nO\n\"\"\np\nf\n", LDAP_SEARCHPREF_ERR_SYNTAX},  // texts cut off
      {"version 0\nO\np\nf\nt\na b\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {kHead0.substr(0, kHead0.size() - 8) + "children\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {kHead0.substr(0, kHead0.size() - 8) + "sub tree\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {kHead0 + "L a 1 x\n", LDAP_SEARCHPREF_ERR_SYNTAX},  // four tokens
      {kHead0 + "END\nis\n", LDAP_SEARCHPREF_ERR_SYNTAX},
      {kHead0 + "END\nEND\nO2\np\n",
       LDAP_SEARCHPREF_ERR_SYNTAX},  // a good object, then a broken one
  };
  // Counting hooks let the loop check that each failed read frees every block it allocated.
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long before = almanac_test::AllocFault::live_blocks();
  for (const Case& c : cases) {
    // The chain starts as a non-null junk address, so the null check proves the reader clears it
    // on failure, even when a good object came before the broken one.
    ldap_searchobj* chain = reinterpret_cast<ldap_searchobj*>(&before);
    EXPECT_EQ(read_buf(c.text, &chain), c.want) << c.text;
    EXPECT_EQ(chain, nullptr) << c.text;
    EXPECT_EQ(almanac_test::AllocFault::live_blocks(), before) << c.text;
  }
  almanac_test::remove_hooks();
  ldap_searchobj* chain = nullptr;
  // A missing path and an empty sample name both give the file error rather than a syntax error.
  EXPECT_EQ(ldap_init_searchprefs("/nonexistent/almanac/none.srchpref", &chain),
            LDAP_SEARCHPREF_ERR_FILE);
  EXPECT_EQ(ldap_init_searchprefs(almanac_test::config_sample("").c_str(), &chain),
            LDAP_SEARCHPREF_ERR_FILE);
  EXPECT_EQ(chain, nullptr);
}

// The sweep runs the read repeatedly; a run whose injected allocation failure fired must give
// LDAP_SEARCHPREF_ERR_MEM and a null chain, and any other run must succeed.
TEST(SearchPrefsAllocFault, EveryFailureGivesOutOfMemoryAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  std::string path = almanac_test::config_sample("people.srchpref");
  long points = almanac_test::alloc_sweep([&](long) {
    ldap_searchobj* chain = nullptr;
    int rc = ldap_init_searchprefs(path.c_str(), &chain);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(rc, LDAP_SEARCHPREF_ERR_MEM);
      EXPECT_EQ(chain, nullptr);
    } else {
      EXPECT_EQ(rc, 0);
    }
    // Freeing runs in both branches, since a null chain is accepted, as the earlier free of
    // nullptr shows.
    ldap_free_searchprefs(chain);
  });
  almanac_test::remove_hooks();
  // Reading the sample must pass more than 50 allocation points, so the sweep covers the whole
  // reader.
  EXPECT_GT(points, 50);
}

}  // namespace
