// Writing whole entries as text and HTML without a template: the exact
// heading, attribute lines and navigation links, argument errors, and
// allocation failures.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "unit/received_messages.h"

namespace {

namespace msg = almanac_test::ldap;
using almanac_test::make_message;

// Writer callback that stores each piece exactly as given, using the length so no NUL is needed,
// and reports len as written. The expected vectors therefore also fix how the writer splits its
// output.
int collect(void* parm, char* p, int len) {
  static_cast<std::vector<std::string>*>(parm)->emplace_back(p, static_cast<size_t>(len));
  return len;
}

class FormatEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    // One search entry with two mail values, one of them holding angle brackets for the HTML
    // escaping checks.
    entry_ = make_message(msg::search_entry(2, "cn=ann lee,o=Org,c=US",
                                            {{"cn", {"ann lee"}}, {"mail", {"a@b.c", "<x>"}}}));
  }
  void TearDown() override {
    // The message is freed before the handle is unbound.
    ldap_msgfree(entry_);
    ldap_unbind(ld_);
  }
  LDAP* ld_ = nullptr;
  LDAPMessage* entry_ = nullptr;
  // A writable end-of-line string, because the writers take char*.
  char eol_[2] = "\n";
};

// Plain-text values start after 15 spaces, the width of a padded name line such as " Cn:" plus its
// trailing spaces.
const std::string kIndent(15, ' ');

TEST_F(FormatEntryTest, PlainTextLayout) {
  std::vector<std::string> out;
  ASSERT_EQ(
      ldap_entry2text(ld_, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out, eol_, 0, 0),
      0);
  // An RDN count of 0 keeps all three components of the friendly DN. Each attribute name is
  // written capitalised on its own line, followed by one line per value, and values are written
  // unescaped in plain text.
  EXPECT_EQ(out, (std::vector<std::string>{"\"", "ann lee, Org, US", "\"\n", " Cn:           \n",
                                           kIndent + "ann lee\n", " Mail:         \n",
                                           kIndent + "a@b.c\n", kIndent + "<x>\n"}));
}

// printf into a string: the expected pieces below are built from the
// published format strings of each piece, not from our own output.
std::string fmt(const char* format, ...) {
  // vsnprintf cuts at 511 characters, and every expected piece here is far shorter.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The page heading: two pieces around each DN line, the end of line
// before "</TITLE>", "</HEAD>", "<BODY>" and "<H3>", the name right after
// "<H3>". The plain layout and a template, each with the default and with
// a given URL prefix.
TEST_F(FormatEntryTest, HtmlPageHeadingFollowsItsFormatStrings) {
  // A minimal template named Card with one item showing cn under the label Name. The length passed
  // leaves out the literal's NUL.
  const char kTemplate[] =
      "version 1\nCard\nCards\ncard\n\"\"\ncard\nEND\n\"\"\ncn\n\"\"\nEND\n"
      "item cis \"Name\" cn\nEND\n";
  ldap_disptmpl* card = nullptr;
  ASSERT_EQ(ldap_init_templates_buf(kTemplate, sizeof kTemplate - 1, &card), 0);
  char eol[] = "\r\n";
  // The DN percent-encoded for a URL, with '=' as %3D, space as %20 and ',' as %2C.
  const char* escaped_dn = "cn%3Dann%20lee%2Co%3DOrg%2Cc%3DUS";
  struct Case {
    const char* name;
    ldap_disptmpl* tmpl;
    char* prefix;
    std::vector<std::string> body;
  };
  // Without a template every attribute is written under its capitalised name, and '<' and '>' in
  // values become entities.
  const std::vector<std::string> plain_body = {
      fmt("<DT><B>%s</B>", "Cn"),
      fmt("<DD>%s<BR>%s", "ann lee", eol),
      fmt("<DT><B>%s</B>", "Mail"),
      fmt("<DD>%s<BR>%s", "a@b.c", eol),
      fmt("<DD>%s<BR>%s", "&lt;x&gt;", eol),
  };
  // With the Card template only its single item is written, under the template's label, so mail is
  // left out.
  const std::vector<std::string> card_body = {fmt("<DT><B>%s</B>", "Name"),
                                              fmt("<DD>%s<BR>%s", "ann lee", eol)};
  const Case cases[] = {
      {"Entry", nullptr, nullptr, plain_body},
      {"Entry", nullptr, const_cast<char*>("ldap://h:389/"), plain_body},
      {"Card", card, nullptr, card_body},
      {"Card", card, const_cast<char*>("ldap://h:389/"), card_body},
  };
  for (const Case& c : cases) {
    const char* prefix = c.prefix != nullptr ? c.prefix : "ldap:///";
    // The DN line: no indent, the caller's RDN count (2), an empty eol.
    const std::string dn_line =
        fmt("<DD><A HREF=\"%s", prefix) + escaped_dn + "\">" + "ann lee, Org" + "</A><BR>" + "";
    // The page name is "Entry" without a template and the template's name with one. The linked DN
    // is written twice, in the title and in the H3 heading, each time as a separate piece.
    std::vector<std::string> want = {
        fmt("<HTML>%s<HEAD>%s<TITLE>%s%s - ", eol, eol, eol, c.name),
        dn_line,
        fmt("%s</TITLE>%s</HEAD>%s<BODY>%s<H3>%s - ", eol, eol, eol, eol, c.name),
        dn_line,
        fmt("</H3>%s", eol),
        "<HR>",
    };
    want.insert(want.end(), c.body.begin(), c.body.end());
    want.push_back(fmt("</BODY>%s</HTML>%s", eol, eol));
    std::vector<std::string> out;
    // The RDN count of 2 shortens the link text to "ann lee, Org", while the link target keeps the
    // full DN.
    ASSERT_EQ(ldap_entry2html(ld_, nullptr, entry_, c.tmpl, nullptr, nullptr, collect, &out, eol, 2,
                              0, nullptr, c.prefix),
              0);
    EXPECT_EQ(out, want) << c.name << " " << prefix;
  }
  ldap_free_templates(card);
}

TEST_F(FormatEntryTest, HtmlPageWithNavigation) {
  std::vector<std::string> out;
  char prefix[] = "ldap://h/";
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out, eol_, 2,
                            0x4, nullptr, prefix),
            0);
  const std::string dn_link =
      "<DD><A HREF=\"ldap://h/cn%3Dann%20lee%2Co%3DOrg%2Cc%3DUS\">ann lee, Org</A><BR>";
  // Options 0x4 add two links after the heading. One points to the parent, built from the friendly
  // form with a space after the comma. The other runs a one-level search below the entry that
  // leaves out entries of class dsa.
  EXPECT_EQ(out, (std::vector<std::string>{
                     fmt("<HTML>%s<HEAD>%s<TITLE>%s%s - ", eol_, eol_, eol_, "Entry"),
                     dn_link,
                     fmt("%s</TITLE>%s</HEAD>%s<BODY>%s<H3>%s - ", eol_, eol_, eol_, eol_, "Entry"),
                     dn_link,
                     fmt("</H3>%s", eol_),
                     fmt("<A HREF=\"%s", "ldap://h/") + "o%3DOrg%2C%20c%3DUS" +
                         fmt("%s\">Move Up To <EM>%s</EM></A>%s<BR>", "", "Org", eol_),
                     fmt("<A HREF=\"%s", "ldap://h/") + "cn%3Dann%20lee%2Co%3DOrg%2Cc%3DUS" +
                         fmt("??one?(!(objectClass=dsa))\">Browse Below <EM>%s</EM></A>%s%s",
                             "ann lee", eol_, eol_),
                     "<HR>",
                     "<DT><B>Cn</B>",
                     "<DD>ann lee<BR>\n",
                     "<DT><B>Mail</B>",
                     "<DD>a@b.c<BR>\n",
                     "<DD>&lt;x&gt;<BR>\n",
                     "</BODY>\n</HTML>\n",
                 }));
}

