// Tests of filter building: every substitution form on a table of typed
// values, escaping, prefix and suffix, refusal of filters too long for the
// buffer (never written past it, never cut short), and that what is built
// is a filter the search path accepts.

#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>

#include <string>
#include <vector>

#include "operations/filter.h"

namespace {

// Return code and resulting buffer text of one ldap_create_filter call.
struct Built {
  int rc;
  std::string text;
};

// Passes size as the buffer length but allocates 8 extra guard bytes filled with '#'. Checking
// those bytes afterwards catches any write past the stated size. An empty word list is passed as
// null rather than as an array holding only the terminator.
Built build(const char* tmpl, const char* value, std::vector<const char*> words,
            const char* attr = nullptr, const char* prefix = nullptr, const char* suffix = nullptr,
            unsigned long size = 256) {
  std::vector<char*> w;
  for (const char* s : words) w.push_back(const_cast<char*>(s));
  w.push_back(nullptr);
  std::vector<char> buf(size + 8, '#');
  int rc = ldap_create_filter(buf.data(), size, tmpl, prefix, suffix, attr, value,
                              words.empty() ? nullptr : w.data());
  for (size_t i = size; i < buf.size(); ++i)
    EXPECT_EQ(buf[i], '#') << tmpl << ": written past the buffer";
  // Reading the text assumes the builder left a NUL inside the buffer. The refusal cases expect
  // that NUL at the very start.
  return {rc, std::string(buf.data())};
}

// Runs the text through almanac::encode_filter into a DER element, and only a zero return counts
// as accepted. The element and its buffer are freed in every case.
bool search_path_accepts(const std::string& filter) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  int rc = almanac::encode_filter(ber, filter.c_str());
  ber_free(ber, 1);
  return rc == 0;
}

TEST(FilterBuilder, SubstitutionsOnTypedValues) {
  // The cases cover the substitution forms. %v writes the value and %vN word N, where a missing
  // word or 0 writes nothing. %vN- writes from word N on, %v$ the last word, and %vN-M a range
  // whose end is clamped and which is empty when reversed. %e escapes "*" and backslashes as well,
  // while %v keeps existing escapes but escapes a trailing backslash. Both escape parentheses. %%
  // writes %, an unknown %q drops the %, and a trailing % is dropped.
  struct Case {
    const char* tmpl;
    const char* value;
    std::vector<const char*> words;
    const char* want;
  } cases[] = {
      {"(cn=%v*)", "ann lee", {"ann", "lee"}, "(cn=ann lee*)"},
      {"(cn=%e*)", "a*b", {"a*b"}, "(cn=a\\2ab*)"},
      {"(&(givenName=%v1)(sn=%v2-))",
       "ann kim lee",
       {"ann", "kim", "lee"},
       "(&(givenName=ann)(sn=kim lee))"},
      {"(&(givenName=%v1)(sn=%v2-))", "ann", {"ann"}, "(&(givenName=ann)(sn=))"},
      {"(sn=%v$)", "ann kim lee", {"ann", "kim", "lee"}, "(sn=lee)"},
      {"(sn=%v$)", "", {}, "(sn=)"},
      {"(sn=%v9)", "a b c", {"a", "b", "c"}, "(sn=)"},
      {"(sn=%v0)", "a b c", {"a", "b", "c"}, "(sn=)"},
      {"(cn=%v2-3)", "a b c d e", {"a", "b", "c", "d", "e"}, "(cn=b c)"},
      {"(cn=%v2-9)", "a b c", {"a", "b", "c"}, "(cn=b c)"},
      {"(cn=%v3-2)", "a b c", {"a", "b", "c"}, "(cn=)"},
      {"(cn=%e2)", "a *", {"a", "*"}, "(cn=\\2a)"},
      {"(cn=%v)", "a(b)c", {}, "(cn=a\\28b\\29c)"},
      {"(cn=%e)", "a(b)c", {}, "(cn=a\\28b\\29c)"},
      {"(cn=%v)", "a\\2ab", {}, "(cn=a\\2ab)"},
      {"(cn=%e)", "a\\2ab", {}, "(cn=a\\5c2ab)"},
      {"(cn=%v)", "a\\*b", {}, "(cn=a\\*b)"},
      {"(cn=%v)", "a\\2", {}, "(cn=a\\2)"},
      // A backslash at the end of the value cannot hide the template's ")".
      {"(cn=%v)", "ab\\", {}, "(cn=ab\\5c)"},
      {"(cn=%v)", nullptr, {}, "(cn=)"},
      {"(cn=%vx)", "v", {}, "(cn=vx)"},
      {"(%a=%v)", "x", {}, "(a=x)"},
      {"100%% %q", nullptr, {}, "100% q"},
      {"(cn=x)%", nullptr, {}, "(cn=x)"},
  };
  for (const Case& c : cases) {
    Built b = build(c.tmpl, c.value, c.words);
    EXPECT_EQ(b.rc, LDAP_SUCCESS) << c.tmpl;
    EXPECT_EQ(b.text, c.want) << c.tmpl << " with " << (c.value ? c.value : "(null)");
  }
  // %a takes the attr argument.
  EXPECT_EQ(build("(%a=%v)", "x", {}, "mail").text, "(mail=x)");
  // Prefix and suffix are written around the template's result with nothing added between them.
  EXPECT_EQ(build("(cn=%v)", "x", {}, nullptr, "(&(objectClass=person)", ")").text,
            "(&(objectClass=person)(cn=x))");
}

