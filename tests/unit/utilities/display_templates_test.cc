// Tests of the display-template reader and its lookups: the sample file
// read back field by field, a table of broken inputs with their error
// codes, row and column placement, object-class matching, the attribute
// lists, memory failures and the error texts.

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "support/source_files.h"

namespace {

// Renders a possibly null C string for the expectation lines. Null becomes "-", and any other
// string is wrapped in brackets, so an empty string shows as "[]" and stays distinct from a
// missing one.
std::string show(const char* s) { return s == nullptr ? "-" : "[" + std::string(s) + "]"; }

// Renders a null-terminated string array as its rendered elements joined by single spaces. A null
// array gives "-", while an array whose first element is null gives the empty string.
std::string show(char** a) {
  if (a == nullptr) return "-";
  std::string out;
  for (; *a != nullptr; ++a) out += (out.empty() ? "" : " ") + show(*a);
  return out;
}

// Lower-case hex with no prefix or padding, matching expectation fields such as "1000001" and
// "10". Sixteen bytes hold the eight digits of any 32-bit value plus the NUL.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// One line per template, add default and item, through the public walkers.
std::vector<std::string> describe(ldap_disptmpl* chain) {
  std::vector<std::string> out;
  for (ldap_disptmpl* t = ldap_first_disptmpl(chain); t != nullptr;
       t = ldap_next_disptmpl(chain, t)) {
    // The template line holds the three names and the options in hex. It continues with one brace
    // group per object-class line in list order, then dt_authattrname, dt_defrdnattrname and
    // dt_defaddlocation.
    std::string line = "T " + show(t->dt_name) + " " + show(t->dt_pluralname) + " " +
                       show(t->dt_iconname) + " " + hex(t->dt_options);
    for (ldap_oclist* oc = t->dt_oclist; oc != nullptr; oc = oc->oc_next)
      line += " {" + show(oc->oc_objclasses) + "}";
    line += " " + show(t->dt_authattrname) + " " + show(t->dt_defrdnattrname) + " " +
            show(t->dt_defaddlocation);
    out.push_back(line);
    // Each add default becomes an indented "D" line with its numeric source, attribute name and
    // value. A null value shows as "-", as with the seeAlso default of the sample.
    for (ldap_adddeflist* ad = t->dt_adddeflist; ad != nullptr; ad = ad->ad_next) {
      out.push_back("  D " + std::to_string(ad->ad_source) + " " + show(ad->ad_attrname) + " " +
                    show(ad->ad_value));
    }
    // Rows come from the public row walker and columns from the column walker, so every expected
    // "R" line checks both walkers and not just the raw item links.
    for (ldap_tmplitem* row = ldap_first_tmplrow(t); row != nullptr;
         row = ldap_next_tmplrow(t, row)) {
      std::string r = "  R";
      for (ldap_tmplitem* col = ldap_first_tmplcol(t, row); col != nullptr;
           col = ldap_next_tmplcol(t, row, col)) {
        r += " <" + hex(col->ti_syntaxid) + " " + hex(col->ti_options) + " " +
             show(col->ti_attrname) + " " + show(col->ti_label) + " " + show(col->ti_args) + ">";
        // The reader must leave application data unset on every item, and the same check runs on
        // each template after its rows.
        EXPECT_EQ(col->ti_appdata, nullptr);
        // A row's first column is the row item itself. For every later column in the row,
        // ti_next_in_col must be null.
        if (col != row) {
          EXPECT_EQ(col->ti_next_in_col, nullptr);
        }
      }
      out.push_back(r);
    }
    EXPECT_EQ(t->dt_appdata, nullptr);
  }
  return out;
}

// Reads the template text from memory. The length passed bounds the parse rather than a
// terminator, so the empty input case is a zero-length buffer.
int read_buf(const std::string& text, ldap_disptmpl** out) {
  return ldap_init_templates_buf(text.data(), static_cast<long>(text.size()), out);
}

TEST(DisplayTemplates, TheSampleReadsBackAsWritten) {
  ldap_disptmpl* chain = nullptr;
  // The sample holds three templates. The expected lines fix their order, every field, every add
  // default and the full row and column layout.
  ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &chain), 0);
  std::vector<std::string> want = {
      "T [Person] [People] [person] 3 {[inetOrgPerson]} {[person] [organizationalPerson]} - [uid] "
      "[ou=people,dc=example,dc=com]",
      "  D 1 [objectClass] [inetOrgPerson]",
      "  D 2 [seeAlso] -",
      "  R <1000001 10 [cn] [Name] ->",
      "  R <1000001 2 [sn] [Surname] -> <1000001 0 [givenName] [Given name] ->",
      "  R <1000001 0 [title] [Title] ->",
      "  R <1000011 0 [mail] [E-mail] ->",
      "  R <1000001 0 [telephoneNumber] [Telephone] ->",
      "  R <1000001 5 [uid] [User ID] ->",
      "  R <1000001 0 [l] [Location] ->",
      "  R <1000002 0 [description] [Description] ->",
      "  R <8010006 0 [jpegPhoto] [Photo] ->",
      "  R <1000000d 0 - [Groups] [-dnt] [(member=%v)] [cn]>",
      "T [Group] [Groups] [group] 1 {[groupOfNames]} - [cn] [ou=groups,dc=example,dc=com]",
      "  D 1 [objectClass] [groupOfNames]",
      "  R <1000001 10 [cn] [Name] ->",
      "  R <1000002 8 [description] [Description] ->",
      "  R <1000003 2 [member] [Members] ->",
      "T [Device] [Devices] [device] 4 {[device]} - [cn] [ou=devices,dc=example,dc=com]",
      "  R <1000001 0 [cn] [Name] ->",
      "  R <1000001 0 [serialNumber] [Serial number] -> <1000001 0 [l] [Location] ->",
      "  R <1000002 0 [description] [Description] ->",
  };
  // Comparing whole vectors reports the differing lines. While building them, describe also runs
  // its own checks on appdata and column links.
  EXPECT_EQ(describe(chain), want);
  ldap_free_templates(chain);
}

