// Entries laid out by display templates: the sample person and group of
// the demo through the sample templates (examples/config/people.tmpl), and
// a small template of our own for the syntaxes the samples do not use,
// each against its exact expected output; search actions in HTML and their
// refusals; allocation failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "support/source_files.h"
#include "unit/received_messages.h"

namespace {

namespace msg = almanac_test::ldap;
using almanac_test::make_message;
using L = std::vector<std::string>;

// This write procedure keeps each piece separately, at its exact byte count, so expectations check
// where the pieces split as well as their text. Returning len reports the whole piece as taken.
int collect(void* parm, char* p, int len) {
  static_cast<L*>(parm)->emplace_back(p, static_cast<size_t>(len));
  return len;
}

// This write procedure takes nothing. The HTML test expects a layout that gets -1 back from it to
// end with LDAP_LOCAL_ERROR.
int refuse(void*, char*, int) { return -1; }

// Ada of examples/data/sample.ldif (her photo left out).
const char kAdaDn[] = "uid=ada,ou=people,dc=example,dc=com";
// The attributes are listed here in an order unlike the Person template's; for example, uid comes
// before cn. The expected text follows the template's order, with "User ID" after "Telephone".
almanac_test::Bytes ada_entry() {
  return msg::search_entry(
      2, kAdaDn,
      {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
       {"uid", {"ada"}},
       {"cn", {"Ada Lovelace", "Augusta Ada King"}},
       {"sn", {"Lovelace"}},
       {"givenName", {"Ada"}},
       {"title", {"Analyst"}},
       {"mail", {"ada@example.com", "ada.lovelace@example.com"}},
       {"telephoneNumber", {"+44 20 7946 0001", "+44 20 7946 0002"}},
       {"l", {"London"}},
       {"description",
        {"Wrote the first published program, for the Analytical Engine, and saw that the "
         "machine could act on things other than numbers."}}});
}

// The members are given as zoe, Alan, ada, and the Group case expects ada, Alan, zoe. The sorted
// DN item therefore orders them without regard to case.
almanac_test::Bytes group_entry() {
  return msg::search_entry(2, "cn=engineering,ou=groups,dc=example,dc=com",
                           {{"objectClass", {"top", "groupOfNames"}},
                            {"cn", {"engineering"}},
                            {"member",
                             {"uid=zoe,ou=people,dc=example,dc=com",
                              "uid=Alan,ou=people,dc=example,dc=com",
                              "uid=ada,ou=people,dc=example,dc=com"}}});
}

// Syntaxes and options the sample templates leave out.
const char kCardTemplate[] =
    "version 1\n"
    "Card\nCards\ncard\n\"\"\ncard\nEND\n\"\"\ncn\n\"\"\nEND\n"
    "item cis \"Name\" cn\n"
    "item url \"Home\" labeledURI\n"
    "item bool,hideiffalse \"Active\" active\n"
    "item bool \"Shown\" shown\n"
    "item date \"Born\" born\n"
    "item time \"Seen\" seen\n"
    "item dn,sort \"Manager\" manager\n"
    "item cis,hide \"Title\" title\n"
    "item cis \"Room\" roomNumber\n"
    "item mls \"Notes\" description\n"
    "END\n";

// The two labeledURI values are written "URL text" and "text$ URL". Active is FALSE under
// "hideiffalse", so it is dropped. Born has a four-digit year and seen a two-digit one. The
// manager DNs are given in reverse of their sorted order. There is no title or roomNumber, so
// those rows appear only through defaults.
almanac_test::Bytes card_entry() {
  return msg::search_entry(2, "cn=Card One,o=Org,c=US",
                           {{"objectClass", {"card"}},
                            {"cn", {"Card One"}},
                            {"labeledURI", {"https://example.com/card Card page", "Top$ ftp://x/"}},
                            {"active", {"FALSE"}},
                            {"shown", {"true"}},
                            {"born", {"19700102030405Z"}},
                            {"seen", {"700102030405Z"}},
                            {"manager", {"cn=b,o=Org", "cn=A,o=Org"}},
                            {"description", {"a$ b$c", "second"}}});
}

class FormatTemplateTest : public ::testing::Test {
 protected:
  // The date and time items print local time. Fixing TZ to UTC for the whole suite makes
  // "19700102030405Z" print as 03:04:05 on Jan 2, and tzset makes the process use the new zone.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    // The sample templates are read from the file on disk, and the card template from memory. The
    // length passed excludes the terminating NUL that sizeof counts.
    ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &people_), 0);
    ASSERT_EQ(ldap_init_templates_buf(kCardTemplate, sizeof kCardTemplate - 1, &card_), 0);
  }
  void TearDown() override {
    ldap_free_templates(people_);
    ldap_free_templates(card_);
    ldap_unbind(ld_);
  }

  // ldap_entry2text of entry through the template named name.
  L text(const almanac_test::Bytes& bytes, const char* name, unsigned long opts, int rdncount,
         char** defattrs = nullptr, char*** defvals = nullptr, int* rc = nullptr) {
    // The BER bytes become an LDAPMessage here, and it is freed again before returning, so each
    // call to the helper owns its own message.
    LDAPMessage* e = make_message(bytes);
    ldap_disptmpl* t = ldap_name2template(name, people_);
    // The sample list is searched first and then the card list, so one helper serves "Person",
    // "Group" and "Card" alike.
    if (t == nullptr) t = ldap_name2template(name, card_);
    EXPECT_NE(t, nullptr) << name;
    L out;
    int r = ldap_entry2text(ld_, nullptr, e, t, defattrs, defvals, collect, &out, eol_, rdncount,
                            opts);
    // A caller that asks for the code checks it itself; otherwise the layout must succeed.
    if (rc != nullptr) {
      *rc = r;
    } else {
      EXPECT_EQ(r, 0);
    }
    ldap_msgfree(e);
    return out;
  }

  LDAP* ld_ = nullptr;
  ldap_disptmpl* people_ = nullptr;
  ldap_disptmpl* card_ = nullptr;
  // This is a writable array because the layout calls take the end-of-line string as char*.
  char eol_[2] = "\n";
};

