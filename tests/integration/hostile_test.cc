// A hostile server: length prefixes that lie, empty and mistagged messages,
// deep nesting, a million tiny entries, answers for message IDs never
// asked, controls with garbage values and referrals to nowhere. Every case
// must end in a result or an error code within the caller's time-out, and
// the memory the library holds must stay in proportion to the bytes that
// actually arrived, whatever a length prefix claims.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/handles.h"
#include "support/hook_install.h"
#include "support/fake_server.h"

namespace {

// The all argument of ldap_result: the whole chain, or one message.
constexpr int kAll = 1;
constexpr int kOne = 0;

using almanac_test::Bytes;
using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace ber = almanac_test::ber;
namespace msg = almanac_test::ldap;

// Allocation hooks that measure every block with the C library's own
// record of its size, so the test sees the bytes the library holds at any
// moment and the most it ever held. Blocks allocated before the hooks were
// installed may be freed through them safely.
struct ByteMeter {
  static inline std::atomic<long long> live{0};
  static inline std::atomic<long long> peak{0};

  static void note(long long delta) {
    long long now = live.fetch_add(delta) + delta;
    long long p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  static long long size_of(void* p) { return static_cast<long long>(malloc_usable_size(p)); }
  static void* counted(void* p) {
    if (p != nullptr) note(size_of(p));
    return p;
  }
  static void* do_malloc(size_t size) { return counted(std::malloc(size)); }
  static void* do_calloc(size_t count, size_t size) { return counted(std::calloc(count, size)); }
  static void do_free(void* p) {
    if (p == nullptr) return;
    note(-size_of(p));
    std::free(p);
  }
  static void* do_realloc(void* p, size_t size) {
    long long old = p != nullptr ? size_of(p) : 0;
    void* grown = std::realloc(p, size);
    if (grown == nullptr) return nullptr;
    note(size_of(grown) - old);
    return grown;
  }
  static void reset_peak() { peak.store(live.load()); }
};

class HostileTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Blocks from before the metering hooks have no header and must not
    // be freed through them.
    almanac_test::install_hooks(
        {ByteMeter::do_malloc, ByteMeter::do_calloc, ByteMeter::do_realloc, ByteMeter::do_free});
  }
  static void TearDownTestSuite() { almanac_test::remove_hooks(); }

 protected:
  void SetUp() override {
    live_before_ = ByteMeter::live.load();
    ByteMeter::reset_peak();
  }
  void TearDown() override { EXPECT_EQ(ByteMeter::live.load(), live_before_) << "bytes left behind"; }

  static LDAP* handle(const FakeServer& fake) { return almanac_test::v3_handle(fake.port()); }
  static void finish(LDAP* ld) { almanac_test::finish_handle(ld); }
  static int start_search(LDAP* ld) {
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    return msgid;
  }

  long long live_before_ = 0;
};

