// Host lists: walking "host[:port]" tokens, bracketed IPv6 names, the
// local-host default and argument checks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ldap.h"

namespace {

// The walk copies each host and port, then frees the host string. It stops at a non-success code
// or a null host, and frees the status once after the loop, even when the status is null.
std::vector<std::pair<std::string, int>> walk(const char* list, int defport) {
  std::vector<std::pair<std::string, int>> out;
  char* host = nullptr;
  int port = 0;
  ldap_x_hostlist_status* status = nullptr;
  int rc = ldap_x_hostlist_first(list, defport, &host, &port, &status);
  while (rc == LDAP_SUCCESS && host != nullptr) {
    out.emplace_back(host, port);
    ldap_memfree(host);
    rc = ldap_x_hostlist_next(&host, &port, status);
  }
  // This checks that the walk ended because the list ran out, not because of an error.
  EXPECT_EQ(rc, LDAP_SUCCESS);
  ldap_x_hostlist_statusfree(status);
  return out;
}

using Hosts = std::vector<std::pair<std::string, int>>;

TEST(HostList, WalksEveryForm) {
  struct Case {
    const char* list;
    Hosts expected;
  } cases[] = {
      {"a b:1000 [fe80::1]:636", {{"a", 389}, {"b", 1000}, {"fe80::1", 636}}},
      {"[::1]", {{"::1", 389}}},
      {"[::1]:7 127.0.0.1:8", {{"::1", 7}, {"127.0.0.1", 8}}},
      {"host.example.com", {{"host.example.com", 389}}},
      {nullptr, {{"127.0.0.1", 389}}},
      {"", {{"127.0.0.1", 389}}},
  };
  // Entries without a port take the default 389. Both a null list and an empty list yield the
  // single local host 127.0.0.1.
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.list, 389), c.expected) << (c.list ? c.list : "(null)");
  }
}

TEST(HostList, EmptyListHasNoStatusAndNextEndsAtOnce) {
  char* host = nullptr;
  int port = 0;
  // The status starts as a non-null value so the test can prove that an empty list overwrites it
  // with null.
  ldap_x_hostlist_status* status = reinterpret_cast<ldap_x_hostlist_status*>(1);
  ASSERT_EQ(ldap_x_hostlist_first("", 12, &host, &port, &status), LDAP_SUCCESS);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(port, 12);
  EXPECT_EQ(status, nullptr);
  ldap_memfree(host);
  // With a null status, next returns success and a null host, so a walk ends at once.
  EXPECT_EQ(ldap_x_hostlist_next(&host, &port, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(host, nullptr);
  ldap_x_hostlist_statusfree(nullptr);
}

TEST(HostList, NullOutPointersAreRefused) {
  char* host = nullptr;
  int port = 0;
  ldap_x_hostlist_status* status = nullptr;
  // A null host, port or status out-pointer is each refused. So is a null host pointer passed to
  // next.
  EXPECT_EQ(ldap_x_hostlist_first("a", 1, nullptr, &port, &status), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_x_hostlist_first("a", 1, &host, nullptr, &status), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_x_hostlist_first("a", 1, &host, &port, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_x_hostlist_next(nullptr, &port, nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
