// Entries read from slapd and written through the sample templates with
// ldap_entry2text_search and ldap_entry2html_search: the template chosen
// by the entry's object classes, the search action performed in text
// form, and the errors of an entry that is not there.

#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <vector>

#include "support/slapd_fixture.h"
#include "support/source_files.h"

namespace almanac_test {
namespace {

using L = std::vector<std::string>;

class EntryTextSearch : public SlapdTest<EntryTextSearch> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.suffix_entry = false;  // the sample holds its own
    o.ldif_files = {source_file("examples/data/sample.ldif")};
    o.ipv6 = false;
    return o;
  }

 protected:
  void SetUp() override {
    SlapdTest<EntryTextSearch>::SetUp();
    ld_ = ldap_init(server().host().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_init_templates(config_sample("people.tmpl").c_str(), &templates_), 0);
  }
  void TearDown() override {
    ldap_free_templates(templates_);
    if (ld_ != nullptr) ldap_unbind(ld_);
  }

  LDAP* ld_ = nullptr;
  ldap_disptmpl* templates_ = nullptr;
  char eol_[2] = "\n";
  char base_[18] = "dc=example,dc=com";
};

int collect(void* parm, char* p, int len) {
  static_cast<L*>(parm)->emplace_back(p, static_cast<size_t>(len));
  return len;
}

const std::string kIndent(15, ' ');

TEST_F(EntryTextSearch, PersonThroughItsTemplateWithGroupsFound) {
  char dn[] = "uid=ada,ou=people,dc=example,dc=com";
  L out;
  ASSERT_EQ(ldap_entry2text_search(ld_, dn, base_, nullptr, templates_, nullptr, nullptr, collect,
                                   &out, eol_, 0, LDAP_DISP_OPT_DOSEARCHACTIONS),
            LDAP_SUCCESS);
  std::vector<std::string> labels;
  for (const std::string& p : out) {
    if (p.size() > 1 && p[0] == ' ' && p[1] != ' ') labels.push_back(p.substr(1, p.find(':') - 1));
  }
  // The Person template's rows, in order; the photo (a button) is not read.
  EXPECT_EQ(labels, (L{"Name", "Surname", "Given name", "Title", "E-mail", "Telephone", "User ID",
                       "Location", "Description", "Groups"}));
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[1], "ada, people, example, com");
  EXPECT_EQ(out[4], kIndent + "Ada Lovelace\n");
  // The search action: the groups that name her as a member.
  EXPECT_EQ(out[out.size() - 2], " Groups:       \n");
  EXPECT_EQ(out.back(), kIndent + "engineering, groups, example, com\n");

  // A null URL prefix gives the same text from the HTML form, and an entry
  // in hand supplies the DN and the object classes.
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld_, dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SUCCESS);
  L again;
  EXPECT_EQ(ldap_entry2html_search(ld_, nullptr, base_, ldap_first_entry(ld_, res), templates_,
                                   nullptr, nullptr, collect, &again, eol_, 0,
                                   LDAP_DISP_OPT_DOSEARCHACTIONS, nullptr),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  EXPECT_EQ(again, out);
}

TEST_F(EntryTextSearch, GroupAndEntryWithoutTemplate) {
  char group[] = "cn=engineering,ou=groups,dc=example,dc=com";
  L out;
  ASSERT_EQ(ldap_entry2text_search(ld_, group, nullptr, nullptr, templates_, nullptr, nullptr,
                                   collect, &out, eol_, 1, 0),
            LDAP_SUCCESS);
  EXPECT_EQ(out, (L{"\"", "engineering", "\"\n", " Name:         \n", kIndent + "engineering\n",
                    " Description:  \n", kIndent + "People who build things\n",
                    " Members:      \n", kIndent + "ada\n", kIndent + "alan\n",
                    kIndent + "zoe\n"}));
  // No template fits an organizational unit: every attribute, plainly.
  char unit[] = "ou=devices,dc=example,dc=com";
  out.clear();
  ASSERT_EQ(ldap_entry2html_search(ld_, unit, nullptr, nullptr, templates_, nullptr, nullptr,
                                   collect, &out, eol_, 0, LDAP_DISP_OPT_HTMLBODYONLY,
                                   const_cast<char*>("ldap:///")),
            LDAP_SUCCESS);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "<HR>");
  EXPECT_EQ(out[1], "<DT><B>ObjectClass</B>");
}

TEST_F(EntryTextSearch, MissingEntryGivesTheServersCode) {
  char dn[] = "uid=nobody,ou=people,dc=example,dc=com";
  L out;
  EXPECT_EQ(ldap_entry2text_search(ld_, dn, nullptr, nullptr, templates_, nullptr, nullptr,
                                   collect, &out, eol_, 0, 0),
            LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(ldap_entry2text_search(ld_, dn, nullptr, nullptr, nullptr, nullptr, nullptr, collect,
                                   &out, eol_, 0, 0),
            LDAP_NO_SUCH_OBJECT);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace almanac_test
