// The SASL settings of a handle beside the security properties: the realm,
// the asserted external strength, the minimum and maximum strength and the
// buffer size over LDAP_OPT_X_SASL_SECPROPS, and the read-only list of
// mechanisms and user name.

#include <ldap.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session/handle.h"
#include "sasl/secprops.h"
#include "sasl/settings.h"

namespace {

struct HandleFree {
  void operator()(LDAP* ld) const { almanac::free_handle(ld); }
};
using HandlePtr = std::unique_ptr<LDAP, HandleFree>;

ber_len_t get_number(LDAP* ld, int option) {
  ber_len_t v = 12345;
  EXPECT_EQ(ldap_get_option(ld, option, &v), 0);
  return v;
}

TEST(SaslSettings, NumbersOverrideTheSecurityPropertiesText) {
  HandlePtr ld(ldap_init("127.0.0.1", 0));
  // The defaults in effect before anything is set.
  EXPECT_EQ(get_number(ld.get(), LDAP_OPT_X_SASL_SSF_MIN), 0u);
  EXPECT_EQ(get_number(ld.get(), LDAP_OPT_X_SASL_SSF_MAX), 0x7fffffffu);
  EXPECT_EQ(get_number(ld.get(), LDAP_OPT_X_SASL_MAXBUFSIZE), 0x10000u);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SECPROPS, "minssf=56,maxssf=128,noplain"), 0);
  EXPECT_EQ(get_number(ld.get(), LDAP_OPT_X_SASL_SSF_MIN), 56u);
  ber_len_t max = 256;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF_MAX, &max), 0);
  ber_len_t buffer = 4096;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_MAXBUFSIZE, &buffer), 0);
  // What a bind will use: the text, with the options over it.
  almanac::SecurityProperties props;
  ASSERT_TRUE(almanac::effective_security_properties(ld.get(), almanac::kDefaultSecurityProperties, &props));
  EXPECT_EQ(props.min_ssf, 56u);
  EXPECT_EQ(props.max_ssf, 256u);
  EXPECT_EQ(props.max_buffer, 4096u);
  EXPECT_EQ(props.flags, almanac::kSecNoPlain);
  ber_len_t external = 112;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF_EXTERNAL, &external), 0);
  EXPECT_EQ(ld->sasl->ssf_external, 112u);
  EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_SSF_EXTERNAL, &external), -1);
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_SSF_MIN, nullptr), -1);
  // Handles only, as the security properties.
  EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_SSF_MIN, &max), -1);
}

TEST(SaslSettings, RealmUserNameAndMechanisms) {
  HandlePtr ld(ldap_init("127.0.0.1", 0));
  char* text = reinterpret_cast<char*>(1);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_REALM, &text), 0);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_REALM, "EXAMPLE.COM"), 0);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_REALM, &text), 0);
  EXPECT_STREQ(text, "EXAMPLE.COM");
  ldap_memfree(text);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_REALM, nullptr), 0);
  EXPECT_EQ(ld->sasl->realm, nullptr);
  // No bind yet: no user name. Read-only.
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_USERNAME, &text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_USERNAME, "x"), -1);
  char** mechanisms = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_MECHLIST, &mechanisms), 0);
#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)
  ASSERT_NE(mechanisms, nullptr);
  bool plain = false;
  for (char** m = mechanisms; *m != nullptr; ++m) plain = plain || std::string(*m) == "PLAIN";
  EXPECT_TRUE(plain);
#else
  EXPECT_EQ(mechanisms, nullptr);
#endif
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_MECHLIST, mechanisms), -1);
}

}  // namespace
