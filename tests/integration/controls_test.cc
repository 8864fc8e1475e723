// The protocol controls against a real slapd: server-side sort of 10,000
// entries and virtual list view windows compared with what slapd's own
// ldapsearch gets, password policy warnings, grace logins, lockout and
// forced change read from bind responses, and proxied authorization.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/handles.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

// The DNs of a result chain, in order.
std::vector<std::string> dns_of(LDAP* ld, LDAPMessage* chain) {
  // ldap_first_entry and ldap_next_entry walk only entries, so references and the final result in
  // the chain are skipped.
  std::vector<std::string> out;
  for (LDAPMessage* e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    // A null DN is recorded as "" so the list keeps one slot per entry and positions stay
    // comparable with the tool's list.
    out.push_back(dn != nullptr ? dn : "");
    ldap_memfree(dn);
  }
  return out;
}

// The DNs ldapsearch printed ("dn: ..." lines), in order.
std::vector<std::string> dns_in(const std::string& ldif) {
  std::vector<std::string> out;
  std::istringstream in(ldif);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests only for the prefix. With ldif-wrap=no a DN is never folded, so
    // the rest of the line is the whole DN.
    if (line.rfind("dn: ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

// The outcome of one search with controls: its code, the DNs and the
// response controls of its result.
struct Searched {
  // rc is the return of ldap_search_ext_s and code is the result code parsed from the response.
  // Both start at -1 so an unset one shows.
  int rc = -1;
  int code = -1;
  std::vector<std::string> dns;
  // Owned by this struct and freed in its destructor.
  LDAPControl** controls = nullptr;
  ~Searched() { ldap_controls_free(controls); }
};

// The attribute list "1.1" asks for no attributes, so only DNs come back. The 120 s limit covers
// sorting 10,000 entries.
void search_with(LDAP* ld, const std::string& base, const char* filter, LDAPControl** ctrls,
                 Searched* out) {
  char* attrs[] = {const_cast<char*>("1.1"), nullptr};
  LDAPMessage* res = nullptr;
  struct timeval tv = {120, 0};
  out->rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter, attrs, 0, ctrls,
                              nullptr, &tv, 0, &res);
  // When no result message came back, only rc is set; dns stays empty and code stays -1.
  if (res == nullptr) return;
  out->dns = dns_of(ld, res);
  // The final 1 frees res here, after dns_of has finished reading it.
  EXPECT_EQ(ldap_parse_result(ld, res, &out->code, nullptr, nullptr, nullptr, &out->controls, 1),
            LDAP_SUCCESS);
}

class SlapdSortVlv : public SlapdTest<SlapdSortVlv> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 10000;
    o.enable_sort_and_vlv();
    return o;
  }

 protected:
  void SetUp() override {
    SlapdTest<SlapdSortVlv>::SetUp();
    // Each test gets a fresh v3 handle, and TearDown unbinds it.
    ld_ = v3_handle(server().port());
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  std::string people() const { return "ou=people," + server().base_dn(); }
  LDAPControl* sort_control(const char* keys, char critical) {
    SortKey** list = nullptr;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failure here leaves the control null.
    EXPECT_EQ(ldap_create_sort_keylist(&list, keys), 0);
    LDAPControl* c = nullptr;
    EXPECT_EQ(ldap_create_sort_control(ld_, list, critical, &c), LDAP_SUCCESS);
    ldap_free_sort_keylist(list);
    return c;
  }
  // ldapsearch's view of the same request, with its -E arguments.
  std::vector<std::string> tool_dns(const std::vector<std::string>& extensions) {
    // -LLL gives bare LDIF, and ldif-wrap=no keeps each DN on one line for dns_in.
    std::vector<std::string> args{"-LLL", "-o", "ldif-wrap=no", "-b", people()};
    for (const std::string& e : extensions) {
      args.push_back("-E");
      args.push_back(e);
    }
    args.push_back("(objectClass=inetOrgPerson)");
    // Asks for no attributes, as search_with does, so both sides list the same entries.
    args.push_back("1.1");
    std::string out;
    // The window mode then asks for the next window on standard input; "q"
    // is refused as a window, which ends the tool (with a failure status)
    // after the first window.
    int status = server().ldap_tool("ldapsearch", args, "q\n", &out);
    bool window = out.find("Press [") != std::string::npos;
    // A non-zero status is accepted only when the window prompt appeared, as happens after the
    // refused "q".
    EXPECT_TRUE(status == 0 || window) << out.substr(0, 500);
    // Everything from the prompt onward is cut off, so no prompt text is read as LDIF.
    return dns_in(out.substr(0, out.find("Press [")));
  }
  LDAP* ld_ = nullptr;
};

TEST_F(SlapdSortVlv, SortedSearchesMatchTheServersOwnTool) {
  struct Case {
    const char* keys;
    const char* tool;
  } cases[] = {{"sn:2.5.13.3", "sss=sn:2.5.13.3"}, {"-cn:2.5.13.3", "sss=-cn:2.5.13.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    LDAPControl* sort = sort_control(c.keys, 1);
    LDAPControl* ctrls[] = {sort, nullptr};
    Searched got;
    search_with(ld_, people(), "(objectClass=inetOrgPerson)", ctrls, &got);
    ldap_control_free(sort);
    ASSERT_EQ(got.rc, LDAP_SUCCESS);
    // All 10,000 people must come back in one response.
    ASSERT_EQ(got.dns.size(), 10000u);
    std::vector<std::string> want = tool_dns({c.tool});
    ASSERT_EQ(want.size(), 10000u);
    // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing two 10,000-element lists.
    EXPECT_TRUE(got.dns == want);
    ber_int_t result = -1;
    char* attribute = nullptr;
    ASSERT_EQ(ldap_parse_sort_control(ld_, got.controls, &result, &attribute), LDAP_SUCCESS);
    EXPECT_EQ(result, LDAP_SUCCESS);
    // On success the response names no failing attribute.
    EXPECT_EQ(attribute, nullptr);
  }
}

TEST_F(SlapdSortVlv, UnsortableAttributeGivesTheServersCode) {
  // cn has no ordering rule of its own in slapd's schema (nor has sn).
  LDAPControl* sort = sort_control("cn", 1);
  LDAPControl* ctrls[] = {sort, nullptr};
  Searched got;
  search_with(ld_, people(), "(objectClass=inetOrgPerson)", ctrls, &got);
  ldap_control_free(sort);
  // Both the call's return and the parsed result code carry the server's refusal, and no entries
  // come back.
  EXPECT_EQ(got.rc, LDAP_INAPPROPRIATE_MATCHING);
  EXPECT_EQ(got.code, LDAP_INAPPROPRIATE_MATCHING);
  EXPECT_TRUE(got.dns.empty());
  ber_int_t result = -1;
  char* attribute = nullptr;
  // The sort response is checked only when the server sent one.
  if (ldap_find_control(LDAP_CONTROL_SORTRESPONSE, got.controls) != nullptr) {
    ASSERT_EQ(ldap_parse_sort_control(ld_, got.controls, &result, &attribute), LDAP_SUCCESS);
    EXPECT_EQ(result, LDAP_INAPPROPRIATE_MATCHING);
    ldap_memfree(attribute);
  }
}

TEST_F(SlapdSortVlv, VirtualListWindowsMatchTheServersOwnTool) {
  struct Case {
    // Each request's numbers appear in the tool string in the same order. The last case gives its
    // assertion value after a colon instead of an offset.
    VirtualListRequest request;
    std::string tool;
  } cases[] = {
      {{2, 3, nullptr, 100, 0}, "vlv=2/3/100/0"},
      {{0, 4, nullptr, 1, 10000}, "vlv=0/4/1/10000"},
      {{5, 0, nullptr, 10000, 10000}, "vlv=5/0/10000/10000"},
      {{1, 2, const_cast<char*>("M"), 0, 0}, "vlv=1/2:M"},
  };
  // The whole sorted list, used to check that the reported target lies inside the returned window.
  std::vector<std::string> all = tool_dns({"sss=sn:2.5.13.3"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    LDAPControl* sort = sort_control("sn:2.5.13.3", 1);
    LDAPControl* vlv = nullptr;
    // Copied because c is const and the create call takes a non-const pointer.
    VirtualListRequest request = c.request;
    ASSERT_EQ(ldap_create_virtuallist_control(ld_, &request, &vlv), LDAP_SUCCESS);
    LDAPControl* ctrls[] = {sort, vlv, nullptr};
    Searched got;
    search_with(ld_, people(), "(objectClass=inetOrgPerson)", ctrls, &got);
    ldap_control_free(sort);
    ldap_control_free(vlv);
    ASSERT_EQ(got.rc, LDAP_SUCCESS);
    std::vector<std::string> want = tool_dns({"sss=sn:2.5.13.3", c.tool});
    EXPECT_FALSE(got.dns.empty());
    // Printing only the two sizes keeps a mismatch report short.
    EXPECT_TRUE(got.dns == want) << got.dns.size() << " entries against " << want.size();

    ber_int_t target = -1, count = -1, result = -1;
    ASSERT_EQ(ldap_parse_virtuallist_control(ld_, got.controls, &target, &count, &result),
              LDAP_SUCCESS);
    EXPECT_EQ(result, LDAP_SUCCESS);
    // The count is the size of the whole sorted list, not of the window.
    EXPECT_EQ(count, 10000);
    // With an offset the target must equal it. With the assertion value "M", the target is
    // wherever the server found it, so only the range checks below apply.
    if (c.request.assertion_value == nullptr) {
      EXPECT_EQ(target, c.request.offset);
    }
    // The target is the entry at its position in the whole sorted list.
    ASSERT_GE(target, 1);
    ASSERT_LE(static_cast<size_t>(target), all.size());
    // Positions are 1-based: an offset of 100 must put all[99] inside the window.
    EXPECT_NE(std::find(got.dns.begin(), got.dns.end(), all[target - 1]), got.dns.end());
  }
}

// A password policy of its own for the accounts below, which load with
// their policy state already set.
std::string policy_ldif(const std::string& suffix) {
  // Timestamps are relative to when the options are built, so each account's password age grows
  // while the suite runs.
  std::time_t now = std::time(nullptr);
  auto stamp = [](std::time_t t) {
    char buf[32];
    // UTC generalized time, the form the password policy attributes hold.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", std::gmtime(&t));
    return std::string(buf);
  };
  std::string policy = "cn=strict,ou=policies," + suffix;
  // pwdMaxAge and pwdExpireWarning are both 3600. A password younger than an hour is therefore
  // always in its warning period, and an older one has expired.
  std::string out = "dn: " + policy +
                    "\nobjectClass: top\nobjectClass: device\nobjectClass: pwdPolicy\ncn: strict\n"
                    "pwdAttribute: userPassword\npwdMaxAge: 3600\npwdExpireWarning: 3600\n"
                    "pwdGraceAuthNLimit: 3\npwdMustChange: TRUE\npwdAllowUserChange: TRUE\n"
                    "pwdLockout: TRUE\npwdMaxFailure: 3\n\n";
  auto person = [&](const std::string& uid, const std::string& extra) {
    return "dn: uid=" + uid + "," + suffix + "\nobjectClass: inetOrgPerson\nuid: " + uid +
           "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: pw-" + uid +
           "\npwdPolicySubentry: " + policy + "\n" + extra + "\n";
  };
  // Changed 600 s ago, so at most 3600 - 600 = 3000 s remain, inside the warning period.
  out += person("warned", "pwdChangedTime: " + stamp(now - 600) + "\n");
  // Changed 7200 s ago, past pwdMaxAge, so binds succeed only by using the three grace logins.
  out += person("graced", "pwdChangedTime: " + stamp(now - 7200) + "\n");
  // A recent change, but pwdReset with pwdMustChange makes the bind report that a change is
  // required.
  out += person("reset", "pwdChangedTime: " + stamp(now - 60) + "\npwdReset: TRUE\n");
  // A fresh password; this account serves the lockout test, which fails its binds on purpose.
  out += person("locked", "pwdChangedTime: " + stamp(now - 60) + "\n");
  return out;
}

class SlapdPasswordPolicy : public SlapdTest<SlapdPasswordPolicy> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.enable_password_policy(3);
    // Built with the options' own suffix so the DNs agree with base_dn().
    o.ldif += policy_ldif(o.suffix);
    return o;
  }

 protected:
  std::string dn(const std::string& uid) { return "uid=" + uid + "," + server().base_dn(); }
  // A simple bind that asks for the policy response; returns the bind's
  // code and the decoded control (false when there was none).
  struct Outcome {
    int code = -1;
    bool has_control = false;
    int expire = 0, grace = 0, error = 0;
  };
  // Uses a fresh handle per bind, so no earlier bind state carries over; the handle is unbound
  // before returning.
  Outcome bind(const std::string& uid, const std::string& password) {
    LDAP* ld = v3_handle(server().port());
    LDAPControl* request = nullptr;
    EXPECT_EQ(ldap_create_passwordpolicy_control(ld, &request), LDAP_SUCCESS);
    LDAPControl* ctrls[] = {request, nullptr};
    // The berval points into password, which outlives the bind call.
    struct berval cred = {static_cast<ber_len_t>(password.size()),
                          const_cast<char*>(password.data())};
    int msgid = -1;
    Outcome out;
    EXPECT_EQ(ldap_sasl_bind(ld, dn(uid).c_str(), LDAP_SASL_SIMPLE, &cred, ctrls, nullptr, &msgid),
              LDAP_SUCCESS);
    ldap_control_free(request);
    LDAPMessage* res = nullptr;
    struct timeval tv = {30, 0};
    EXPECT_EQ(ldap_result(ld, msgid, 1, &tv, &res), LDAP_RES_BIND);
    LDAPControl** response = nullptr;
    EXPECT_EQ(ldap_parse_result(ld, res, &out.code, nullptr, nullptr, nullptr, &response, 1),
              LDAP_SUCCESS);
    // LDAP_CONTROL_NOT_FOUND is the only accepted failure; has_control then stays false.
    int rc =
        ldap_parse_passwordpolicy_control_ext(ld, response, &out.expire, &out.grace, &out.error);
    out.has_control = rc == LDAP_SUCCESS;
    if (!out.has_control) {
      EXPECT_EQ(rc, LDAP_CONTROL_NOT_FOUND);
    }
    ldap_controls_free(response);
    ldap_unbind(ld);
    return out;
  }
};

TEST_F(SlapdPasswordPolicy, ExpiryWarningGivesTheSecondsLeft) {
  Outcome o = bind("warned", "pw-warned");
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  ASSERT_TRUE(o.has_control);
  // Changed ten minutes before the suite started, expiring after an hour.
  EXPECT_GT(o.expire, 2400);
  EXPECT_LE(o.expire, 3000);
  // A warning comes with a grace count of -1 and error 0xffff, which err2txt maps to "No error".
  EXPECT_EQ(o.grace, -1);
  EXPECT_EQ(o.error, 0xffff);
  EXPECT_STREQ(ldap_passwordpolicy_err2txt(o.error), "No error");
}

TEST_F(SlapdPasswordPolicy, ExpiredPasswordUsesGraceLogins) {
  Outcome first = bind("graced", "pw-graced");
  EXPECT_EQ(first.code, LDAP_SUCCESS);
  ASSERT_TRUE(first.has_control);
  // An expired password reports no expiry time, only the grace logins left: 3 allowed, one used,
  // so 2.
  EXPECT_EQ(first.expire, -1);
  EXPECT_EQ(first.grace, 2);
  // Each successful bind uses one more grace login, so the count falls to 1.
  Outcome second = bind("graced", "pw-graced");
  EXPECT_EQ(second.grace, 1);
}

TEST_F(SlapdPasswordPolicy, AccountLocksAfterThreeFailures) {
  // Three wrong passwords reach pwdMaxFailure of 3.
  for (int i = 0; i < 3; ++i) {
    Outcome bad = bind("locked", "wrong");
    EXPECT_EQ(bad.code, LDAP_INVALID_CREDENTIALS);
  }
  // Once locked, even the right password fails, and the policy control gives the reason.
  Outcome o = bind("locked", "pw-locked");
  EXPECT_EQ(o.code, LDAP_INVALID_CREDENTIALS);
  ASSERT_TRUE(o.has_control);
  EXPECT_EQ(o.error, LDAP_PP_ACCOUNT_LOCKED);
  EXPECT_STREQ(ldap_passwordpolicy_err2txt(o.error), "Account locked");
}

TEST_F(SlapdPasswordPolicy, ResetPasswordMustBeChanged) {
  Outcome o = bind("reset", "pw-reset");
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  ASSERT_TRUE(o.has_control);
  EXPECT_EQ(o.error, LDAP_PP_CHANGE_AFTER_RESET);
  EXPECT_STREQ(ldap_passwordpolicy_err2txt(o.error), "Password must be changed");
}

// The code expected both from the refused search and from the handle's stored error.
constexpr int kProxyAuthorizationRefused = 123;

// Three accounts: "proxy" may act as "owner" (authzTo), "nobody" may not.
std::string authorization_ldif(const std::string& suffix) {
  std::string out;
  for (const char* uid : {"owner", "proxy", "nobody"}) {
    out += std::string("dn: uid=") + uid + "," + suffix +
           "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuserPassword: pw-" + uid + "\n";
    // Only proxy gets authzTo, naming owner as the identity it may take; the authz-policy setting
    // below makes the server consult this attribute.
    if (std::string(uid) == "proxy") out += "authzTo: dn:uid=owner," + suffix + "\n";
    out += "\n";
  }
  return out;
}

class SlapdAuthorization : public SlapdTest<SlapdAuthorization> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.global_config.push_back("authz-policy to");
    // Replaces any LDIF already set in the options, so these three accounts are what gets loaded.
    o.ldif = authorization_ldif(o.suffix);
    return o;
  }

 protected:
  std::string dn(const std::string& uid) { return "uid=" + uid + "," + server().base_dn(); }
  LDAP* bound_as(const std::string& uid) {
    LDAP* ld = v3_handle(server().port());
    // Each account's password is "pw-" followed by its uid, as loaded from authorization_ldif.
    EXPECT_EQ(ldap_simple_bind_s(ld, dn(uid).c_str(), ("pw-" + uid).c_str()), LDAP_SUCCESS);
    return ld;
  }
  // Reads the owner's userPassword with the given controls; the code and
  // whether the attribute came back.
  int read_password(LDAP* ld, LDAPControl** ctrls, bool* visible) {
    char* attrs[] = {const_cast<char*>("userPassword"), nullptr};
    LDAPMessage* res = nullptr;
    struct timeval tv = {30, 0};
    // A base search on the owner's entry. rc is returned as is, even when the search failed.
    int rc = ldap_search_ext_s(ld, dn("owner").c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, ctrls,
                               nullptr, &tv, 0, &res);
    *visible = false;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (e != nullptr) {
      struct berval** v = ldap_get_values_len(ld, e, "userPassword");
      *visible = v != nullptr;
      ldap_value_free_len(v);
    }
    ldap_msgfree(res);
    return rc;
  }
};

