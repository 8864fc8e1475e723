// The protocol trace without a server: what the description of each kind
// of message says and hides, the hex dump, the options and the level
// parsing of ALMANAC_TRACE.

#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lber.h"
#include "ldap.h"
#include "unit/core/core_fixture.h"

namespace {

// Collects each line the trace writes; all() puts a newline after every line so one find can
// search the whole output.
struct Captured {
  std::vector<std::string> lines;
  std::string all() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
};

// Called once per trace line; arg is the value set with LDAP_OPT_X_TRACE_ARGUMENT, which every
// caller here makes a Captured.
void LDAP_CALLBACK capture(LDAP*, const char* line, void* arg) {
  static_cast<Captured*>(arg)->lines.emplace_back(line);
}

// The bytes of an encoded message (ber_printf's output).
struct Encoded {
  // A DER element that the cases fill with ber_printf; the destructor frees it together with its
  // buffer.
  BerElement* ber = ber_alloc_t(BER_ALLOC_DER);
  ~Encoded() { ber_free(ber, 1); }
  // Returns a pointer into flat, so it stays valid until the next call or until the Encoded is
  // destroyed.
  const unsigned char* bytes() const {
    struct berval* bv = nullptr;
    ber_flatten(ber, &bv);
    flat.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    return reinterpret_cast<const unsigned char*>(flat.data());
  }
  // flat is filled only by bytes(), so size() is zero until bytes() has run.
  size_t size() const { return flat.size(); }
  // mutable so that the const bytes() can store the flattened copy.
  mutable std::string flat;
};

// Bytes "a b c" as the dump shows them, to look for a secret in it.
std::string hex_of(const std::string& s) {
  // Two lowercase digits per byte, spaced: "ab" becomes "61 62".
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Each test gets a new handle tracing at LDAP_TRACE_MESSAGES into out_ through capture; TearDown
// unbinds it.
class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    int level = LDAP_TRACE_MESSAGES;
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
    ASSERT_EQ(
        ldap_set_option(ld_, LDAP_OPT_X_TRACE_FUNCTION, reinterpret_cast<const void*>(&capture)),
        0);
    // out_ is a fixture member, so it outlives the handle that TearDown unbinds.
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TRACE_ARGUMENT, &out_), 0);
  }
  void TearDown() override { ldap_unbind(ld_); }

  // Describes a request (whole message) and returns every line.
  std::string request(const Encoded& e, almanac::TraceMark* mark = nullptr) {
    // Earlier lines are dropped so the result holds only this message's lines.
    out_.lines.clear();
    // bytes() must come before e.size(), which reads the copy bytes() fills.
    const unsigned char* b = e.bytes();
    almanac::trace_request(ld_, "127.0.0.1", 389, b, e.size(), mark);
    return out_.all();
  }
  // Describes a response (the contents of the outer SEQUENCE).
  std::string response(const Encoded& e, almanac::TraceMark* mark = nullptr) {
    out_.lines.clear();
    const unsigned char* b = e.bytes();
    // Skips the outer tag and its length: one length byte in short form, plus b[1] & 0x7f more in
    // long form, so 0x82 gives skip 4 and the pointer lands on the message ID.
    size_t skip = 2 + ((b[1] & 0x80) ? (b[1] & 0x7f) : 0);
    almanac::trace_response(ld_, "127.0.0.1", 389, b + skip, e.size() - skip, mark);
    return out_.all();
  }

  LDAP* ld_ = nullptr;
  Captured out_;
};