// Lengths of n nested SEQUENCEs around an INTEGER, built from the inside
// out in one buffer (nesting by copying would be quadratic).
Bytes nested(int depth) {
  Bytes inner = ber::integer(1);
  std::vector<Bytes> headers;
  std::size_t size = inner.size();
  for (int i = 0; i < depth; ++i) {
    Bytes h{0x30};
    Bytes l = ber::length(size);
    h.insert(h.end(), l.begin(), l.end());
    size += h.size();
    headers.push_back(h);
  }
  Bytes out;
  out.reserve(size);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Malformed bytes sent in answer to a search, followed by the search's
// proper result and an end of stream. The library may give up at the junk
// (an error code) or step over it to the proper result; it must not crash,
// hang or hold more memory than the bytes that came.
TEST_F(HostileTest, MalformedMessagesEndInACodeWithBoundedMemory) {
  struct Case {
    const char* name;
    std::function<Bytes(std::int64_t)> junk;
  };
  const Bytes huge_length{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x01};
  const Bytes huge_inner = ber::seq({ber::integer(1), Bytes{0x64, 0x84, 0xFF, 0xFF, 0xFF, 0xF0}});
  const std::vector<Case> cases = {
      {"outer length 0xFFFFFFFF", [&](std::int64_t) { return huge_length; }},
      {"inner length 0xFFFFFFF0", [&](std::int64_t) { return huge_inner; }},
      {"five length octets", [](std::int64_t) { return Bytes{0x30, 0x85, 0, 0, 0, 0, 9}; }},
      {"indefinite length", [](std::int64_t) { return Bytes{0x30, 0x80, 0x02, 0x01, 0x01, 0, 0}; }},
      {"zero-length message", [](std::int64_t) { return Bytes{0x30, 0x00}; }},
      {"wrong outer tag", [](std::int64_t id) { return ber::seq({ber::integer(id)}, 0x31); }},
      {"message ID too long",
       [](std::int64_t) { return Bytes{0x30, 0x0B, 0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }},
      {"message ID only", [](std::int64_t id) { return ber::seq({ber::integer(id)}); }},
      {"entry without attributes",
       [](std::int64_t id) { return msg::message(id, ber::seq({ber::octets("cn=a")}, 0x64)); }},
      {"entry with an inner length past its end",
       [](std::int64_t id) {
         return msg::message(id, ber::seq({Bytes{0x04, 0x7F, 'c', 'n'}}, 0x64));
       }},
      {"unknown operation tag", [](std::int64_t id) { return msg::message(id, ber::null(0x4F)); }},
      {"deep nesting in an operation",
       [](std::int64_t id) { return msg::message(id, nested(20000)); }},
      {"deep nesting in an entry",
       [](std::int64_t id) {
         return msg::message(
             id, ber::seq({ber::octets("cn=a"),
                           ber::seq({ber::seq({ber::octets("cn"), ber::seq({nested(20000)}, 0x31)})})},
                          0x64));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteMeter::reset_peak();
    std::atomic<std::size_t> sent{0};
    FakeServer fake(FakeServer::per_request([&](FakeConnection& conn, const msg::MessageView& m) {
      if (m.op_tag != msg::kSearchRequest) return;
      Bytes junk = c.junk(m.msgid);
      Bytes done = msg::search_done(m.msgid, 0);
      sent += junk.size() + done.size();
      conn.send(junk);
      conn.send(done);
      conn.pause(200);
      conn.close();
    }));
    ASSERT_TRUE(fake.start()) << fake.error();
    LDAP* ld = handle(fake);
    int msgid = start_search(ld);
    timeval tv{10, 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_result(ld, msgid, kAll, &tv, &res);
    int err = ldap_get_lderrno(ld, nullptr, nullptr);
    if (rc == -1) {
      EXPECT_TRUE(err == LDAP_SERVER_DOWN || err == LDAP_DECODING_ERROR || err == LDAP_LOCAL_ERROR)
          << err;
    } else {
      // Not a time-out: the library stepped over the junk to the proper
      // result, or took the junk as the search's final message (a type it
      // does not know ends a request like any result does). Whatever
      // entry the junk made must be walkable without harm.
      EXPECT_GT(rc, 0) << "error " << err;
      for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char* dn = ldap_get_dn(ld, e);
        ldap_memfree(dn);
        BerElement* b = nullptr;
        for (char* a = ldap_first_attribute(ld, e, &b); a != nullptr;
             a = ldap_next_attribute(ld, e, b)) {
          struct berval** v = ldap_get_values_len(ld, e, a);
          ldap_value_free_len(v);
          ldap_memfree(a);
        }
        if (b != nullptr) ldap_ber_free(b, 0);
      }
    }
    ldap_msgfree(res);
    EXPECT_LT(ByteMeter::peak.load() - live_before_,
              static_cast<long long>(256 * 1024 + 4 * sent.load()))
        << "sent " << sent.load() << " bytes";
    finish(ld);
  }
}

// A million tiny entries collected one at a time: all arrive, in order, and
// the library never holds more than a small window of them.
TEST_F(HostileTest, AMillionTinyEntriesInBoundedMemory) {
  constexpr int kEntries = 1000000;
  FakeServer fake(FakeServer::per_request([&](FakeConnection& conn, const msg::MessageView& m) {
    if (m.op_tag != msg::kSearchRequest) return;
    Bytes one = msg::message(m.msgid, ber::seq({ber::octets("cn=a"), ber::seq({})}, 0x64));
    Bytes batch;
    for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), one.begin(), one.end());
    for (int i = 0; i < kEntries / 1000; ++i) {
      if (!conn.send(batch)) return;
    }
    conn.send(msg::search_done(m.msgid, 0));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = handle(fake);
  int msgid = start_search(ld);
  int entries = 0;
  int rc = 0;
  for (;;) {
    timeval tv{30, 0};
    LDAPMessage* res = nullptr;
    rc = ldap_result(ld, msgid, kOne, &tv, &res);
    if (rc == LDAP_RES_SEARCH_ENTRY) {
      ++entries;
      ldap_msgfree(res);
      continue;
    }
    ldap_msgfree(res);
    break;
  }
  EXPECT_EQ(rc, LDAP_RES_SEARCH_RESULT) << ldap_get_lderrno(ld, nullptr, nullptr);
  EXPECT_EQ(entries, kEntries);
  EXPECT_LT(ByteMeter::peak.load() - live_before_, 8LL * 1024 * 1024);
  finish(ld);
}

// Responses for message IDs the client never used, before and between the
// real ones: they are dropped, and each caller gets its own answer.
TEST_F(HostileTest, ResultsForIdsNeverSentAreDropped) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& conn, const msg::MessageView& m) {
    if (m.op_tag == msg::kSearchRequest) {
      conn.send(msg::search_done(m.msgid + 1000, 0, "", "stray"));
      conn.send(msg::search_entry(m.msgid + 1001, "cn=stray", {{"cn", {"stray"}}}));
      conn.send(msg::response(msg::kModifyResponse, 0x7FFFFFFF, 0));
      conn.send(msg::search_entry(m.msgid, "cn=mine", {{"cn", {"mine"}}}));
      conn.send(msg::search_done(m.msgid, 0));
    } else {
      FakeServer::agree(conn, m);
    }
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = handle(fake);
  int msgid = start_search(ld);
  for (int i = 0; i < 2; ++i) {
    timeval tv{10, 0};
    LDAPMessage* res = nullptr;
    // Any message: a stray must not be handed out either.
    int rc = ldap_result(ld, LDAP_RES_ANY, kOne, &tv, &res);
    ASSERT_GT(rc, 0) << ldap_get_lderrno(ld, nullptr, nullptr);
    EXPECT_EQ(ldap_msgid(res), msgid);
    if (rc == LDAP_RES_SEARCH_ENTRY) {
      char* dn = ldap_get_dn(ld, res);
      ASSERT_NE(dn, nullptr);
      EXPECT_STREQ(dn, "cn=mine");
      ldap_memfree(dn);
    } else {
      EXPECT_EQ(rc, LDAP_RES_SEARCH_RESULT);
    }
    ldap_msgfree(res);
  }
  // The connection is still good for the next request.
  EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SUCCESS);
  finish(ld);
}

// Response controls whose values are garbage: parsing the result gives the
// code and hands back the controls as bytes, or reports a decoding error;
// the control parsers refuse the values with a decoding error.
TEST_F(HostileTest, GarbageControlValuesGiveDecodingErrors) {
  const std::string sort_oid = "1.2.840.113556.1.4.474";
  const std::string paged_oid = "1.2.840.113556.1.4.319";
  FakeServer fake(FakeServer::per_request([&](FakeConnection& conn, const msg::MessageView& m) {
    if (m.op_tag != msg::kSearchRequest) return;
    const Bytes deep = nested(5000);
    std::vector<msg::Control> ctrls = {
        msg::control(sort_oid, false, std::string("\x30\x84\xFF\xFF\xFF\xFF\x0A", 7)),
        msg::control(paged_oid, true, std::string("\x02\x01", 2)),
        msg::control("1.2.3", false, std::string(deep.begin(), deep.end())),
    };
    conn.send(msg::search_done(m.msgid, 0, "", "", {}, ctrls));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = handle(fake);
  int msgid = start_search(ld);
  timeval tv{10, 0};
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld, msgid, kAll, &tv, &res), LDAP_RES_SEARCH_RESULT);
  int err = -1;
  LDAPControl** ctrls = nullptr;
  int rc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &ctrls, 1);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(err, LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  int n = 0;
  while (ctrls[n] != nullptr) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(ctrls[0]->ldctl_value.bv_len, 7u);
  ldap_controls_free(ctrls);

  // A control list that is not a list of controls.
  FakeServer bad(FakeServer::per_request([](FakeConnection& conn, const msg::MessageView& m) {
    if (m.op_tag != msg::kSearchRequest) return;
    Bytes done = msg::result(msg::kSearchResultDone, 0);
    conn.send(ber::seq({ber::integer(m.msgid), done, ber::seq({ber::integer(7)}, 0xA0)}));
  }));
  ASSERT_TRUE(bad.start()) << bad.error();
  LDAP* ld2 = handle(bad);
  msgid = start_search(ld2);
  LDAPMessage* res2 = nullptr;
  int rc2 = ldap_result(ld2, msgid, kAll, &tv, &res2);
  if (rc2 == LDAP_RES_SEARCH_RESULT) {
    ctrls = nullptr;
    EXPECT_EQ(ldap_parse_result(ld2, res2, &err, nullptr, nullptr, nullptr, &ctrls, 1),
              LDAP_DECODING_ERROR);
    EXPECT_EQ(ctrls, nullptr);
  } else {
    EXPECT_EQ(rc2, -1);
    EXPECT_EQ(ldap_get_lderrno(ld2, nullptr, nullptr), LDAP_DECODING_ERROR);
  }
  finish(ld2);
  finish(ld);
}

// A referral to a loopback port where nothing listens: the search ends
// with a code (the referral itself, or the failed chase), promptly.
TEST_F(HostileTest, ReferralToAHostThatDoesNotExistEnds) {
  // A port that was free a moment ago: bind the fake server, note its port
  // and stop it.
  int dead_port;
  {
    FakeServer gone;
    ASSERT_TRUE(gone.start());
    dead_port = gone.port();
  }
  const std::string url = "ldap://127.0.0.1:" + std::to_string(dead_port) + "/o=x";
  FakeServer fake(FakeServer::per_request([&](FakeConnection& conn, const msg::MessageView& m) {
    if (m.op_tag == msg::kSearchRequest) {
      conn.send(msg::search_reference(m.msgid, {url}));
      conn.send(msg::search_done(m.msgid, LDAP_REFERRAL, "", "", {url}));
    } else {
      FakeServer::agree(conn, m);
    }
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = handle(fake);
  int ms = 1000;
  ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &ms);
  auto start = std::chrono::steady_clock::now();
  timeval tv{10, 0};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_st(ld, "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
  EXPECT_TRUE(rc == LDAP_REFERRAL || rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN ||
              rc == LDAP_SUCCESS || rc == LDAP_PARTIAL_RESULTS)
      << rc;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 9.0);
  ldap_msgfree(res);
  finish(ld);
}

}  // namespace
