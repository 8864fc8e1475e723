// ldap_initialize, ldap_create and the general options ported programs set
// (LDAP_OPT_TIMEOUT, _NETWORK_TIMEOUT, _URI, _DEFBASE and the two other
// names of the error options): what a handle made from URLs connects to,
// what is refused, and the allocation-failure sweeps over both paths.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/handle.h"
#include "core/memory.h"
#include "unit/core/core_fixture.h"

namespace {

using almanac_test::AllocFault;
using almanac_test::HandlePtr;

HandlePtr initialize(const char* uris, int* rc) {
  LDAP* ld = reinterpret_cast<LDAP*>(1);
  *rc = ldap_initialize(&ld, uris);
  return HandlePtr(ld);
}

std::string host_of(LDAP* ld) { return ld->default_host != nullptr ? ld->default_host : "(null)"; }

TEST(Initialize, UrlListsBecomeHostListsWithPorts) {
  struct {
    const char* uris;
    const char* hosts;
    bool secure;
  } cases[] = {
      {"ldap://dir.example.com", "dir.example.com:389", false},
      {"ldaps://dir.example.com", "dir.example.com:636", true},
      {"ldap://127.0.0.1:1 ldap://localhost:3389/", "127.0.0.1:1 localhost:3389", false},
      {"ldap://a:1,ldap://b, ldap://[::1]:7", "a:1 b:389 [::1]:7", false},
      {"ldaps://a:1 LDAPS://b/dc=x??sub", "a:1 b:636", true},
      {"ldap:///", "127.0.0.1:389", false},
      {"ldapi://%2Frun%2Fslapd%2Fldapi", "/run/slapd/ldapi", false},
      {"ldapi://%2Ftmp%2Fs/", "/tmp/s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uris);
    int rc = -1;
    HandlePtr ld = initialize(c.uris, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(host_of(ld.get()), c.hosts);
    EXPECT_EQ((ld->option_flags & almanac::OPTION_SECURE) != 0, c.secure);
    // Nothing connected yet, and the list reads back as given.
    EXPECT_EQ(ld->default_connection, nullptr);
    char* uri = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), 0);
    EXPECT_STREQ(uri, c.uris);
    ldap_memfree(uri);
    int tls = -1;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_TLS, &tls), 0);
    EXPECT_EQ(tls, c.secure ? LDAP_OPT_X_TLS_HARD : LDAP_OPT_X_TLS_NEVER);
  }
}

TEST(Initialize, BadListsGiveParamErrorAndNoHandle) {
  const char* bad[] = {
      "",                                   // no URL at all
      " , ",                                //
      "http://dir.example.com",             // not LDAP
      "dir.example.com",                    // a bare host is not a URL
      "ldap://a ldaps://b",                 // one secure switch per handle
      "ldapi://%2Ftmp%2Fs ldap://a",        // a local socket stands alone
      "ldap://a ldapi://%2Ftmp%2Fs",        //
      "ldapi:///",                          // no path
      "ldap://a:99999",                     // a port no socket has
      "ldap://h/o=x??bogus",                // the parser's own refusals
  };
  for (const char* uris : bad) {
    SCOPED_TRACE(uris);
    int rc = 0;
    HandlePtr ld = initialize(uris, &rc);
    EXPECT_EQ(rc, LDAP_PARAM_ERROR);
    EXPECT_EQ(ld, nullptr);
  }
  EXPECT_EQ(ldap_initialize(nullptr, "ldap://a"), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create(nullptr), LDAP_PARAM_ERROR);
}