TEST_F(SlapdAuthorization, ProxiedAuthorizationActsAsTheIdentityWhenAllowed) {
  std::string target = "dn:" + dn("owner");
  LDAP* ld = bound_as("proxy");
  bool visible = true;
  // Without the control, proxy reads as itself, and the owner's password is withheld.
  ASSERT_EQ(read_password(ld, nullptr, &visible), LDAP_SUCCESS);
  EXPECT_FALSE(visible);  // someone else's password stays hidden

  LDAPControl* proxy = nullptr;
  ASSERT_EQ(ldap_create_proxiedauth_control(ld, target.c_str(), &proxy), LDAP_SUCCESS);
  LDAPControl* ctrls[] = {proxy, nullptr};
  // With the control, the same handle reads as owner.
  ASSERT_EQ(read_password(ld, ctrls, &visible), LDAP_SUCCESS);
  EXPECT_TRUE(visible);  // the owner reads their own
  ldap_unbind(ld);

  // Without authzTo rights the server refuses.
  ld = bound_as("nobody");
  // ctrls still holds the control naming owner, but nobody has no authzTo value.
  EXPECT_EQ(read_password(ld, ctrls, &visible), kProxyAuthorizationRefused);
  // The handle keeps the refusal as its last error, with the same code.
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), kProxyAuthorizationRefused);
  ldap_control_free(proxy);
  ldap_unbind(ld);
}

}  // namespace
}  // namespace almanac_test