TEST_F(FormatTemplateTest, SamplesThroughSampleTemplatesGiveTheExpectedText) {
  // Values are indented past the label column: 15 characters at the fixed width, and 14 when the
  // width comes from the template's labels.
  const std::string in15(15, ' ');
  const std::string in14(14, ' ');
  struct Case {
    const char* name;
    almanac_test::Bytes entry;
    const char* tmpl;
    unsigned long opts;
    int rdncount;
    L want;
  };
  // Each layout starts with the entry's name written in three pieces: a quote, the DN, then a
  // quote and line feed. An rdncount of 0 keeps every RDN, while 2 turns kAdaDn into "ada,
  // people".
  const Case cases[] = {
      {"person, fixed width, whole DN",
       ada_entry(),
       "Person",
       0,
       0,
       {"\"",
        "ada, people, example, com",
        "\"\n",
        " Name:         \n",
        in15 + "Ada Lovelace\n",
        in15 + "Augusta Ada King\n",
        " Surname:      \n",
        in15 + "Lovelace\n",
        " Given name:   \n",
        in15 + "Ada\n",
        " Title:        \n",
        in15 + "Analyst\n",
        " E-mail:       \n",
        in15 + "ada@example.com\n",
        in15 + "ada.lovelace@example.com\n",
        " Telephone:    \n",
        in15 + "+44 20 7946 0001\n",
        in15 + "+44 20 7946 0002\n",
        " User ID:      \n",
        in15 + "ada\n",
        " Location:     \n",
        in15 + "London\n",
        " Description:  \n",
        in15 +
            "Wrote the first published program, for the Analytical Engine, and saw that the "
            "machine could act on things other than numbers.\n"}},
      // "Description" is the longest label: 11 + 3 columns.
      {"person, width from the template, two RDNs",
       ada_entry(),
       "Person",
       LDAP_DISP_OPT_AUTOLABELWIDTH,
       2,
       {"\"", "ada, people", "\"\n", " Name:        \n", in14 + "Ada Lovelace\n",
        in14 + "Augusta Ada King\n", " Surname:     \n", in14 + "Lovelace\n",
        " Given name:  \n", in14 + "Ada\n", " Title:       \n", in14 + "Analyst\n",
        " E-mail:      \n", in14 + "ada@example.com\n", in14 + "ada.lovelace@example.com\n",
        " Telephone:   \n", in14 + "+44 20 7946 0001\n", in14 + "+44 20 7946 0002\n",
        " User ID:     \n", in14 + "ada\n", " Location:    \n", in14 + "London\n",
        " Description: \n",
        in14 +
            "Wrote the first published program, for the Analytical Engine, and saw that the "
            "machine could act on things other than numbers.\n"}},
      // Members sorted without regard to case, each a DN line of one RDN.
      {"group, sorted DN values",
       group_entry(),
       "Group",
       0,
       1,
       {"\"", "engineering", "\"\n", " Name:         \n", in15 + "engineering\n",
        " Members:      \n", in15 + "ada\n", in15 + "Alan\n", in15 + "zoe\n"}},
      // url: text then URL two columns further in; a false "hideiffalse"
      // item is left out; date and time in UTC; mls cut at "$" and its
      // label repeated for the second value.
      {"card, the other syntaxes",
       card_entry(),
       "Card",
       0,
       0,
       {"\"",
        "Card One, Org, US",
        "\"\n",
        " Name:         \n",
        in15 + "Card One\n",
        " Home:         \n",
        in15 + "Card page\n" + in15 + "  https://example.com/card\n",
        in15 + "Top\n" + in15 + "  ftp://x/\n",
        " Shown:        \n",
        in15 + "TRUE\n",
        " Born:         \n",
        in15 + "Fri Jan  2 1970\n",
        " Seen:         \n",
        in15 + "Fri Jan  2 03:04:05 1970\n",
        " Manager:      \n",
        in15 + "A, Org\n",
        in15 + "b, Org\n",
        " Notes:        \n",
        in15 + "a\n",
        in15 + "b\n",
        in15 + "c\n",
        " Notes:        \n",
        in15 + "second\n"}},
  };
  for (const Case& c : cases) {
    // The helper also expects the layout to return 0 for each case.
    EXPECT_EQ(text(c.entry, c.tmpl, c.opts, c.rdncount), c.want) << c.name;
  }
}

