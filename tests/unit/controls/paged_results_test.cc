// The paged results control: the request bytes, reading the response's
// total and cookie, the errors each function records, and allocation
// failures in both directions.

#include <gtest/gtest.h>

#include <string>

#include "core/memory.h"
#include "lber.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "unit/controls/fault_hooks_suite.h"

namespace {

// Builds one BER tag-length-value with a single length octet, so the content must be under 128
// bytes or the length octet comes out wrong.
std::string tlv(unsigned tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  out += static_cast<char>(content.size());
  return out + content;
}

// The control points into value, which must outlive it.
LDAPControl response(const std::string& value, const char* oid = LDAP_CONTROL_PAGEDRESULTS) {
  LDAPControl c;
  c.ldctl_oid = const_cast<char*>(oid);
  c.ldctl_iscritical = 0;
  c.ldctl_value.bv_len = static_cast<ber_len_t>(value.size());
  c.ldctl_value.bv_val = const_cast<char*>(value.data());
  return c;
}

// Uses a plain handle with no protocol version set; recorded() reads the error code the library
// stored on it.
class PagedResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  int recorded() { return ldap_get_lderrno(ld_, nullptr, nullptr); }
  LDAP* ld_ = nullptr;
};

TEST_F(PagedResultsTest, RequestCarriesSizeAndCookie) {
  LDAPControl* c = nullptr;
  ASSERT_EQ(ldap_create_page_control(ld_, 200, nullptr, 0, &c), LDAP_SUCCESS);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->ldctl_oid, "1.2.840.113556.1.4.319");
  EXPECT_EQ(c->ldctl_iscritical, 0);
  // 200 is 0xc8, whose top bit is set, so BER puts a zero octet in front to keep the INTEGER
  // positive; with no cookie given, an empty OCTET STRING is still sent.
  EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len),
            tlv(0x30, tlv(0x02, std::string("\x00\xc8", 2)) + tlv(0x04, "")));
  ldap_control_free(c);

  struct berval cookie;
  // The cookie has a NUL inside and is passed by length, so the expected value shows it is copied
  // by bv_len rather than as a C string.
  cookie.bv_val = const_cast<char*>("ab\0c");
  cookie.bv_len = 4;
  ASSERT_EQ(ldap_create_page_control(ld_, 5, &cookie, 1, &c), LDAP_SUCCESS);
  EXPECT_NE(c->ldctl_iscritical, 0);
  EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len),
            tlv(0x30, tlv(0x02, "\x05") + tlv(0x04, std::string("ab\0c", 4))));
  ldap_control_free(c);

  EXPECT_EQ(ldap_create_page_control(nullptr, 5, nullptr, 0, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_page_control(ld_, 5, nullptr, 0, nullptr), LDAP_PARAM_ERROR);
  // The null-output call had a handle, so its error is recorded there; the null-handle call before
  // it had no handle to record on.
  EXPECT_EQ(recorded(), LDAP_PARAM_ERROR);
  // A page size of 0x80000000 is refused as a parameter error rather than encoded.
  EXPECT_EQ(ldap_create_page_control(ld_, 0x80000000ul, nullptr, 0, &c), LDAP_PARAM_ERROR);
}