// A minimal valid template up to its add defaults, then rest.
std::string with_items(const std::string& rest) {
  // Supplies every field before the add defaults: name "T", plural "Ts", icon, an options line of
  // one empty token and one object-class line ended by END. Next come an empty token, cn and
  // another empty token, which the expectations show as a null dt_authattrname, cn as
  // dt_defrdnattrname and a null dt_defaddlocation.
  return "version 1\nT\nTs\nicon\n\"\"\nperson\nEND\n\"\"\ncn\n\"\"\n" + rest;
}

TEST(DisplayTemplates, BrokenInputsGiveTheirCodeAndNoChain) {
  // Each case pairs an input with the exact error code the reader must return for it.
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"version 2\n", LDAP_TMPL_ERR_VERSION},
      {"Version 0\n", LDAP_TMPL_ERR_VERSION},
      {"version\n", LDAP_TMPL_ERR_SYNTAX},
      {"vers 1\n", LDAP_TMPL_ERR_SYNTAX},
      {"version 1 extra\n", LDAP_TMPL_ERR_SYNTAX},
      {"", LDAP_TMPL_ERR_SYNTAX},
      {"version 1\ntwo words\n", LDAP_TMPL_ERR_SYNTAX},
      {"version 1\nT\n", LDAP_TMPL_ERR_SYNTAX},                        // second name missing
      {"version 1\nT\nTs\nicon\nEND\n", LDAP_TMPL_ERR_SYNTAX},         // options line missing
      {"version 1\nT\nTs\ntwo tokens\n\"\"\n", LDAP_TMPL_ERR_SYNTAX},  // third name of two tokens
      {"version 1\nT\nTs\nicon\n\"\"\nperson\nEND\n\"\"\n",
       LDAP_TMPL_ERR_SYNTAX},  // values cut off
      {"version 1\nT\nTs\nicon\n\"\"\nperson\nEND\na b\n", LDAP_TMPL_ERR_SYNTAX},
      {with_items("constant cn\nEND\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("addersdn a b\nEND\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("other a b\nEND\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("END\nitem cis label\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("END\nitem cis,bogus L cn\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("END\nitem cis, L cn\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("END\nitem text L cn\n"), LDAP_TMPL_ERR_SYNTAX},
      {with_items("END\nrow cis L cn\n"), LDAP_TMPL_ERR_SYNTAX},
      // A good template first, a broken one after it: nothing is kept.
      {with_items("END\nitem cis L cn\nEND\nT2\nTs2\n"), LDAP_TMPL_ERR_SYNTAX},
  };
  // The counting hooks track live heap blocks, so each failed parse can be checked for releasing
  // everything it allocated.
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long before = almanac_test::AllocFault::live_blocks();
  for (const Case& c : cases) {
    // The output starts as a non-null pointer to an unrelated local. The null check afterwards
    // therefore shows that the reader itself cleared it on failure.
    ldap_disptmpl* chain = reinterpret_cast<ldap_disptmpl*>(&before);
    EXPECT_EQ(read_buf(c.text, &chain), c.want) << c.text;
    EXPECT_EQ(chain, nullptr) << c.text;
    // Returning to the starting block count means nothing from a failed parse survives, including
    // the complete first template in the last case.
    EXPECT_EQ(almanac_test::AllocFault::live_blocks(), before) << c.text;
  }
  almanac_test::remove_hooks();
}

TEST(DisplayTemplates, FilesThatCannotBeReadGiveFileError) {
  ldap_disptmpl* chain = nullptr;
  EXPECT_EQ(ldap_init_templates("/nonexistent/almanac/none.tmpl", &chain), LDAP_TMPL_ERR_FILE);
  EXPECT_EQ(chain, nullptr);
  // An empty name gives the sample directory itself. Opening it as a template file must give the
  // file error, not a syntax error.
  EXPECT_EQ(ldap_init_templates(almanac_test::config_sample("").c_str(), &chain),
            LDAP_TMPL_ERR_FILE);  // a directory
  EXPECT_EQ(chain, nullptr);
  // A null path is reported as a file error too.
  EXPECT_EQ(ldap_init_templates(nullptr, &chain), LDAP_TMPL_ERR_FILE);
}

TEST(DisplayTemplates, EdgesOfTheGrammar) {
  ldap_disptmpl* chain = nullptr;
  // Only the version line: no templates, no error.
  EXPECT_EQ(read_buf("version 1\n", &chain), 0);
  EXPECT_EQ(chain, nullptr);
  // A blank-only line ends a section like END, and the items may run to the
  // end of the input; an options line of one empty token sets nothing.
  ASSERT_EQ(read_buf("version 1\nT\nTs\nicon\n\"\"\nperson\n  \n\"\"\ncn\n\"\"\n\t\n"
                     "item addact L \"\"\nsamerow\nitem adddnact,HIDE M cn x y\nitem cis N sn",
                     &chain),
            0);
  // The first row shows three stored forms. An empty attribute token becomes a null attribute, the
  // HIDE option is stored as 8, and the tokens after the attribute, x and y, become the item's
  // argument list.
  std::vector<std::string> want = {
      "T [T] [Ts] [icon] 0 {[person]} - [cn] -",
      "  R <1000000f 0 - [L] -> <1000000f 8 [cn] [M] [x] [y]>",
      "  R <1000001 0 [sn] [N] ->",
  };
  EXPECT_EQ(describe(chain), want);
  ldap_free_templates(chain);
  // Two items after one samerow: the first joins the row, the second starts
  // a new one.
  ASSERT_EQ(
      read_buf(with_items("END\nitem cis A a\nsamerow\nitem cis B b\nitem cis C c\n"), &chain), 0);
  // A samerow line affects only the one item after it, so C begins the second row.
  want = {
      "T [T] [Ts] [icon] 0 {[person]} - [cn] -",
      "  R <1000001 0 [a] [A] -> <1000001 0 [b] [B] ->",
      "  R <1000001 0 [c] [C] ->",
  };
  EXPECT_EQ(describe(chain), want);
  ldap_free_templates(chain);
}

TEST(DisplayTemplates, LookupsByNameAndObjectClasses) {
  ldap_disptmpl* chain = nullptr;
  ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &chain), 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_STREQ(ldap_name2template("group", chain)->dt_name, "Group");
  EXPECT_EQ(ldap_name2template("nobody", chain), nullptr);
  // A null name gives no match instead of failing.
  EXPECT_EQ(ldap_name2template(nullptr, chain), nullptr);

  // Each case lists an entry's object classes and the expected template name, or null. Matching
  // ignores case, as "INETORGPERSON" and "Person" show. Every class on one of a template's
  // object-class lines must be present, and extra classes such as top do no harm.
  struct Case {
    std::vector<const char*> classes;
    const char* want;
  } cases[] = {
      {{"top", "INETORGPERSON"}, "Person"},
      {{"organizationalperson", "Person"}, "Person"},  // the second line, in any order
      {{"person"}, nullptr},                           // half of a line is not enough
      {{"groupOfNames", "top"}, "Group"},
      {{"device"}, "Device"},
      {{"top"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> oc;
    // ldap_oc2template takes a null-terminated array of char pointers, so the literals are copied
    // into one with a trailing null.
    for (const char* s : c.classes) oc.push_back(const_cast<char*>(s));
    oc.push_back(nullptr);
    ldap_disptmpl* t = ldap_oc2template(oc.data(), chain);
    EXPECT_EQ(show(t == nullptr ? nullptr : t->dt_name), show(c.want)) << c.classes[0];
  }
  char* empty[] = {nullptr};
  EXPECT_EQ(ldap_oc2template(empty, chain), nullptr);
  EXPECT_EQ(ldap_oc2template(nullptr, chain), nullptr);
  // The walkers return null on null arguments instead of faulting, and freeing a null chain is
  // accepted.
  EXPECT_EQ(ldap_next_disptmpl(chain, nullptr), nullptr);
  EXPECT_EQ(ldap_next_tmplrow(chain, nullptr), nullptr);
  EXPECT_EQ(ldap_next_tmplcol(chain, nullptr, nullptr), nullptr);
  EXPECT_EQ(ldap_first_tmplrow(nullptr), nullptr);
  ldap_free_templates(chain);
  ldap_free_templates(nullptr);
}

TEST(DisplayTemplates, AttributeListsFollowMaskAndExclusion) {
  ldap_disptmpl* chain = nullptr;
  ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &chain), 0);
  char* extra[] = {const_cast<char*>("objectClass"), nullptr};
  // Each case gives the extra names to include, the exclude flag, a syntax mask and the expected
  // list. Only the chain's first template, Person, is listed. Included names come first, and a
  // mask of 0 keeps every item that has an attribute. With exclude 1 the items whose syntax
  // matches the mask are dropped, and with exclude 0 only those items are kept.
  struct Case {
    char** include;
    int exclude;
    uint32_t mask;
    const char* want;
  } cases[] = {
      {nullptr, 0, 0,
       "[cn] [sn] [givenName] [title] [mail] [telephoneNumber] [uid] [l] [description] "
       "[jpegPhoto]"},
      {extra, 1, LDAP_SYN_TYPE_BUTTON,
       "[objectClass] [cn] [sn] [givenName] [title] [mail] [telephoneNumber] [uid] [l] "
       "[description]"},
      {nullptr, 0, LDAP_SYN_TYPE_BUTTON, "[jpegPhoto]"},
      {nullptr, 0, LDAP_SYN_TYPE_BOOLEAN, "-"},
      {extra, 0, LDAP_SYN_TYPE_BOOLEAN, "[objectClass]"},
  };
  // The Groups item has no attribute and never appears. When nothing is left, as with the boolean
  // mask and no includes, the result is null and shows as "-".
  for (const Case& c : cases) {
    char** attrs = ldap_tmplattrs(chain, c.include, c.exclude, c.mask);
    EXPECT_EQ(show(attrs), c.want) << c.mask;
    ldap_value_free(attrs);
  }
  ldap_free_templates(chain);
}