TEST_F(FormatTemplateTest, DefaultValuesFillWhatTheEntryLacksUnlessHidden) {
  // These are writable arrays because the call takes char** and char***. defattrs is
  // null-terminated, and defvals[i] holds the null-terminated values for defattrs[i].
  char title[] = "title", room[] = "roomNumber", cn[] = "CN";
  char t1[] = "Boss", r1[] = "12", c1[] = "unused";
  char* title_vals[] = {t1, nullptr};
  char* room_vals[] = {r1, nullptr};
  char* cn_vals[] = {c1, nullptr};
  char* defattrs[] = {title, room, cn, nullptr};
  char** defvals[] = {title_vals, room_vals, cn_vals};
  L out = text(card_entry(), "Card", 0, 0, defattrs, defvals);
  const std::string in15(15, ' ');
  // Room (absent) takes its default; Title is "hide" and stays out; the
  // entry's own cn wins over the default.
  auto at = [&](const std::string& s) {
    // This returns the index of the first piece equal to s, or -1 when there is none.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == s) return static_cast<long>(i);
    }
    return -1L;
  };
  ASSERT_GE(at(" Room:         \n"), 0);
  // A value's piece follows its label's piece directly.
  EXPECT_EQ(out[at(" Room:         \n") + 1], in15 + "12\n");
  EXPECT_EQ(at(" Title:        \n"), -1);
  EXPECT_EQ(at(in15 + "unused\n"), -1);
  // Pieces 0 to 2 are the quoted name and piece 3 is the Name label, so piece 4 shows that the cn
  // came from the entry.
  EXPECT_EQ(out[4], in15 + "Card One\n");
}

TEST_F(FormatTemplateTest, HtmlPageThroughTheTemplateWithItsSearchAction) {
  LDAPMessage* e = make_message(ada_entry());
  ldap_disptmpl* person = ldap_name2template("Person", people_);
  L out;
  char base[] = "dc=example,dc=com";
  // Body only, with search actions.
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, e, person, nullptr, nullptr, collect, &out, eol_, 0,
                            LDAP_DISP_OPT_DOSEARCHACTIONS, base, nullptr),
            0);
  // Indexing below needs at least four pieces.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], "<HR>");
  EXPECT_EQ(out[1], "<DT><B>Name</B>");
  EXPECT_EQ(out[2], "<DD>Ada Lovelace<BR>\n");
  EXPECT_EQ(out[out.size() - 3], "<DT><B>Description</B>");
  EXPECT_EQ(out.back(),
            "<DT><A HREF=\"ldap:///dc%3Dexample%2Cdc%3Dcom??sub?"
            "%28member%3Duid%3Dada%2Cou%3Dpeople%2Cdc%3Dexample%2Cdc%3Dcom%29\">"
            "<B>Groups</B></A><DD><BR>\n");
  // A whole page carries the template's name; no search action then.
  out.clear();
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, e, person, nullptr, nullptr, collect, &out, eol_, 1, 0,
                            base, nullptr),
            0);
  EXPECT_EQ(out[0], "<HTML>\n<HEAD>\n<TITLE>\nPerson - ");
  EXPECT_EQ(out[2], "\n</TITLE>\n</HEAD>\n<BODY>\n<H3>Person - ");
  EXPECT_EQ(out.back(), "</BODY>\n</HTML>\n");
  // The action row's label "Groups" must appear in no piece of the whole page.
  for (const std::string& piece : out) EXPECT_EQ(piece.find("Groups"), std::string::npos);
  // A write procedure that refuses the action's link gives 82.
  EXPECT_EQ(ldap_entry2html(ld_, nullptr, e, person, nullptr, nullptr, refuse, nullptr, eol_, 0,
                            LDAP_DISP_OPT_DOSEARCHACTIONS, base, nullptr),
            LDAP_LOCAL_ERROR);
  ldap_msgfree(e);
}

