// Tests of the server a URL search goes to: the URL's host and port, the
// scheme's default port, and the handle's default server for a URL that
// names none.

#include "utilities/url_search.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// With a host in the URL its scheme picks the port, 389 or 636; without one, the handle's host and
// its port 1389 are used, even for ldaps; an explicit URL port always wins, and the secure flag
// follows the scheme.
TEST(UrlEndpoint, PicksHostPortAndSecurity) {
  LDAP* ld = ldap_init("127.0.0.1", 1389);
  ASSERT_NE(ld, nullptr);
  const struct {
    const char* url;
    const char* host;
    int port;
    bool secure;
  } cases[] = {
      {"ldap://h/o=x", "h", 389, false},
      {"ldaps://h/o=x", "h", 636, true},
      {"ldaps://h:1636/o=x", "h", 1636, true},
      {"ldap://[::1]:2389/o=x", "[::1]", 2389, false},
      {"ldap:///o=x", "127.0.0.1", 1389, false},
      {"ldaps:///o=x", "127.0.0.1", 1389, true},
      {"ldap://:7/o=x", "127.0.0.1", 7, false},
  };
  for (const auto& c : cases) {
    LDAPURLDesc* url = nullptr;
    ASSERT_EQ(ldap_url_parse(c.url, &url), 0) << c.url;
    almanac::ServerEndpoint* e = almanac::url_endpoint(ld, url);
    ASSERT_NE(e, nullptr) << c.url;
    EXPECT_EQ(std::string(e->host != nullptr ? e->host : "<null>"), c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ((e->flags & almanac::ENDPOINT_SECURE) != 0, c.secure) << c.url;
    // The endpoint list and the parsed URL are freed separately; each owns its own memory.
    almanac::free_endpoints(e);
    ldap_free_urldesc(url);
  }
  ldap_unbind(ld);
}

// When neither the URL nor the handle names a host, the endpoint's host is null, not an empty
// string.
TEST(UrlEndpoint, NoHostAnywhereLeavesTheHostEmpty) {
  LDAP* ld = ldap_init(nullptr, 0);
  ASSERT_NE(ld, nullptr);
  LDAPURLDesc* url = nullptr;
  ASSERT_EQ(ldap_url_parse("ldap:///o=x", &url), 0);
  almanac::ServerEndpoint* e = almanac::url_endpoint(ld, url);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->host, nullptr);
  almanac::free_endpoints(e);
  ldap_free_urldesc(url);
  ldap_unbind(ld);
}

}  // namespace