TEST(Initialize, NullListAndCreateGiveTheLocalHost) {
  int rc = -1;
  HandlePtr ld = initialize(nullptr, &rc);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(ld->default_host, nullptr);
  LDAP* raw = nullptr;
  ASSERT_EQ(ldap_create(&raw), LDAP_SUCCESS);
  HandlePtr created(raw);
  EXPECT_EQ(created->default_host, nullptr);
  EXPECT_EQ(created->default_port, LDAP_PORT);
  // Servers can come later through LDAP_OPT_URI; LDAP_OPT_HOST_NAME then
  // replaces them and the URL text goes.
  ASSERT_EQ(ldap_set_option(raw, LDAP_OPT_URI, "ldaps://x:10"), 0);
  EXPECT_EQ(host_of(raw), "x:10");
  EXPECT_NE(raw->option_flags & almanac::OPTION_SECURE, 0u);
  EXPECT_EQ(ldap_set_option(raw, LDAP_OPT_URI, "bogus"), -1);
  EXPECT_EQ(ldap_get_lderrno(raw, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(host_of(raw), "x:10");
  ASSERT_EQ(ldap_set_option(raw, LDAP_OPT_HOST_NAME, "y"), 0);
  char* uri = reinterpret_cast<char*>(1);
  ASSERT_EQ(ldap_get_option(raw, LDAP_OPT_URI, &uri), 0);
  EXPECT_EQ(uri, nullptr);
  ASSERT_EQ(ldap_set_option(raw, LDAP_OPT_URI, nullptr), 0);
  EXPECT_EQ(raw->default_host, nullptr);
  EXPECT_EQ(raw->option_flags & almanac::OPTION_SECURE, 0u);
}

TEST(Initialize, AllocationFailuresGiveNoMemoryAndLeakNothing) {
  almanac_test::use_counting_hooks();
  for (const char* uris : {"ldap://127.0.0.1:1 ldap://localhost:2,ldap://[::1]", "ldapi://%2Ftmp%2Fs"}) {
    SCOPED_TRACE(uris);
    almanac_test::alloc_sweep([&](long) {
      LDAP* ld = nullptr;
      int rc = ldap_initialize(&ld, uris);
      if (rc != LDAP_SUCCESS) {
        EXPECT_EQ(rc, LDAP_NO_MEMORY);
        EXPECT_EQ(ld, nullptr);
        return;
      }
      // The option path: the same list again, and the other options.
      int set = ldap_set_option(ld, LDAP_OPT_URI, uris);
      EXPECT_STREQ(ld->uri, uris);
      if (set != 0) {
        EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_MEMORY);
      }
      struct timeval tv = {2, 500};
      (void)ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
      (void)ldap_set_option(ld, LDAP_OPT_DEFBASE, "dc=example,dc=com");
      struct timeval* got = nullptr;
      if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &got) == 0) ldap_memfree(got);
      char* text = nullptr;
      if (ldap_get_option(ld, LDAP_OPT_URI, &text) == 0) ldap_memfree(text);
      ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
      almanac::free_handle(ld);
    });
  }
}

TEST(CommonOptions, TimeoutsTravelAsTimevals) {
  HandlePtr ld(ldap_init("127.0.0.1", 0));
  struct timeval* got = reinterpret_cast<struct timeval*>(1);
  // No limit reads as NULL.
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &got), 0);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &got), 0);
  EXPECT_EQ(got, nullptr);
  struct timeval tv = {3, 250000};
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv), 0);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->tv_sec, 3);
  EXPECT_EQ(got->tv_usec, 250000);
  ldap_memfree(got);
  // The network time-out is the connect time-out in milliseconds, rounded
  // up so that a short wait does not become no wait.
  struct timeval net = {1, 1};
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &net), 0);
  int ms = 0;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_CONNECT_TIMEOUT, &ms), 0);
  EXPECT_EQ(ms, 1001);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &got), 0);
  EXPECT_EQ(got->tv_sec, 1);
  EXPECT_EQ(got->tv_usec, 1000);
  ldap_memfree(got);
  struct timeval negative = {-1, 0};
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &negative), -1);
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, nullptr), 0);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_CONNECT_TIMEOUT, &ms), 0);
  EXPECT_EQ(ms, -1);
}

TEST(CommonOptions, BaseAndOtherNamesOfTheErrorOptions) {
  HandlePtr ld(ldap_init("127.0.0.1", 0));
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DEFBASE, "dc=example,dc=com"), 0);
  char* base = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFBASE, &base), 0);
  EXPECT_STREQ(base, "dc=example,dc=com");
  ldap_memfree(base);
  // New handles copy it from the defaults, as every string option.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, "o=defaults"), 0);
  HandlePtr other(ldap_init(nullptr, 0));
  EXPECT_STREQ(other->default_base, "o=defaults");
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, nullptr), 0);

  EXPECT_EQ(LDAP_OPT_RESULT_CODE, LDAP_OPT_ERROR_NUMBER);
  EXPECT_EQ(LDAP_OPT_DIAGNOSTIC_MESSAGE, LDAP_OPT_ERROR_STRING);
  int code = LDAP_BUSY;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_RESULT_CODE, &code), 0);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, "busy now"), 0);
  int got = 0;
  char* text = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &got), 0);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE, &text), 0);
  EXPECT_EQ(got, LDAP_BUSY);
  EXPECT_STREQ(text, "busy now");
  ldap_memfree(text);
  ldap_set_lderrno(ld.get(), LDAP_SUCCESS, nullptr, nullptr);
}

}  // namespace
