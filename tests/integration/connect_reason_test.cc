// When no server of a host list can be reached, the code stays
// LDAP_CONNECT_ERROR (91) and the error string says which hosts were tried
// and why: refused, name not found, timed out; for a local socket, its
// path and why.

#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "support/fault_proxy.h"
#include "support/slapd_fixture.h"

namespace {

struct hostent* LDAP_CALLBACK no_such_name(const char*, struct hostent*, char*, int, int* status,
                                           void*) {
  if (status != nullptr) *status = 1;
  return nullptr;
}

// Binds anonymously on a new handle for hosts and returns the error string
// recorded with the failure.
std::string failure_text(const std::string& hosts, int timeout_ms, bool fail_names, int* code) {
  LDAP* ld = ldap_init(hosts.c_str(), 389);
  EXPECT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout_ms);
  if (fail_names) {
    struct ldap_dns_fns dns = {};
    dns.lddnsfn_bufsize = 256;
    dns.lddnsfn_gethostbyname = no_such_name;
    ldap_set_option(ld, LDAP_OPT_X_DNS_FUNCTIONS, &dns);
  }
  *code = ldap_simple_bind_s(ld, nullptr, nullptr);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), *code);
  std::string out = text != nullptr ? text : "";
  char* option_text = nullptr;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &option_text), 0);
  EXPECT_EQ(out, option_text != nullptr ? option_text : "");
  ldap_memfree(option_text);
  ldap_unbind(ld);
  return out;
}

TEST(ConnectReason, EachHostTriedIsNamedWithItsReason) {
  int dead = almanac_test::free_port();
  int code = 0;
  std::string text = failure_text("127.0.0.1:" + std::to_string(dead), -1, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, "127.0.0.1:" + std::to_string(dead) + ": connection refused");

  almanac_test::BlackholeListener hole;
  ASSERT_TRUE(hole.start()) << hole.error();
  text = failure_text("127.0.0.1:" + std::to_string(dead) + " " + hole.host(), 300, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, "127.0.0.1:" + std::to_string(dead) + ": connection refused; " + hole.host() +
                      ": timed out after 300 ms");
  text = failure_text(hole.host(), 1000, false, &code);
  EXPECT_EQ(text, hole.host() + ": timed out after 1 s");

  // A name that cannot be resolved ends the walk.
  text = failure_text("nonexistent.invalid 127.0.0.1:" + std::to_string(dead), -1, true, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, "nonexistent.invalid: name not found");

  // A local socket: its whole path and the reason, for a path that is not
  // there, one that is no socket, and one too long to be one.
  std::string dir = testing::TempDir();
  std::string missing = dir + "almanac-no-such-socket";
  text = failure_text(missing, -1, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, missing + ": no such file or directory");
  text = failure_text(dir, -1, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, dir + ": connection refused");
  std::string too_long = "/" + std::string(200, 'x');
  text = failure_text(too_long, -1, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_EQ(text, too_long + ": cannot be a local socket here (too long, or not supported)");

  // A long list is cut, never overrun.
  std::string many;
  for (int i = 0; i < 60; ++i) many += "127.0.0.1:" + std::to_string(dead) + " ";
  text = failure_text(many, -1, false, &code);
  EXPECT_EQ(code, LDAP_CONNECT_ERROR);
  EXPECT_LT(text.size(), 512u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");

  // A later success clears the text.
  almanac_test::SlapdServer server;
  ASSERT_TRUE(server.start()) << server.error();
  text = failure_text("127.0.0.1:" + std::to_string(dead) + " " + server.host(), -1, false, &code);
  EXPECT_EQ(code, LDAP_SUCCESS);
  EXPECT_EQ(text, "");
}

}  // namespace