TEST(DisplayTemplates, SyntaxKeywordsAndErrorTexts) {
  // These pin the values seen in the layout expectations: 1000000f for the add-DN action, 8010006
  // for the jpegPhoto button and 1000011 for the mail address.
  EXPECT_EQ(LDAP_SYN_ADDDNACTION, 0x1000000FUL);
  EXPECT_EQ(LDAP_SYN_JPEGBUTTON, 0x08010006UL);
  EXPECT_EQ(LDAP_SYN_RFC822ADDR, 0x01000011UL);
  EXPECT_EQ(LDAP_SYN_VERIFYDNACTION, 0x10000010UL);
  EXPECT_STREQ(ldap_tmplerr2string(LDAP_TMPL_ERR_VERSION), "Bad template version");
  EXPECT_STREQ(ldap_tmplerr2string(LDAP_TMPL_ERR_MEM), "Out of memory");
  EXPECT_STREQ(ldap_tmplerr2string(LDAP_TMPL_ERR_SYNTAX), "Bad template syntax");
  EXPECT_STREQ(ldap_tmplerr2string(LDAP_TMPL_ERR_FILE), "File error reading template");
  // Codes outside the four template errors, 0 included, all map to the same fallback text.
  EXPECT_STREQ(ldap_tmplerr2string(99), "Unknown error");
  EXPECT_STREQ(ldap_tmplerr2string(0), "Unknown error");
}

// Every run under alloc_sweep in which AllocFault reports a fired failure while reading must end
// in the memory error with a null chain.
TEST(DisplayTemplatesAllocFault, EveryFailureGivesOutOfMemoryAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  std::string path = almanac_test::config_sample("people.tmpl");
  long points = almanac_test::alloc_sweep([&](long) {
    ldap_disptmpl* chain = nullptr;
    int rc = ldap_init_templates(path.c_str(), &chain);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(rc, LDAP_TMPL_ERR_MEM);
      EXPECT_EQ(chain, nullptr);
      return;
    }
    EXPECT_EQ(rc, 0);
    char** attrs = ldap_tmplattrs(chain, nullptr, 0, 0);
    // Reading can succeed and the later attribute listing still hit the injected failure. A
    // non-null list is therefore required only when no failure fired.
    if (!almanac_test::AllocFault::fired()) {
      EXPECT_NE(attrs, nullptr);
    }
    ldap_value_free(attrs);
    ldap_free_templates(chain);
  });
  almanac_test::remove_hooks();
  // The returned count must exceed 100, so the sweep cannot pass after only a few runs.
  EXPECT_GT(points, 100);
}

}  // namespace
