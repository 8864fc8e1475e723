// Writing values as text and HTML: the label line and each syntax's line,
// from a table of exact expected outputs; escaping in HTML; pieces longer
// than the work buffer; allocation failures.

#include "utilities/format_values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"

namespace {

// Collects the pieces handed to the write procedure.
int collect(void* parm, char* p, int len) {
  // Returning len reports the whole piece as taken, so the writer keeps going.
  static_cast<std::vector<std::string>*>(parm)->emplace_back(p, static_cast<size_t>(len));
  return len;
}

// Concatenates the pieces so the HTML can be compared as one string, wherever the pieces split.
std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

class FormatValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The time cases expect the hour stored in the value, which holds only when local time is UTC.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }

  std::vector<std::string> text(std::vector<const char*> values, unsigned long syntax,
                                const char* label = "Name", int width = 15, int rdncount = 0) {
    // Builds a null-terminated char* array, which is what the value calls take. The label defaults
    // to a width of 15 and an rdncount of 0, and the call must return 0.
    std::vector<char*> vals;
    for (const char* v : values) vals.push_back(const_cast<char*>(v));
    vals.push_back(nullptr);
    std::vector<std::string> out;
    EXPECT_EQ(ldap_vals2text(ld_, nullptr, vals.data(), const_cast<char*>(label), width, syntax,
                             collect, &out, const_cast<char*>("\n"), rdncount),
              0);
    return out;
  }

  std::string html(std::vector<const char*> values, unsigned long syntax,
                   const char* label = "Name") {
    std::vector<char*> vals;
    for (const char* v : values) vals.push_back(const_cast<char*>(v));
    vals.push_back(nullptr);
    std::vector<std::string> out;
    // The width is 0 and the URL prefix is null, and the pieces are joined before being returned.
    EXPECT_EQ(ldap_vals2html(ld_, nullptr, vals.data(), const_cast<char*>(label), 0, syntax,
                             collect, &out, const_cast<char*>("\n"), 0, nullptr),
              0);
    return joined(out);
  }

  LDAP* ld_ = nullptr;
};

using L = std::vector<std::string>;
// Values start after the 15-character label area.
const std::string kIndent(15, ' ');