TEST_F(FormatEntryTest, NavigationFromTheTopNamesTheWorld) {
  LDAPMessage* top = make_message(msg::search_entry(2, "o=Org", {}));
  std::vector<std::string> out;
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, top, nullptr, nullptr, nullptr, collect, &out, eol_, 0,
                            0x4, nullptr, nullptr),
            0);
  ASSERT_GE(out.size(), 7u);
  // An entry with one RDN has no parent DN, so its link carries only the "one" scope and is named
  // "The World".
  EXPECT_EQ(out[5], "<A HREF=\"ldap:///??one\">Move Up To <EM>The World</EM></A>\n<BR>");
  out.clear();
  // Body only: no page header, footer or navigation.
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, top, nullptr, nullptr, nullptr, collect, &out, eol_, 0,
                            0x6, nullptr, nullptr),
            0);
  // With no attributes and no page parts, only the "<HR>" separator remains.
  EXPECT_EQ(out, std::vector<std::string>{"<HR>"});
  ldap_msgfree(top);
}

TEST_F(FormatEntryTest, RefusesBadArguments) {
  std::vector<std::string> out;
  LDAPMessage* done = make_message(msg::search_done(2, 0));
  // Refusal cases: a null handle, a null writer, and a message that is not an entry.
  EXPECT_EQ(ldap_entry2text(nullptr, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out,
                            eol_, 0, 0),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(
      ldap_entry2text(ld_, nullptr, entry_, nullptr, nullptr, nullptr, nullptr, &out, eol_, 0, 0),
      LDAP_PARAM_ERROR);
  EXPECT_EQ(
      ldap_entry2text(ld_, nullptr, done, nullptr, nullptr, nullptr, collect, &out, eol_, 0, 0),
      LDAP_PARAM_ERROR);
  // The last refusal's error is recorded on the handle.
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_PARAM_ERROR);
  // The search form with a null base and no entry is refused the same way.
  EXPECT_EQ(ldap_entry2text_search(ld_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   collect, &out, eol_, 0, 0),
            LDAP_PARAM_ERROR);
  // No refused call passed anything to the writer.
  EXPECT_TRUE(out.empty());
  ldap_msgfree(done);
}

TEST(FormatEntryAllocation, EveryFailureGivesNoMemoryAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  LDAPMessage* e =
      make_message(msg::search_entry(2, "cn=a,o=b", {{"cn", {"a"}}, {"sn", {"b", "c"}}}));
  char eol[] = "\n";
  // Both the plain options and the navigation options of 0x4 are swept, through both the HTML and
  // the text writer.
  for (unsigned long opts : {0x0ul, 0x4ul}) {
    long points = almanac_test::alloc_sweep([&](long) {
      std::vector<std::string> out;
      int rc = ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, collect, &out, eol, 0,
                               opts, nullptr, nullptr);
      // Under an injected failure each call must end in success, the memory error or a decoding
      // error, and in nothing else.
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
      rc = ldap_entry2text(ld, nullptr, e, nullptr, nullptr, nullptr, collect, &out, eol, 0, opts);
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
    });
    EXPECT_GT(points, 0);
  }
  ldap_msgfree(e);
  ldap_unbind(ld);
  almanac_test::remove_hooks();
}

}  // namespace