TEST_F(PagedResultsTest, ResponseGivesTotalAndCookie) {
  const std::string x = "x";
  const std::string full = tlv(0x30, tlv(0x02, std::string("\x27\x10", 2)) + tlv(0x04, "next"));
  // An unrelated control comes first, so the parser has to search the list for the paged results
  // OID.
  LDAPControl other = response(x, "1.2.3");
  LDAPControl paged = response(full);
  LDAPControl* list[] = {&other, &paged, nullptr};
  // total starts at 1, so the check shows the parser wrote 10000, the INTEGER content 0x27 0x10.
  unsigned long total = 1;
  struct berval* cookie = nullptr;
  ASSERT_EQ(ldap_parse_page_control(ld_, list, &total, &cookie), LDAP_SUCCESS);
  EXPECT_EQ(total, 10000ul);
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), "next");
  ber_bvfree(cookie);

  // The last page: an empty cookie; the total pointer may be null.
  const std::string empty_cookie = tlv(0x30, tlv(0x02, std::string("\x00", 1)) + tlv(0x04, ""));
  LDAPControl last = response(empty_cookie);
  LDAPControl* last_list[] = {&last, nullptr};
  // Even an empty cookie comes back as an allocated berval of length zero, which the caller still
  // frees.
  ASSERT_EQ(ldap_parse_page_control(ld_, last_list, nullptr, &cookie), LDAP_SUCCESS);
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->bv_len, 0u);
  ber_bvfree(cookie);

  struct Bad {
    const char* what;
    std::string value;
  };
  // In the truncated value, both the sequence and the OCTET STRING claim more bytes than follow; a
  // total of 0xff is -1, which the parser rejects.
  const Bad bad[] = {
      {"negative total", tlv(0x30, tlv(0x02, "\xff") + tlv(0x04, ""))},
      {"no cookie", tlv(0x30, tlv(0x02, "\x01"))},
      {"not a sequence", tlv(0x04, "abc")},
      {"truncated", std::string("\x30\x09\x02\x01\x01\x04\x04"
                                "ab",
                                9)},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    LDAPControl c = response(b.value);
    LDAPControl* one[] = {&c, nullptr};
    // The cookie output is preset to a non-null pointer so the next check proves that a failed
    // parse writes null into it.
    cookie = reinterpret_cast<struct berval*>(&c);
    EXPECT_EQ(ldap_parse_page_control(ld_, one, &total, &cookie), LDAP_DECODING_ERROR) << b.what;
    EXPECT_EQ(cookie, nullptr) << b.what;
    EXPECT_EQ(recorded(), LDAP_DECODING_ERROR) << b.what;
  }

  LDAPControl* none[] = {&other, nullptr};
  // With no paged control in the list, or no list at all, the result is LDAP_CONTROL_NOT_FOUND,
  // and it is recorded on the handle.
  EXPECT_EQ(ldap_parse_page_control(ld_, none, &total, &cookie), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_page_control(ld_, nullptr, &total, &cookie), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(recorded(), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_page_control(ld_, list, &total, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_page_control(nullptr, list, &total, &cookie), LDAP_PARAM_ERROR);
}

class PagedResultsAllocTest : public almanac_test::FaultHooksSuite {};

TEST_F(PagedResultsAllocTest, FailuresLeakNothing) {
  // The handle is made inside the test, after the suite has set the hooks, so its own allocations
  // go through them too.
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  struct berval cookie;
  cookie.bv_val = const_cast<char*>("cookie");
  cookie.bv_len = 6;
  long points = almanac_test::alloc_sweep([&](long) {
    LDAPControl* c = nullptr;
    int rc = ldap_create_page_control(ld, 100, &cookie, 0, &c);
    // Under failing allocations only these three codes are allowed, and a control comes back
    // exactly when the call succeeds.
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR) << rc;
    EXPECT_EQ(rc == LDAP_SUCCESS, c != nullptr);
    ldap_control_free(c);
  });
  EXPECT_GT(points, 1);

  const std::string value = tlv(0x30, tlv(0x02, "\x07") + tlv(0x04, "next"));
  LDAPControl paged = response(value);
  LDAPControl* list[] = {&paged, nullptr};
  points = almanac_test::alloc_sweep([&](long) {
    struct berval* got = nullptr;
    int rc = ldap_parse_page_control(ld, list, nullptr, &got);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
    // The cookie must be non-null only on success, so a failed parse leaves the caller nothing to
    // free.
    EXPECT_EQ(rc == LDAP_SUCCESS, got != nullptr);
    ber_bvfree(got);
  });
  EXPECT_GT(points, 1);
  // Unbinding before the suite's teardown releases the handle while the hooks that allocated it
  // are still set.
  ldap_unbind(ld);
}

}  // namespace
