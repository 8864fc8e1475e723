// Entries written as HTML and opened in a real browser: the sample people
// and one hostile entry (script, markup and a javascript: link in its
// values) are read from slapd, written with ldap_entry2html and
// ldap_vals2html into a page, and headless Chromium's DOM of that page
// must show the values as text, keep the links, and hold no element,
// attribute or script effect that a value brought in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ldap.h"
#include "support/slapd_fixture.h"
#include "support/source_files.h"

namespace {

const char kHostile[] =
    "dn: uid=mallory,ou=people,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\n"
    "uid: mallory\n"
    "cn: <script>document.title='pwned'</script>\n"
    "sn: Mallory\n"
    "description: \"><img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">\n"
    "labeledURI: javascript:document.body.setAttribute('data-pwned','2') Click me\n"
    "mail: m\"><b onmouseover=alert(1)>@example.com\n"
    "\n"
    "dn: uid=alice,ou=people,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\n"
    "uid: alice\n"
    "cn: Alice Liddell\n"
    "sn: Liddell\n"
    "mail: alice@example.com\n"
    "labeledURI: https://example.com/alice Alice & friends\n";

class EntryHtmlBrowserTest : public almanac_test::SlapdTest<EntryHtmlBrowserTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    const char* src = std::getenv("ALMANAC_SOURCE_DIR");
    o.ldif_files.push_back(std::string(src != nullptr ? src : ".") + "/examples/data/sample.ldif");
    o.suffix_entry = false;
    o.ldif = kHostile;
    return o;
  }
};

int append(void* parm, char* p, int len) {
  static_cast<std::string*>(parm)->append(p, static_cast<size_t>(len));
  return len;
}

// Runs headless Chromium on the file and returns the DOM it built, or ""
// when it could not run. Bounded: the browser is stopped after 90 s.
std::string browser_dom(const std::string& dir, const std::string& file) {
  std::string cmd =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking"
      " --user-data-dir='" +
      dir + "/profile' --dump-dom 'file://" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(EntryHtmlBrowserTest, ValuesStayTextAndLinksStaySafe) {
  LDAP* ld = ldap_init(server().host().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  LDAPMessage* res = nullptr;
  char base[] = "ou=people,dc=example,dc=com";
  ASSERT_EQ(ldap_search_s(ld, base, LDAP_SCOPE_ONELEVEL, "(|(uid=mallory)(uid=ada)(uid=alice))",
                          nullptr, 0, &res),
            LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(ld, res), 3);
  ASSERT_EQ(
      ldap_sort_entries(ld, &res, "uid",
                        [](const char* a, const char* b) { return -std::string(a).compare(b); }),
      0);  // mallory first: its page carries the heading and navigation

  ldap_disptmpl* templates = nullptr;
  ASSERT_EQ(ldap_init_templates(almanac_test::config_sample("people.tmpl").c_str(), &templates), 0);
  ldap_disptmpl* person = ldap_name2template("Person", templates);
  ASSERT_NE(person, nullptr);

  std::string page;
  char eol[] = "\n";
  bool first = true;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    // The first entry as a whole page with navigation links, the others as
    // body parts; then their "url" and "mail" values as links.
    unsigned long opts = first ? 0x4 : 0x2;
    first = false;
    ASSERT_EQ(ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, append, &page, eol, 0,
                              opts, base, nullptr),
              0);
    char** urls = ldap_get_values(ld, e, "labeledURI");
    EXPECT_EQ(ldap_vals2html(ld, nullptr, urls, const_cast<char*>("Home page"), 0, 0x0100000C,
                             append, &page, eol, 0, nullptr),
              0);
    ldap_value_free(urls);
    char** mail = ldap_get_values(ld, e, "mail");
    EXPECT_EQ(ldap_vals2html(ld, nullptr, mail, const_cast<char*>("E-mail"), 0, 0x01000011, append,
                             &page, eol, 0, nullptr),
              0);
    ldap_value_free(mail);
    // Through the sample template, with its search action as a link.
    ASSERT_EQ(ldap_entry2html(ld, nullptr, e, person, nullptr, nullptr, append, &page, eol, 0,
                              LDAP_DISP_OPT_DOSEARCHACTIONS, base, nullptr),
              0);
  }
  ldap_free_templates(templates);
  ldap_msgfree(res);
  ldap_unbind(ld);

  char dir_template[] = "/tmp/almanac-html-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string file = dir + "/entries.html";
  std::ofstream(file) << page;
  std::string dom = browser_dom(dir, file);
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium gave no DOM (is it installed?)";

  // The values are there, as text.
  EXPECT_NE(dom.find("Ada Lovelace"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("\"&gt;&lt;img src=x onerror="), std::string::npos) << dom;
  // The links are there.
  EXPECT_NE(dom.find("href=\"https://example.com/alice\">Alice &amp; friends</a>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("href=\"mailto:alice@example.com\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("href=\"ldap:///uid%3Dmallory%2Cou%3Dpeople%2Cdc%3Dexample%2Cdc%3Dcom\""),
            std::string::npos);
  EXPECT_NE(dom.find(">Move Up To <em>people</em></a>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("href=\"ldap:///ou%3Dpeople%2Cdc%3Dexample%2Cdc%3Dcom??sub?"
                     "%28member%3Duid%3Dmallory%2Cou%3Dpeople%2Cdc%3Dexample%2Cdc%3Dcom%29\">"
                     "<b>Groups</b></a>"),
            std::string::npos)
      << dom;
  // Nothing a value brought in became markup or ran.
  // (Text nodes keep their quotes, so "onerror=" may show as text; as
  // markup it would need one of the elements below.)
  for (const char* injected :
       {"<script", "<img", "<b ", "<body data-pwned", "<title>pwned", "href=\"javascript:"}) {
    EXPECT_EQ(dom.find(injected), std::string::npos) << injected << "\n" << dom;
  }
}

}  // namespace
