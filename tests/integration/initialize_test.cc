// Handles made from URLs (ldap_initialize) against a real slapd: a list
// whose first server is down, a local socket, and the time-out of the
// synchronous calls (LDAP_OPT_TIMEOUT) against a server that never
// answers.

#include <ldap.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/launcher.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::SlapdOptions;
using almanac_test::SlapdTest;

class InitializeTest : public SlapdTest<InitializeTest> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.ldapi = true;
    o.ipv6 = false;
    return o;
  }

 protected:
  // The number of entries under the suffix, or -1 with the code in *rc.
  static int count_children(LDAP* ld, int* rc) {
    LDAPMessage* res = nullptr;
    *rc = ldap_search_ext_s(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                            nullptr, nullptr, nullptr, 0, &res);
    int n = *rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
    ldap_msgfree(res);
    return n;
  }
};

TEST_F(InitializeTest, ListsPassOverDeadServersAndLocalSocketsWork) {
  std::string dead = "ldap://127.0.0.1:" + std::to_string(almanac_test::free_port());
  const std::string lists[] = {dead + " " + server().url(), dead + "," + server().url() + "/ignored?cn?sub",
                               server().ldapi_url()};
  for (const std::string& uris : lists) {
    SCOPED_TRACE(uris);
    LDAP* ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, uris.c_str()), LDAP_SUCCESS);
    int rc = -1;
    EXPECT_GT(count_children(ld, &rc), 0);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(ldap_unbind_ext_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  }
  // Only dead servers: the first request fails, the handle was made.
  LDAP* ld = nullptr;
  ASSERT_EQ(ldap_initialize(&ld, dead.c_str()), LDAP_SUCCESS);
  int rc = -1;
  EXPECT_EQ(count_children(ld, &rc), -1);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << rc;
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST_F(InitializeTest, SynchronousCallsStopAtTheHandleTimeout) {
  int port = 0;
  int silent = almanac_test::silent_listener(&port);
  ASSERT_GE(silent, 0);
  LDAP* ld = nullptr;
  std::string url = "ldap://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
  struct timeval tv = {1, 0};
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv), 0);
  auto start = std::chrono::steady_clock::now();
  struct berval cred = {0, nullptr};
  EXPECT_EQ(ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr), LDAP_TIMEOUT);
  int rc = -1;
  EXPECT_EQ(count_children(ld, &rc), -1);
  EXPECT_EQ(rc, LDAP_TIMEOUT);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 10.0);
  // An explicit time-out still wins over the handle's.
  struct timeval shorter = {0, 200000};
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr, &shorter, 0,
                              &res),
            LDAP_TIMEOUT);
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  close(silent);
}

}  // namespace