TEST_F(FormatValuesTest, TextLinesBySyntax) {
  struct Case {
    const char* name;
    std::vector<const char*> values;
    unsigned long syntax;
    L want;
  };
  const std::string label = " Name:         \n";  // the label padded to 15 characters
  // mls splits each value at "$" and drops the space that follows, so "a$ b$c" becomes a, b, c,
  // and each value repeats the label. A url value is written as its text, then the URL two columns
  // further in; with no text, "URL" is shown instead. Hour 24 rolls over: 2023-12-31 at 24:00
  // prints as Jan 1 2024 at 00:00. The two-digit year 24 reads as 2024, and the "+" mark is kept.
  std::vector<Case> cases = {
      {"cis", {"x"}, almanac::kSyntaxCis, {label, kIndent + "x\n"}},
      {"mls",
       {"a$ b$c", "d"},
       almanac::kSyntaxMls,
       {label, kIndent + "a\n", kIndent + "b\n", kIndent + "c\n", label, kIndent + "d\n"}},
      {"url, then text",
       {"http://h/ Home"},
       almanac::kSyntaxUrl,
       {label, kIndent + "Home\n" + kIndent + "  http://h/\n"}},
      {"url, text first",
       {"Home$ http://h/"},
       almanac::kSyntaxUrl,
       {label, kIndent + "Home\n" + kIndent + "  http://h/\n"}},
      {"url alone",
       {"http://h/"},
       almanac::kSyntaxUrl,
       {label, kIndent + "URL\n" + kIndent + "  http://h/\n"}},
      {"bool",
       {"true", "no"},
       almanac::kSyntaxBool,
       {label, kIndent + "TRUE\n", kIndent + "FALSE\n"}},
      {"mail", {"a@b.c"}, almanac::kSyntaxMail, {label, kIndent + "a@b.c\n"}},
      {"dn",
       {"cn=ann lee,o=Org,c=US"},
       almanac::kSyntaxDn,
       {label, kIndent + "ann lee, Org, US\n"}},
      {"time",
       {"20240101120000Z"},
       almanac::kSyntaxTime,
       {label, kIndent + "Mon Jan  1 12:00:00 2024\n"}},
      {"time, two-digit year and a zone mark",
       {"240101120000+"},
       almanac::kSyntaxTime,
       {label, kIndent + "Mon Jan  1 12:00:00 2024+\n"}},
      {"time, hour 24",
       {"20231231240000Z"},
       almanac::kSyntaxTime,
       {label, kIndent + "Mon Jan  1 00:00:00 2024\n"}},
      {"time too short",
       {"2401011200Z"},
       almanac::kSyntaxTime,
       {label, kIndent + "badly formatted time\n"}},
      {"time out of range",
       {"20241301120000Z"},
       almanac::kSyntaxTime,
       {label, kIndent + "badly formatted time\n"}},
      {"date", {"20240101120000Z"}, almanac::kSyntaxDate, {label, kIndent + "Mon Jan  1 2024\n"}},
      {"non-ASCII",
       {"J\xc3\xbcrgen"},
       almanac::kSyntaxCis,
       {label, kIndent + "(unable to display non-ASCII text value)\n"}},
      {"other text syntax", {"x"}, 0x01000063, {label, " Can't display item type 16777315\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.values, c.syntax), c.want) << c.name;

  // An rdncount of 2 keeps two RDNs: "ann lee, Org".
  EXPECT_EQ(text({"cn=ann lee,o=Org,c=US"}, almanac::kSyntaxDn, "Name", 15, 2),
            (L{label, kIndent + "ann lee, Org\n"}));
  // A label as wide as the column, or wider, gets no padding.
  EXPECT_EQ(text({"x"}, almanac::kSyntaxCis, "Telephone", 4)[0], " Telephone:\n");
  // Padding counts characters: a two-byte letter is one column.
  EXPECT_EQ(text({"x"}, almanac::kSyntaxCis, "N\xc3\xa4me", 15)[0], " N\xc3\xa4me:         \n");
}

TEST_F(FormatValuesTest, WritesNothingForNoValuesOrAnUndisplayableSyntax) {
  std::vector<std::string> out;
  // A null value list writes nothing and still returns 0.
  EXPECT_EQ(ldap_vals2text(ld_, nullptr, nullptr, const_cast<char*>("x"), 15, almanac::kSyntaxCis,
                           collect, &out, const_cast<char*>("\n"), 0),
            0);
  for (unsigned long syntax : {0x02000005ul, 0x08010006ul, 0x1000000Dul}) {
    EXPECT_EQ(text({"x"}, syntax), L{}) << syntax;
  }
  char* vals[] = {const_cast<char*>("x"), nullptr};
  // A null handle and a null write procedure are each refused with LDAP_PARAM_ERROR, and nothing
  // is written.
  EXPECT_EQ(ldap_vals2text(nullptr, nullptr, vals, nullptr, 0, almanac::kSyntaxCis, collect, &out,
                           nullptr, 0),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_vals2text(ld_, nullptr, vals, nullptr, 0, almanac::kSyntaxCis, nullptr, &out,
                           nullptr, 0),
            LDAP_PARAM_ERROR);
  EXPECT_TRUE(out.empty());
}

TEST_F(FormatValuesTest, HtmlKeepsOutsideTextAsText) {
  // The label and the value are both escaped: <, >, &, " and ' become entities.
  EXPECT_EQ(html({"a<b>&\"'"}, almanac::kSyntaxCis, "<i>L</i>"),
            "<DT><B>&lt;i&gt;L&lt;/i&gt;</B><DD>a&lt;b&gt;&amp;&quot;&#39;<BR>\n");
  // Inside HREF, the URL's & and " are escaped as entities.
  EXPECT_EQ(html({"Home$ http://h/?a=1&b=\"x\""}, almanac::kSyntaxUrl),
            "<DT><B>Name</B><DD><A HREF=\"http://h/?a=1&amp;b=&quot;x&quot;\">Home</A><BR>\n");
  // Only schemes that cannot run code become links.
  for (const char* v : {"javascript:alert(1)", "JavaScript:alert(1) Home",
                        "data:text/html,<script>x</script>", " http://h/", "vbscript:x"}) {
    // Each value must produce no link and no raw script tag. A URL with a leading space is refused
    // like the others.
    std::string got = html({v}, almanac::kSyntaxUrl);
    EXPECT_EQ(got.find("HREF"), std::string::npos) << got;
    EXPECT_EQ(got.find("<script"), std::string::npos) << got;
  }
  // Schemes are matched without regard to case.
  EXPECT_NE(html({"LDAPS://h/o=x"}, almanac::kSyntaxUrl).find("HREF=\"LDAPS://h/o=x\""),
            std::string::npos);
  // The mail address is percent-encoded inside the mailto link and entity-escaped in the visible
  // text.
  EXPECT_EQ(html({"a\"><img src=x onerror=alert(1)>@b.c"}, almanac::kSyntaxMail),
            "<DT><B>Name</B><DD><A "
            "HREF=\"mailto:a%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E@b.c\">"
            "a&quot;&gt;&lt;img src=x onerror=alert(1)&gt;@b.c</A><BR>\n");
  EXPECT_EQ(
      html({"cn=<b>x,o=a b"}, almanac::kSyntaxDn),
      "<DT><B>Name</B><DD><A HREF=\"ldap:///cn%3D%3Cb%3Ex%2Co%3Da%20b\">&lt;b&gt;x, a b</A><BR>\n");
}

TEST_F(FormatValuesTest, APieceLongerThanTheWorkBufferIsWrittenWhole) {
  std::string big(3 * LDAP_DTMPL_BUFSIZ, 'v');
  std::string dn = "cn=" + big + ",o=x";
  // This work buffer is only a third the size of each value.
  std::vector<char> buffer(LDAP_DTMPL_BUFSIZ);
  char* vals[] = {big.data(), dn.data(), nullptr};
  std::vector<std::string> out;
  ASSERT_EQ(ldap_vals2html(ld_, buffer.data(), vals, const_cast<char*>("L"), 15,
                           almanac::kSyntaxCis, collect, &out, const_cast<char*>("\n"), 0, nullptr),
            0);
  // The output has one piece for the label and one for each of the two values.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "<DD>" + big + "<BR>\n");
  out.clear();
  char* dns[] = {dn.data(), nullptr};
  ASSERT_EQ(ldap_vals2text(ld_, buffer.data(), dns, const_cast<char*>("L"), 15, almanac::kSyntaxDn,
                           collect, &out, const_cast<char*>("\n"), 0),
            0);
  // The DN "cn=<big>,o=x" is written as the big value followed by ", x", whole.
  EXPECT_EQ(out[1], kIndent + big + ", x\n");
}

TEST(FormatValuesAllocation, EveryFailureGivesNoMemoryAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  // The values are twice the work buffer's size, and "x$y" gives mls a split.
  std::string big(2 * LDAP_DTMPL_BUFSIZ, 'v');
  std::string dn = "cn=" + big + ",o=x";
  char* vals[] = {big.data(), dn.data(), const_cast<char*>("x$y"), nullptr};
  for (unsigned long syntax :
       {almanac::kSyntaxCis, almanac::kSyntaxDn, almanac::kSyntaxUrl, almanac::kSyntaxMls}) {
    long points = almanac_test::alloc_sweep([&](long) {
      std::vector<std::string> out;
      int rc = ldap_vals2html(ld, nullptr, vals, const_cast<char*>("L"), 15, syntax, collect, &out,
                              const_cast<char*>("\n"), 0, nullptr);
      // Under any failing allocation, only success or LDAP_NO_MEMORY is accepted, for each of the
      // four syntaxes.
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << rc;
    });
    EXPECT_GT(points, 0);
  }
  ldap_unbind(ld);
  almanac_test::remove_hooks();
}

}  // namespace
