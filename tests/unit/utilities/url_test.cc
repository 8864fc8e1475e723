// Tests of LDAP URL recognition and parsing: prefixes, hosts and ports
// (lists and bracketed addresses), percent-decoding, attributes, scope,
// filter, extensions, the defaults of the plain parser, and failures.

#include <ldap.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc_fault.h"

namespace {

using Strings = std::vector<std::string>;

// A parsed URL in plain values, for table comparisons.
struct Parsed {
  // Null fields are written as "<null>" so that they compare as strings.
  int rc = -1;
  const char* host = nullptr;  // "<null>" for a null field
  int port = 0;
  const char* dn = nullptr;
  Strings attrs;  // {"<null>"} for a null array
  int scope = -1;
  const char* filter = nullptr;
  unsigned options = 0;
};

// Maps null to "<null>", so a field that is null and one that holds text compare as different
// strings.
std::string show(const char* s) { return s == nullptr ? "<null>" : s; }

// Compares every field of the record; the ASSERT on null leaves only this helper, so the caller
// goes on and frees the record.
void expect_parsed(const char* url, LDAPURLDesc* d, const Parsed& want) {
  ASSERT_NE(d, nullptr) << url;
  EXPECT_EQ(show(d->lud_host), want.host) << url;
  EXPECT_EQ(d->lud_port, want.port) << url;
  EXPECT_EQ(show(d->lud_dn), want.dn) << url;
  Strings attrs;
  if (d->lud_attrs == nullptr) {
    attrs.push_back("<null>");
  } else {
    for (char** a = d->lud_attrs; *a != nullptr; ++a) attrs.emplace_back(*a);
  }
  EXPECT_EQ(attrs, want.attrs) << url;
  EXPECT_EQ(d->lud_scope, want.scope) << url;
  EXPECT_EQ(show(d->lud_filter), want.filter) << url;
  EXPECT_EQ(d->lud_options, want.options) << url;
}

// Stands for a null attribute array, which differs from an array that holds empty names.
const Strings kNoAttrs = {"<null>"};

struct NoDefaultsCase {
  const char* url;
  int dn_required;
  Parsed want;
};

TEST(UrlParseNoDefaults, ReadsEveryPart) {
  // The plain reader leaves port 0, scope -1 and filter null; only the last port in a host list is
  // split off, a bad port gives 0 and an oversized one 2147483647, and empty attribute names are
  // kept.
  const NoDefaultsCase cases[] = {
      {"ldap://srv", 0, {0, "srv", 0, "<null>", kNoAttrs, -1, "<null>", 0}},
      {"ldap:///o=x", 1, {0, "<null>", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"LDAPS://h/o=x", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", LDAP_URL_OPT_SECURE}},
      {"<URL:ldap://h/o=x>", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"url:ldap://h:389/", 1, {0, "h", 389, "", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h1:1 h2:2/o=x", 1, {0, "h1:1 h2", 2, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://[::1]:636/o=x", 1, {0, "[::1]", 636, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://[::1]/o=x", 1, {0, "[::1]", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://:389/o=x", 1, {0, "<null>", 389, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h:x/o=x", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h:99999999999999/", 1, {0, "h", 2147483647, "", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h/o%3Dx?cn,mail?SUB?(cn=a%20b)", 1,
       {0, "h", 0, "o=x", {"cn", "mail"}, 2, "(cn=a b)", 0}},
      {"ldap://h/o=x?cn,,m%61il", 1, {0, "h", 0, "o=x", {"cn", "", "mail"}, -1, "<null>", 0}},
      {"ldap://h/o=x?", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h/o=x???", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h/o=x??one", 1, {0, "h", 0, "o=x", kNoAttrs, 1, "<null>", 0}},
      {"ldap://h/o=x??Base?(a=b)?ext", 1, {0, "h", 0, "o=x", kNoAttrs, 0, "(a=b)", 0}},
      {"ldap://h/o=x????x!y", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      // Incomplete escapes at the end are dropped.
      {"ldap://h/o=x%", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h/o=x%4", 1, {0, "h", 0, "o=x", kNoAttrs, -1, "<null>", 0}},
      {"ldap://h/o=%e9", 1, {0, "h", 0, "o=\xE9", kNoAttrs, -1, "<null>", 0}},
      // The host part is decoded before its port is looked for.
      {"ldap://h%3A12/", 1, {0, "h", 12, "", kNoAttrs, -1, "<null>", 0}},
      // ldapi: the host is a socket path, kept whole: colons and spaces
      // in it are not ports or list separators.
      {"ldapi://%2Fvar%2Frun%2Fldapi/o=x??sub",
       1,
       {0, "/var/run/ldapi", 0, "o=x", kNoAttrs, 2, "<null>", LDAP_URL_OPT_LDAPI}},
      {"LDAPI://%2Ftmp%2Fa%3A1%20b",
       0,
       {0, "/tmp/a:1 b", 0, "<null>", kNoAttrs, -1, "<null>", LDAP_URL_OPT_LDAPI}},
      {"<URL:ldapi:///o=x>",
       1,
       {0, "<null>", 0, "o=x", kNoAttrs, -1, "<null>", LDAP_URL_OPT_LDAPI}},
  };
  for (const auto& c : cases) {
    LDAPURLDesc* d = nullptr;
    ASSERT_EQ(ldap_url_parse_no_defaults(c.url, &d, c.dn_required), 0) << c.url;
    expect_parsed(c.url, d, c.want);
    ldap_free_urldesc(d);
  }
}

TEST(UrlParse, AppliesDefaults) {
  const struct {
    const char* url;
    Parsed want;
  } cases[] = {
      {"ldap://host/", {0, "host", 0, "<null>", kNoAttrs, 0, "(objectclass=*)", 0}},
      {"ldap://h/o=x???", {0, "h", 0, "o=x", kNoAttrs, 0, "(objectclass=*)", 0}},
      {"ldap://h/o=x?cn?sub?(cn=*)", {0, "h", 0, "o=x", {"cn"}, 2, "(cn=*)", 0}},
      {"ldaps://h:10636/o=x", {0, "h", 10636, "o=x", kNoAttrs, 0, "(objectclass=*)", LDAP_URL_OPT_SECURE}},
  };
  for (const auto& c : cases) {
    LDAPURLDesc* d = nullptr;
    ASSERT_EQ(ldap_url_parse(c.url, &d), 0) << c.url;
    expect_parsed(c.url, d, c.want);
    ldap_free_urldesc(d);
  }
}

TEST(UrlParse, ReportsEachFailureWithANullRecord) {
  const struct {
    const char* url;
    int plain;        // from ldap_url_parse
    int no_defaults;  // from ldap_url_parse_no_defaults with the DN optional
  } cases[] = {
      {"http://h/o=x", LDAP_URL_ERR_NOTLDAP, LDAP_URL_ERR_NOTLDAP},
      {"ldap:/h/o=x", LDAP_URL_ERR_NOTLDAP, LDAP_URL_ERR_NOTLDAP},
      {"ldap:", LDAP_URL_ERR_NOTLDAP, LDAP_URL_ERR_NOTLDAP},
      {"", LDAP_URL_ERR_NOTLDAP, LDAP_URL_ERR_NOTLDAP},
      {"ldap://srv", LDAP_URL_ERR_NODN, 0},
      {"ldap://h/o=x??bogus", LDAP_URL_ERR_BADSCOPE, LDAP_URL_ERR_BADSCOPE},
      {"ldap://h/o=x??subtree", LDAP_URL_ERR_BADSCOPE, LDAP_URL_ERR_BADSCOPE},
      {"ldap://h/o=x???" "?!ext", LDAP_URL_ERR_PARAM, LDAP_URL_UNRECOGNIZED_CRITICAL_EXTENSION},
      {"ldap://h/o=x????x,!y", LDAP_URL_ERR_PARAM, LDAP_URL_UNRECOGNIZED_CRITICAL_EXTENSION},
  };
  for (const auto& c : cases) {
    LDAPURLDesc* d = reinterpret_cast<LDAPURLDesc*>(0x1);
    EXPECT_EQ(ldap_url_parse(c.url, &d), c.plain) << c.url;
    if (c.plain != 0) {
      EXPECT_EQ(d, nullptr) << c.url;
    }
    // Only a successful parse leaves a record to free; after a failure null is passed.
    ldap_free_urldesc(c.plain == 0 ? d : nullptr);
    d = reinterpret_cast<LDAPURLDesc*>(0x1);
    EXPECT_EQ(ldap_url_parse_no_defaults(c.url, &d, 0), c.no_defaults) << c.url;
    if (c.no_defaults != 0) {
      EXPECT_EQ(d, nullptr) << c.url;
    }
    ldap_free_urldesc(c.no_defaults == 0 ? d : nullptr);
  }
  LDAPURLDesc* d = nullptr;
  EXPECT_EQ(ldap_url_parse(nullptr, &d), LDAP_URL_ERR_PARAM);
  EXPECT_EQ(ldap_url_parse("ldap://h/", nullptr), LDAP_URL_ERR_PARAM);
  EXPECT_EQ(ldap_url_parse_no_defaults(nullptr, &d, 0), LDAP_URL_ERR_PARAM);
  ldap_free_urldesc(nullptr);
}

// Only the prefix is checked: the scheme ignores case, the "<url:" wrapper is accepted, and "//"
// must follow the colon.
TEST(IsLdapUrl, ChecksOnlyThePrefix) {
  EXPECT_EQ(ldap_is_ldap_url("ldap://h"), 1);
  EXPECT_EQ(ldap_is_ldap_url("LdApS://"), 1);
  EXPECT_EQ(ldap_is_ldap_url("<url:ldap://x"), 1);
  EXPECT_EQ(ldap_is_ldap_url("ldap:/"), 0);
  EXPECT_EQ(ldap_is_ldap_url("ldapx://h"), 0);
  EXPECT_EQ(ldap_is_ldap_url("ldapi://%2Fs"), 1);
  EXPECT_EQ(ldap_is_ldap_url("ldapi:/"), 0);
  EXPECT_EQ(ldap_is_ldap_url("URL:"), 0);
  EXPECT_EQ(ldap_is_ldap_url(""), 0);
  EXPECT_EQ(ldap_is_ldap_url(nullptr), 0);
}

// The hooks are installed for every handle; parsing this URL passes three allocation points, and
// each failure must give LDAP_URL_ERR_MEM with a null record.
TEST(UrlParseAllocFault, EveryFailureGivesOutOfMemoryAndLeaksNothing) {
  auto h = almanac_test::AllocFault::hooks();
  struct ldap_memalloc_fns fns = {h.malloc_fn, h.calloc_fn, h.realloc_fn, h.free_fn};
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &fns), LDAP_SUCCESS);
  long points = almanac_test::alloc_sweep([&](long) {
    LDAPURLDesc* d = nullptr;
    int rc = ldap_url_parse("ldap://h:1/o=x?cn,mail?sub?(cn=a)", &d);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(rc, LDAP_URL_ERR_MEM);
      EXPECT_EQ(d, nullptr);
    } else {
      EXPECT_EQ(rc, 0);
    }
    ldap_free_urldesc(d);
  });
  // Null functions restore the default allocator for later tests; the result is not checked.
  struct ldap_memalloc_fns none = {nullptr, nullptr, nullptr, nullptr};
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
  EXPECT_EQ(points, 3);
}

// Each URL is parsed, written back and parsed again, and the second record must equal the first in
// every field.
TEST(UrlDesc2Str, WritesWhatParsesBackTheSame) {
  const char* urls[] = {
      "ldap://h/",
      "ldaps://h:1636/o=x",
      "ldap://h/o%3Dx?cn,mail?sub?(cn=a%20b)",
      "ldap://[::1]:636/dc=example,dc=com?objectClass?base",
      "ldap:///o=x??" "?(objectClass=*)",
      "ldapi://%2Frun%2Fslapd%2Fldapi/cn=config?*?one",
      "ldap://h/cn=a%3Fb%2Fc,o=x?cn?one?(cn=%3F%25)",
      "ldap://h1:1%20h2:2/o=x",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    LDAPURLDesc* first = nullptr;
    ASSERT_EQ(ldap_url_parse_no_defaults(url, &first, 0), 0);
    // The written text is freed with ldap_memfree.
    char* text = ldap_url_desc2str(first);
    ASSERT_NE(text, nullptr);
    LDAPURLDesc* again = nullptr;
    ASSERT_EQ(ldap_url_parse_no_defaults(text, &again, 0), 0) << text;
    Parsed want;
    want.host = first->lud_host != nullptr ? first->lud_host : "<null>";
    want.port = first->lud_port;
    want.dn = first->lud_dn != nullptr ? first->lud_dn : "<null>";
    if (first->lud_attrs == nullptr) {
      want.attrs = kNoAttrs;
    } else {
      for (char** a = first->lud_attrs; *a != nullptr; ++a) want.attrs.emplace_back(*a);
    }
    want.scope = first->lud_scope;
    want.filter = first->lud_filter != nullptr ? first->lud_filter : "<null>";
    want.options = first->lud_options;
    expect_parsed(text, again, want);
    ldap_memfree(text);
    ldap_free_urldesc(again);
    ldap_free_urldesc(first);
  }
  // The shortest form for a record with only a host, and a plain scope.
  LDAPURLDesc* d = nullptr;
  // The plain parser adds the default filter, so the written form ends with it and keeps the named
  // port 389.
  ASSERT_EQ(ldap_url_parse("ldap://h:389/o=x?cn?one", &d), 0);
  char* text = ldap_url_desc2str(d);
  EXPECT_STREQ(text, "ldap://h:389/o=x?cn?one?(objectclass=*)");
  ldap_memfree(text);
  ldap_free_urldesc(d);
  EXPECT_EQ(ldap_url_desc2str(nullptr), nullptr);
}

}  // namespace
