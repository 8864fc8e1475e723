// Extended operations against a real slapd: who-am-i after anonymous, user
// and root binds, and password modify as the user (old password checked by
// the server, a generated password when none is sent), each new password
// proved by binding with it.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "ldap.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

class SlapdExtended : public SlapdTest<SlapdExtended> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 5;
    return o;
  }

 protected:
  void SetUp() override {
    SlapdTest<SlapdExtended>::SetUp();
    ld_ = open();
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  LDAP* open() {
    LDAP* ld = ldap_init("127.0.0.1", server().port());
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    return ld;
  }
  // Who-am-i on ld_, as text; "(none)" when the server sent no value.
  std::string whoami() {
    struct berval* id = nullptr;
    EXPECT_EQ(ldap_whoami_s(ld_, &id, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_SUCCESS);
    std::string out = id != nullptr ? std::string(id->bv_val, id->bv_len) : "(none)";
    ber_bvfree(id);
    return out;
  }
  bool binds(const std::string& dn, const std::string& password) {
    LDAP* ld = open();
    int rc = ldap_simple_bind_s(ld, dn.c_str(), password.c_str());
    ldap_unbind(ld);
    return rc == LDAP_SUCCESS;
  }
  LDAP* ld_ = nullptr;
};

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

TEST_F(SlapdExtended, WhoAmIFollowsTheBinds) {
  ASSERT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
  std::string anonymous = whoami();
  EXPECT_TRUE(anonymous.empty() || anonymous == "(none)") << anonymous;

  std::string user = person_dn(server().people(), 2);
  ASSERT_EQ(ldap_simple_bind_s(ld_, user.c_str(), person_password(2).c_str()), LDAP_SUCCESS);
  std::string id = whoami();
  EXPECT_TRUE(same_text(id, "dn:" + user)) << id;

  // The root DN, as slapd's own ldapwhoami reports it.
  ASSERT_EQ(ldap_simple_bind_s(ld_, server().admin_dn().c_str(), server().admin_password().c_str()),
            LDAP_SUCCESS);
  std::string tool;
  ASSERT_EQ(server().ldap_tool("ldapwhoami", {}, "", &tool), 0) << tool;
  while (!tool.empty() && (tool.back() == '\n' || tool.back() == '\r')) tool.pop_back();
  EXPECT_EQ(whoami(), tool);
}

TEST_F(SlapdExtended, PasswordModifyChangesThePasswordAsTheServerChecksIt) {
  std::string alice = person_dn(server().people(), 1);
  std::string first = person_password(1);
  ASSERT_EQ(ldap_simple_bind_s(ld_, alice.c_str(), first.c_str()), LDAP_SUCCESS);

  // A wrong old password is refused by the server and changes nothing.
  std::string wrong = "not-" + first;
  std::string second = "second-password";
  struct berval old_pw = {static_cast<ber_len_t>(wrong.size()), wrong.data()};
  struct berval new_pw = {static_cast<ber_len_t>(second.size()), second.data()};
  struct berval generated = {0, nullptr};
  int refused = ldap_passwd_s(ld_, nullptr, &old_pw, &new_pw, &generated, nullptr, nullptr);
  EXPECT_NE(refused, LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), refused);
  EXPECT_EQ(generated.bv_val, nullptr);
  EXPECT_TRUE(binds(alice, first));

  // The right one: the new password binds, the old one no longer does.
  old_pw = {static_cast<ber_len_t>(first.size()), first.data()};
  struct berval user = {static_cast<ber_len_t>(alice.size()), alice.data()};
  ASSERT_EQ(ldap_passwd_s(ld_, &user, &old_pw, &new_pw, &generated, nullptr, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(generated.bv_val, nullptr);
  EXPECT_TRUE(binds(alice, second));
  EXPECT_FALSE(binds(alice, first));

  // No new password: the server makes one up and sends it back.
  old_pw = {static_cast<ber_len_t>(second.size()), second.data()};
  ASSERT_EQ(ldap_passwd_s(ld_, nullptr, &old_pw, nullptr, &generated, nullptr, nullptr),
            LDAP_SUCCESS);
  ASSERT_NE(generated.bv_val, nullptr);
  ASSERT_GT(generated.bv_len, 0u);
  std::string made(generated.bv_val, generated.bv_len);
  ldap_memfree(generated.bv_val);
  EXPECT_TRUE(binds(alice, made));
  EXPECT_FALSE(binds(alice, second));
}

TEST_F(SlapdExtended, UnknownExtendedOperationGivesTheServersCode) {
  char* oid = nullptr;
  struct berval* value = nullptr;
  int rc = ldap_extended_operation_s(ld_, "1.2.3.4.5.6", nullptr, nullptr, nullptr, &oid, &value);
  EXPECT_EQ(rc, LDAP_PROTOCOL_ERROR);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, &text), LDAP_PROTOCOL_ERROR);
  EXPECT_STREQ(text, "unsupported extended operation");
  ldap_memfree(oid);
  ber_bvfree(value);
}

}  // namespace
}  // namespace almanac_test
