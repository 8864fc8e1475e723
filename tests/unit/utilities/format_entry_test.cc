// Writing whole entries as text and HTML without a template: the exact
// heading, attribute lines and navigation links, argument errors, and
// allocation failures.

#include <gtest/gtest.h>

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

int collect(void* parm, char* p, int len) {
  static_cast<std::vector<std::string>*>(parm)->emplace_back(p, static_cast<size_t>(len));
  return len;
}

class FormatEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    entry_ = make_message(msg::search_entry(2, "cn=ann lee,o=Org,c=US",
                                            {{"cn", {"ann lee"}}, {"mail", {"a@b.c", "<x>"}}}));
  }
  void TearDown() override {
    ldap_msgfree(entry_);
    ldap_unbind(ld_);
  }
  LDAP* ld_ = nullptr;
  LDAPMessage* entry_ = nullptr;
  char eol_[2] = "\n";
};

const std::string kIndent(15, ' ');

TEST_F(FormatEntryTest, PlainTextLayout) {
  std::vector<std::string> out;
  ASSERT_EQ(
      ldap_entry2text(ld_, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out, eol_, 0, 0),
      0);
  EXPECT_EQ(out, (std::vector<std::string>{"\"", "ann lee, Org, US", "\"\n", " Cn:           \n",
                                           kIndent + "ann lee\n", " Mail:         \n",
                                           kIndent + "a@b.c\n", kIndent + "<x>\n"}));
}

TEST_F(FormatEntryTest, HtmlPageWithNavigation) {
  std::vector<std::string> out;
  char prefix[] = "ldap://h/";
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out, eol_, 2,
                            0x4, nullptr, prefix),
            0);
  const std::string dn_link =
      "<DD><A HREF=\"ldap://h/cn%3Dann%20lee%2Co%3DOrg%2Cc%3DUS\">ann lee, Org</A><BR>";
  EXPECT_EQ(
      out,
      (std::vector<std::string>{
          "<HTML>\n<HEAD>\n<TITLE>\nEntry - ",
          dn_link,
          "</TITLE>\n</HEAD>\n<BODY>\n<H3>\nEntry - ",
          dn_link,
          "</H3>\n",
          "<A HREF=\"ldap://h/o%3DOrg%2C%20c%3DUS\">Move Up To <EM>Org</EM></A>\n<BR>",
          "<A HREF=\"ldap://h/cn%3Dann%20lee%2Co%3DOrg%2Cc%3DUS??one?(!(objectClass=dsa))\">Browse "
          "Below "
          "<EM>ann lee</EM></A>\n\n",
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
  EXPECT_EQ(out[5], "<A HREF=\"ldap:///??one\">Move Up To <EM>The World</EM></A>\n<BR>");
  out.clear();
  // Body only: no page header, footer or navigation.
  ASSERT_EQ(ldap_entry2html(ld_, nullptr, top, nullptr, nullptr, nullptr, collect, &out, eol_, 0,
                            0x6, nullptr, nullptr),
            0);
  EXPECT_EQ(out, std::vector<std::string>{"<HR>"});
  ldap_msgfree(top);
}

TEST_F(FormatEntryTest, RefusesBadArguments) {
  std::vector<std::string> out;
  LDAPMessage* done = make_message(msg::search_done(2, 0));
  EXPECT_EQ(ldap_entry2text(nullptr, nullptr, entry_, nullptr, nullptr, nullptr, collect, &out,
                            eol_, 0, 0),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(
      ldap_entry2text(ld_, nullptr, entry_, nullptr, nullptr, nullptr, nullptr, &out, eol_, 0, 0),
      LDAP_PARAM_ERROR);
  EXPECT_EQ(
      ldap_entry2text(ld_, nullptr, done, nullptr, nullptr, nullptr, collect, &out, eol_, 0, 0),
      LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_entry2text_search(ld_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   collect, &out, eol_, 0, 0),
            LDAP_PARAM_ERROR);
  EXPECT_TRUE(out.empty());
  ldap_msgfree(done);
}

TEST(FormatEntryAllocation, EveryFailureGivesNoMemoryAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  LDAPMessage* e =
      make_message(msg::search_entry(2, "cn=a,o=b", {{"cn", {"a"}}, {"sn", {"b", "c"}}}));
  char eol[] = "\n";
  for (unsigned long opts : {0x0ul, 0x4ul}) {
    long points = almanac_test::alloc_sweep([&](long) {
      std::vector<std::string> out;
      int rc = ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, collect, &out, eol, 0,
                               opts, nullptr, nullptr);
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