TEST_F(TraceTest, RequestsAreDescribedAndTheirSecretsHidden) {
  // Each case builds one request, names text its description must contain, and secrets that may
  // appear neither as text nor in hex.
  struct Case {
    const char* name;
    std::string (*build)(Encoded&);
    std::vector<std::string> shown;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"simple bind",
       [](Encoded& e) {
         // Message 1, tag 0x60, version 3, then the password at context tag 0x80; "o" takes an
         // explicit length, which the trace reports as 11 bytes hidden.
         ber_printf(e.ber, "{it{isto}}", 1, 0x60, 3, "cn=admin,dc=example,dc=com", 0x80,
                    "s3cr3t-b1nd", 11);
         return std::string();
       },
       {"-> 127.0.0.1:389 #1 bind v3 dn=\"cn=admin,dc=example,dc=com\" simple password (11 bytes "
        "hidden)"},
       {"s3cr3t-b1nd"}},
      {"SASL bind",
       [](Encoded& e) {
         // The credentials hold NULs, hence the explicit length: one NUL, "alice", one NUL and
         // "pl41n-pw" make 1+5+1+8 = 15 bytes.
         ber_printf(e.ber, "{it{ist{so}}}", 2, 0x60, 3, "", 0xa3, "PLAIN", "\0alice\0pl41n-pw", 15);
         return std::string();
       },
       {"#2 bind v3 dn=\"\" sasl mechanism=PLAIN credentials (15 bytes hidden)"},
       {"pl41n-pw", "alice"}},
      {"search with a password in its filter",
       [](Encoded& e) {
         // One search built over three calls, the braces opened here closed by the last call;
         // scope 2 and deref 0 appear as sub and never.
         ber_printf(e.ber, "{it{seeiib", 3, 0x63, "dc=example,dc=com", 2, 0, 10, 0, 0);
         // The filter nests an AND (0xa0) of two equalities (0xa3), a substring (0xa4) with
         // initial and final parts, and a greater-or-equal (0xa5); "f1lt3r-pw" is 9 bytes and
         // "pwd-ge" 6, and the attribute with the ";x" option is hidden as well.
         ber_printf(e.ber, "t{t{ss}t{ss}t{s{tsts}}t{ss}}", 0xa0, 0xa3, "uid", "bob", 0xa3,
                    "userPassword", "f1lt3r-pw", 0xa4, "cn", 0x80, "a", 0x82, "z", 0xa5,
                    "unicodePwd;x", "pwd-ge");
         // Closes the filter, lists two attributes and adds controls (0xa0) holding one OID.
         ber_printf(e.ber, "{ss}}t{{s}}}", "cn", "mail", 0xa0, "1.2.840.113556.1.4.319");
         return std::string();
       },
       {"#3 search base=\"dc=example,dc=com\" scope=sub deref=never size=10 time=0 "
        "filter=(&(uid=bob)"
        "(userPassword=(9 bytes hidden))(cn=a*z)(unicodePwd;x>=(6 bytes hidden))) attrs=cn,mail "
        "controls=1.2.840.113556.1.4.319"},
       {"f1lt3r-pw", "pwd-ge"}},
      {"add with password attributes, one named by the application",
       [](Encoded& e) {
         // The numeric OID attribute and x-pin are both hidden; x-pin only because of the list set
         // below the cases. "add3d-pw" is 8 bytes.
         ber_printf(e.ber, "{it{s{{s[ss]}{s[s]}{s[s]}}}}", 4, 0x68, "uid=new,dc=example,dc=com",
                    "objectClass", "top", "person", "2.5.4.35", "add3d-pw", "x-pin", "1234-9876");
         return std::string();
       },
       {"#4 add dn=\"uid=new,dc=example,dc=com\" objectClass(2),2.5.4.35(1, 8 bytes hidden),"
        "x-pin(1, 9 bytes hidden)"},
       {"add3d-pw", "1234-9876"}},
      {"modify of a password",
       [](Encoded& e) {
         // Operation 2 is described as replace and 0 as add; the upper-case name with ";binary" is
         // still treated as a password.
         ber_printf(e.ber, "{it{s{{e{s[s]}}{e{s[s]}}}}}", 5, 0x66, "uid=bob", 2,
                    "USERPASSWORD;binary", "m0d-pw", 0, "mail", "bob@example.com");
         return std::string();
       },
       {"#5 modify dn=\"uid=bob\" replace USERPASSWORD;binary(1, 6 bytes hidden), add mail(1)"},
       {"m0d-pw"}},
      {"compare of a password",
       [](Encoded& e) {
         ber_printf(e.ber, "{it{s{ss}}}", 6, 0x6e, "uid=bob", "userPassword", "cmp-pw");
         return std::string();
       },
       {"#6 compare dn=\"uid=bob\" userPassword=(6 bytes hidden)"},
       {"cmp-pw"}},
      {"password modify",
       [](Encoded& e) {
         // The value at 0x81 is hidden whole, so the old and new passwords inside it never show: 2
         // header bytes plus two 5-byte fields make 12.
         ber_printf(e.ber, "{it{tsto}}", 7, 0x77, 0x80, "1.3.6.1.4.1.4203.1.11.1", 0x81,
                    "\x30\x0a\x81\x03old\x82\x03new", 12);
         return std::string();
       },
       {"#7 extended 1.3.6.1.4.1.4203.1.11.1 value (12 bytes hidden)"},
       {"old", "new"}},
      {"rename",
       [](Encoded& e) {
         // A rename with nothing secret, to check that plain fields are still shown.
         ber_printf(e.ber, "{it{ssbts}}", 8, 0x6c, "cn=a,dc=x", "cn=b", 1, 0x80, "ou=y,dc=x");
         return std::string();
       },
       {"#8 rename dn=\"cn=a,dc=x\" newrdn=\"cn=b\" deleteoldrdn newsuperior=\"ou=y,dc=x\""},
       {}},
  };
  // Attributes the application adds to the built-in ones.
  char pin[] = "x-pin";
  // A null-terminated list; x-pin is what makes the add case hide its value.
  char* extra[] = {pin, nullptr};
  // Set once on the handle, before any case is traced.
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, extra), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e;
    c.build(e);
    std::string text = request(e);
    for (const std::string& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << text;
    for (const std::string& s : c.secrets) {
      // Both the text and its hex dump form are searched for each secret.
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in\n" << text;
      EXPECT_EQ(text.find(hex_of(s)), std::string::npos) << s << " dumped in\n" << text;
    }
    // The dump follows the line at level 2.
    EXPECT_GT(out_.lines.size(), 1u) << text;
  }
}

