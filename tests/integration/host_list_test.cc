// Host lists against a real server: a dead address before a live one is
// passed over, and a bracketed IPv6 loopback address reaches a server that
// listens there.
#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "support/slapd_fixture.h"

namespace {

class HostList : public almanac_test::SlapdTest<HostList> {
 protected:
  // Reads the suffix entry through a handle opened on hosts.
  static int read_suffix(const std::string& hosts) {
    LDAP* ld = ldap_init(hosts.c_str(), 0);
    if (ld == nullptr) return -1;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_s(ld, server().base_dn().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                           nullptr, 0, &res);
    if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) != 1) rc = -2;
    ldap_msgfree(res);
    ldap_unbind(ld);
    return rc;
  }
};

TEST_F(HostList, ADeadHostBeforeALiveOneIsPassedOver) {
  const std::string dead = "127.0.0.1:" + std::to_string(almanac_test::free_port());
  EXPECT_EQ(read_suffix(dead + " " + server().host()), LDAP_SUCCESS);
  EXPECT_EQ(read_suffix(server().host()), LDAP_SUCCESS);
  EXPECT_NE(read_suffix(dead), LDAP_SUCCESS);
}

TEST_F(HostList, BracketedIpv6LoopbackReachesTheServer) {
  if (!server().has_ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(read_suffix(server().host6()), LDAP_SUCCESS);
  const std::string dead = "[::1]:" + std::to_string(almanac_test::free_port());
  EXPECT_EQ(read_suffix(dead + " " + server().host6()), LDAP_SUCCESS);
}

}  // namespace