// Templates whose search action is refused: the row is finished, later
// rows are not written.
TEST_F(FormatTemplateTest, RefusedSearchActionsStopTheLayout) {
  // Every case uses this 300-character value as cn. Only the third case puts it into a filter.
  const std::string long_value(300, 'x');
  struct Case {
    const char* name;
    std::string action;
    int rc;
  };
  const Case cases[] = {
      {"-dnb", "item searchact \"Find\" \"\" \"-dnb\" \"(member=%v)\" cn", LDAP_PARAM_ERROR},
      {"too few arguments", "item searchact \"Find\" \"\" \"-dnt\" \"(member=%v)\"",
       LDAP_PARAM_ERROR},
      // The filter does not fit its buffer: no shortened filter is used.
      {"filter too long", "item searchact \"Find\" \"\" \"cn\" \"(member=%v)\" cn",
       LDAP_FILTER_ERROR},
  };
  for (const Case& c : cases) {
    // The action item is followed by "samerow", which puts the sn item on the action's row; the cn
    // item starts the next row. The test expects the row to be finished, layout to stop before
    // "Next row", and no partial filter containing "member" to be written.
    std::string tmpl = "version 1\nT\nTs\nt\n\"\"\nt\nEND\n\"\"\ncn\n\"\"\nEND\n" + c.action +
                       "\nsamerow\nitem cis \"Same row\" sn\nitem cis \"Next row\" cn\nEND\n";
    ldap_disptmpl* t = nullptr;
    // The length excludes the string's terminating NUL.
    ASSERT_EQ(ldap_init_templates_buf(tmpl.c_str(), static_cast<long>(tmpl.size()), &t), 0);
    LDAPMessage* e = make_message(
        msg::search_entry(2, "cn=x,o=Org", {{"cn", {long_value}}, {"sn", {"Same"}}}));
    for (char* prefix : {static_cast<char*>(nullptr), const_cast<char*>("ldap:///")}) {
      L out;
      int rc = prefix != nullptr
                   ? ldap_entry2html(ld_, nullptr, e, t, nullptr, nullptr, collect, &out, eol_, 0,
                                     LDAP_DISP_OPT_DOSEARCHACTIONS, nullptr, prefix)
                   : ldap_entry2text(ld_, nullptr, e, t, nullptr, nullptr, collect, &out, eol_, 0,
                                     LDAP_DISP_OPT_DOSEARCHACTIONS);
      EXPECT_EQ(rc, c.rc) << c.name;
      std::string all;
      for (const auto& p : out) all += p;
      EXPECT_NE(all.find("Same row"), std::string::npos) << c.name << all;
      EXPECT_EQ(all.find("Next row"), std::string::npos) << c.name << all;
      EXPECT_EQ(all.find("member"), std::string::npos) << c.name << all;
    }
    ldap_msgfree(e);
    // The templates are built per case and freed per case.
    ldap_free_templates(t);
  }
}

TEST(FormatTemplateAllocation, EveryFailureGivesNoMemoryAndLeaksNothing) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The counting hooks must be in place before any allocation the sweep watches.
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ldap_disptmpl* people = nullptr;
  ldap_disptmpl* card = nullptr;
  // The templates and messages are built once, before the sweep, and every run of the body reuses
  // them.
  ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &people), 0);
  ASSERT_EQ(ldap_init_templates_buf(kCardTemplate, sizeof kCardTemplate - 1, &card), 0);
  LDAPMessage* ada = make_message(ada_entry());
  LDAPMessage* c = make_message(card_entry());
  char eol[] = "\n";
  char base[] = "dc=example,dc=com";
  long points = almanac_test::alloc_sweep([&](long) {
    L out;
    for (unsigned long opts : {0x0ul, 0x3ul, 0x4ul}) {
      int rc = ldap_entry2html(ld, nullptr, ada, people, nullptr, nullptr, collect, &out, eol, 0,
                               opts, base, nullptr);
      // Under any failing allocation, each call may end in success, LDAP_NO_MEMORY or
      // LDAP_DECODING_ERROR.
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
    }
    // The card entry is sent through the card template in text, so the date, time, url and mls
    // syntaxes also run under failures.
    int rc = ldap_entry2text(ld, nullptr, c, card, nullptr, nullptr, collect, &out, eol, 0, 0x1);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
  });
  EXPECT_GT(points, 0);
  ldap_msgfree(ada);
  ldap_msgfree(c);
  ldap_free_templates(people);
  ldap_free_templates(card);
  ldap_unbind(ld);
  // The hooks are removed only after every object built under them has been freed.
  almanac_test::remove_hooks();
}

}  // namespace