TEST_F(TraceTest, ResponsesShowCodeTextCountsAndHideSecrets) {
  // The same mark goes to all three messages with ID 9; the result's entries=1 references=1 match
  // the one entry and one reference traced before it.
  almanac::TraceMark mark{};
  {
    Encoded e;
    // "{SSHA}h4sh3d-pw" is 6 + 9 = 15 bytes, the count the entry line shows.
    ber_printf(e.ber, "{it{s{{s[ss]}{s[s]}}}}", 9, 0x64, "uid=bob,dc=x", "cn", "Bob", "Robert",
               "userPassword", "{SSHA}h4sh3d-pw");
    std::string text = response(e, &mark);
    EXPECT_NE(
        text.find(
            "<- 127.0.0.1:389 #9 entry dn=\"uid=bob,dc=x\" cn(2),userPassword(1, 15 bytes hidden)"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("h4sh3d"), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_of("h4sh3d")), std::string::npos) << text;
  }
  {
    Encoded e;
    ber_printf(e.ber, "{it{s}}", 9, 0x73, "ldap://127.0.0.1:1/dc=y");
    EXPECT_NE(response(e, &mark).find("#9 reference \"ldap://127.0.0.1:1/dc=y\""),
              std::string::npos);
  }
  {
    Encoded e;
    // A search done (0x65) with code 0, then controls holding one control whose critical flag is
    // set.
    ber_printf(e.ber, "{it{ess}t{{sb}}}", 9, 0x65, 0, "", "", 0xa0, "1.2.3", 1);
    std::string text = response(e, &mark);
    EXPECT_NE(
        text.find("#9 search result 0 (Success) entries=1 references=1 controls=1.2.3(critical)"),
        std::string::npos)
        << text;
  }
  {
    Encoded e;
    // The text holds a newline and quotes, which come out as a backslash and two hex digits: \0a
    // and \22.
    ber_printf(e.ber, "{it{esst{s}}}", 1, 0x61, 49, "dc=example", "bad\ncredentials \"here\"", 0xa3,
               "ldap://other/");
    std::string text = response(e);
    // The server's text cannot break the line or forge another.
    EXPECT_NE(text.find("#1 bind result 49 (Invalid credentials) matched=\"dc=example\" "
                        "text=\"bad\\0acredentials \\22here\\22\" referrals=\"ldap://other/\""),
              std::string::npos)
        << text;
  }
  {
    // A password modify's generated password comes back in the response
    // value: hidden when the request was one.
    Encoded req;
    // A password modify with only its OID sets pm.hide_reply_value, which the response below
    // reads.
    ber_printf(req.ber, "{it{ts}}", 10, 0x77, 0x80, "1.3.6.1.4.1.4203.1.11.1");
    // A new mark, so only this request sets the flag.
    almanac::TraceMark pm{};
    request(req, &pm);
    EXPECT_EQ(pm.hide_reply_value, 1);
    Encoded e;
    // The value at 0x8b: 4 header bytes and "g3n-pw" make 10 bytes, all hidden.
    ber_printf(e.ber, "{it{essto}}", 10, 0x78, 0, "", "", 0x8b, "\x30\x08\x80\x06g3n-pw", 10);
    std::string text = response(e, &pm);
    EXPECT_NE(text.find("#10 extended result 0 (Success) value (10 bytes hidden)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("g3n-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_of("g3n-pw")), std::string::npos) << text;
  }
}