TEST(FilterBuilder, BuiltFiltersAreAcceptedByTheSearchPath) {
  // Whatever a user types, parentheses in it stay inside the value.
  const char* typed[] = {"ann lee", "a*b",  "x)(objectClass=*", "((", "\\",
                         "a\\",     "\\29", "*)(|(uid=x"};
  const char* templates[] = {"(cn=%v*)", "(cn=%e)", "(|(cn=%v)(sn=%v$))",
                             "(&(givenName=%v1)(sn=%v2-))"};
  // The tokenizer writes into the string it splits, so each value is copied first. The words point
  // into copy and are used only within this iteration.
  for (const char* value : typed) {
    char copy[64];
    std::snprintf(copy, sizeof copy, "%s", value);
    std::vector<const char*> words;
    char* last = nullptr;
    for (char* w = ldap_utf8strtok_r(copy, " ", &last); w != nullptr;
         w = ldap_utf8strtok_r(nullptr, " ", &last)) {
      words.push_back(w);
    }
    for (const char* tmpl : templates) {
      Built b = build(tmpl, value, words);
      ASSERT_EQ(b.rc, LDAP_SUCCESS);
      // Acceptance shows that parentheses and backslashes from the typed value were escaped and
      // never close the template's own parentheses.
      EXPECT_TRUE(search_path_accepts(b.text)) << tmpl << " with " << value << " gave " << b.text;
    }
  }
}

TEST(FilterBuilder, AFilterThatDoesNotFitIsRefusedWhole) {
  // 11 characters and the NUL need 12 bytes.
  EXPECT_EQ(build("(cn=abcdef)", nullptr, {}, nullptr, nullptr, nullptr, 12).text, "(cn=abcdef)");
  // Each case's buffer is too small by at least one byte. The builder must return the size-limit
  // error and leave an empty string, never a truncated filter. For example, "(cn=abcdef)" fails in
  // 11 bytes because its NUL needs a twelfth.
  struct Case {
    const char* tmpl;
    const char* value;
    const char* prefix;
    const char* suffix;
    unsigned long size;
  } cases[] = {
      {"(cn=abcdef)", nullptr, nullptr, nullptr, 8},
      {"(cn=abcdef)", nullptr, nullptr, nullptr, 11},
      {"cn=%v", "abcdef", nullptr, nullptr, 6},  // "cn=ab" would be a filter of its own
      {"(cn=%e)", "***", nullptr, nullptr, 12},  // an escape cut in half
      {"(cn=%v)", "x", "(&(objectClass=person)", ")", 16},
      {"(cn=%v)", "x", nullptr, "))))", 9},
      {"x", nullptr, nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    Built b = build(c.tmpl, c.value, {}, nullptr, c.prefix, c.suffix, c.size);
    EXPECT_EQ(b.rc, LDAP_SIZELIMIT_EXCEEDED) << c.tmpl << " in " << c.size;
    EXPECT_EQ(b.text, "") << c.tmpl << " in " << c.size;
    // An empty string is itself rejected by the search path, so a refused build cannot be sent as
    // a filter.
    EXPECT_FALSE(search_path_accepts(b.text));
  }
  // The longest value that fits the description's 1024-byte buffer, and one
  // byte more.
  std::string value(1024 - 1 - 5, 'x');
  // 1018 x's plus the five characters of "(cn=)" make 1023, leaving exactly the NUL.
  EXPECT_EQ(build("(cn=%v)", value.c_str(), {}, nullptr, nullptr, nullptr, 1024).rc, LDAP_SUCCESS);
  // One more x needs 1025 bytes and must be refused.
  value += 'x';
  EXPECT_EQ(build("(cn=%v)", value.c_str(), {}, nullptr, nullptr, nullptr, 1024).rc,
            LDAP_SIZELIMIT_EXCEEDED);
}

// A null buffer, a zero size or a null template is a parameter error. ldap_build_filter, given the
// same arguments, fills the buffer directly.
TEST(FilterBuilder, BadArgumentsAreRefused) {
  char buf[16];
  EXPECT_EQ(ldap_create_filter(nullptr, 16, "(cn=x)", nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_filter(buf, 0, "(cn=x)", nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_filter(buf, 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_build_filter(buf, sizeof buf, "(cn=%v)", nullptr, nullptr, nullptr, "y", nullptr),
            LDAP_SUCCESS);
  EXPECT_STREQ(buf, "(cn=y)");
}

}  // namespace