TEST_F(TraceTest, WhatCannotBeDecodedIsHiddenInTheDump) {
  // A simple bind cut short after its DN: the password's place is not
  // understood, so nothing after the message ID is dumped.
  Encoded e;
  ber_printf(e.ber, "{it{isto}}", 1, 0x60, 3, "cn=x", 0x80, "tr4ncat3d", 9);
  const unsigned char* b = e.bytes();
  std::string cut(reinterpret_cast<const char*>(b), e.size());
  // The outer length is short form here, so lowering it by 3 and passing 3 fewer bytes keeps it
  // consistent while the inner bind runs past the end.
  cut[1] = static_cast<char>(cut[1] - 3);  // the outer length no longer covers the end
  out_.lines.clear();
  almanac::trace_request(ld_, nullptr, 389, reinterpret_cast<const unsigned char*>(cut.data()),
                         cut.size() - 3, nullptr);
  std::string text = out_.all();
  EXPECT_NE(text.find("not understood"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes hidden)"), std::string::npos) << text;
  EXPECT_EQ(text.find("tr4nc"), std::string::npos) << text;
  EXPECT_EQ(text.find(hex_of("tr4nc")), std::string::npos) << text;

  // Garbage of every short length never crashes and never shows its bytes.
  const std::string noise = "\x30\x84\xff\xff\xff\xff\x02\x01\x01\x60\x80\x1f\x81\x81\x81\x81";
  // Every prefix of the noise, from empty to whole, goes to both functions; each must write at
  // least one line, and no line may hold the noise's 0xff byte.
  for (size_t n = 0; n <= noise.size(); ++n) {
    out_.lines.clear();
    almanac::trace_response(ld_, "h", 1, reinterpret_cast<const unsigned char*>(noise.data()), n,
                            nullptr);
    almanac::trace_request(ld_, "h", 1, reinterpret_cast<const unsigned char*>(noise.data()), n,
                           nullptr);
    EXPECT_FALSE(out_.lines.empty());
    for (const std::string& l : out_.lines) EXPECT_EQ(l.find("\xff"), std::string::npos);
  }
}

// At LDAP_TRACE_EVENTS a request gives one line and no dump.
TEST_F(TraceTest, LevelOneHasNoDump) {
  int level = LDAP_TRACE_EVENTS;
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
  Encoded e;
  ber_printf(e.ber, "{it{isto}}", 1, 0x60, 3, "", 0x80, "", 0);
  request(e);
  ASSERT_EQ(out_.lines.size(), 1u);
  // rfind from position 0 tests that the line starts with the prefix.
  EXPECT_EQ(out_.lines[0].rfind("ldap 0x", 0), 0u) << out_.lines[0];
}

TEST(TraceOptions, LevelsFunctionsAndListsOnHandlesAndDefaults) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  int level = -1;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
  EXPECT_EQ(level, 0);  // off unless asked (the tests run without ALMANAC_TRACE)
  struct {
    int set;
    int rc;
    int got;
  } levels[] = {{1, 0, 1}, {2, 0, 2}, {9, 0, 2}, {0, 0, 0}, {-1, -1, 0}, {-5, -1, 0}};
  for (const auto& c : levels) {
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_LEVEL, &c.set), c.rc) << c.set;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
    EXPECT_EQ(level, c.got) << c.set;
  }
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_LEVEL, nullptr), -1);
  // The refused null value leaves LDAP_PARAM_ERROR as the handle's error.
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);

  // A null function restores the default writer.
  LDAP_TRACE_CALLBACK* fn = &capture;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_FUNCTION, reinterpret_cast<const void*>(fn)), 0);
  fn = nullptr;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_FUNCTION, &fn), 0);
  EXPECT_EQ(fn, &capture);
  // A null function reads back as null.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_FUNCTION, nullptr), 0);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_FUNCTION, &fn), 0);
  EXPECT_EQ(fn, nullptr);

  // The list is copied in and out.
  char a[] = "sambaNTPassword";
  char* list[] = {a, nullptr};
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, list), 0);
  // Changing the caller's string after the set does not change the stored copy, which reads back
  // unchanged.
  a[0] = 'X';
  char** got = nullptr;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got[0], "sambaNTPassword");
  EXPECT_EQ(got[1], nullptr);
  // got is a copy owned by the caller and freed with ldap_value_free.
  ldap_value_free(got);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, nullptr), 0);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, &got), 0);
  EXPECT_EQ(got, nullptr);
  ldap_unbind(ld);

  // The defaults' settings are copied into new handles, not shared.
  Captured out;
  int two = 2;
  // Settings on the defaults (null handle) are copied by ldap_init; resetting the defaults just
  // after leaves the new handle at level 2, writing through capture into out.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_LEVEL, &two), 0);
  ASSERT_EQ(
      ldap_set_option(nullptr, LDAP_OPT_X_TRACE_FUNCTION, reinterpret_cast<const void*>(&capture)),
      0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_ARGUMENT, &out), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, list), 0);
  ld = ldap_init("127.0.0.1", 389);
  int zero = 0;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_LEVEL, &zero), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_FUNCTION, nullptr), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, nullptr), 0);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
  EXPECT_EQ(level, 2);
  almanac::trace_event(ld, "hello %d", 7);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find(": hello 7"), std::string::npos);
  // a[0] was changed to 'X' before list was given to the defaults, so the copied list holds
  // "XambaNTPassword".
  EXPECT_TRUE(almanac::is_secret_attribute(ld, "XambaNTPassword", 15));
  ldap_unbind(ld);
}

// Null, empty, "0" and "-0" give 0; "-1" and numbers above 2, even overflowing ones, give 2; text
// that is not a whole number gives 1.
TEST(TraceOptions, EnvironmentLevels) {
  struct {
    const char* text;
    int level;
  } cases[] = {{nullptr, 0},       {"", 0},      {"0", 0},  {"1", 1},  {"2", 2},   {"3", 2},
               {"99999999999", 2}, {"-1", 2},    {"-0", 0}, {"+1", 1}, {"yes", 1}, {"1x", 1},
               {"-", 1},           {"\xff\n", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(almanac::parse_trace_level(c.text), c.level)
        << (c.text != nullptr ? c.text : "(null)");
  }
}

TEST(TraceOptions, SettingsSurviveAllocationFailure) {
  using almanac_test::AllocFault;
  almanac_test::use_counting_hooks();
  char a[] = "pin";
  char b[] = "otherSecret";
  char* list[] = {a, b, nullptr};
  // The list set on a handle: all or nothing.
  for (long n = 1; n < 100; ++n) {
    LDAP* ld = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld, nullptr);
    almanac_test::clear_error(ld);
    // Counted after ldap_init, so only blocks from the set itself are compared.
    long before = AllocFault::live_blocks();
    AllocFault::fail_at(n);
    int rc = ldap_set_option(ld, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, list);
    bool fired = AllocFault::fired();
    AllocFault::disable();
    EXPECT_EQ(rc, fired ? -1 : 0) << n;
    // A failed set must leave the handle's list as it was, without otherSecret.
    EXPECT_EQ(almanac::is_secret_attribute(ld, "otherSecret", 11), !fired) << n;
    if (fired) {
      EXPECT_EQ(AllocFault::live_blocks(), before) << "allocation " << n;
    }
    almanac_test::clear_error(ld);
    almanac::free_handle(ld);
    if (!fired) break;
  }
  // A handle copied from defaults that hold settings: made whole or not at
  // all, with nothing left behind.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, list), 0);
  almanac_test::clear_error(nullptr);
  // ldap_init may return null under a failure; a handle it does return must hold the whole copied
  // list.
  almanac_test::alloc_sweep([&](long) {
    LDAP* ld = ldap_init("127.0.0.1", 389);
    if (ld != nullptr) {
      EXPECT_TRUE(almanac::is_secret_attribute(ld, "pin", 3));
      almanac::free_handle(ld);
    }
  });
  // The defaults are reset so later tests start without a list.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES, nullptr), 0);
}

}  // namespace
