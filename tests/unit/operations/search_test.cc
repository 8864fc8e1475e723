// The SearchRequest a search sends (fields, limits from time-outs and the
// handle, filter, attributes, controls), the arguments refused before
// anything is sent, the synchronous time-out that abandons, the legacy
// cache hook, and allocation failures while building the request.

#include "operations/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/handle.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"

namespace {

namespace wire = almanac_test::ber;
namespace msg = almanac_test::ldap;
using almanac_test::Bytes;
using almanac_test::FakeConnection;
using almanac_test::FakeServer;

class SearchRequestTest : public ::testing::Test {
 protected:
  // By default each request is answered with FakeServer::agree; the handle is created for the
  // fake's host and set to version 3.
  void start(FakeServer::Script script = FakeServer::per_request(FakeServer::agree)) {
    fake_ = std::make_unique<FakeServer>(script);
    ASSERT_TRUE(fake_->start()) << fake_->error();
    ld_ = ldap_init(fake_->host().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  // ld_ is still null if start() was never reached; the handle is unbound before the server is
  // destroyed.
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
    fake_.reset();
  }
  // Parses the newest request as a search; a missing or unparsable request fails the test and
  // returns a default view.
  msg::SearchView last_search() {
    msg::SearchView v;
    auto r = fake_->requests();
    EXPECT_FALSE(r.empty());
    if (!r.empty()) {
      EXPECT_TRUE(msg::parse_search(r.back().view, &v));
    }
    return v;
  }
  std::unique_ptr<FakeServer> fake_;
  LDAP* ld_ = nullptr;
};

// A null base, filter and attribute list give an empty base, a presence filter on objectclass, no
// attributes and zero limits.
TEST_F(SearchRequestTest, DefaultsFillTheRequest) {
  start();
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld_, nullptr, LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res), LDAP_SUCCESS);
  ldap_msgfree(res);
  msg::SearchView v = last_search();
  EXPECT_EQ(v.base, "");
  EXPECT_EQ(v.scope, 0);
  EXPECT_EQ(v.deref, 0);
  EXPECT_EQ(v.size_limit, 0);
  EXPECT_EQ(v.time_limit, 0);
  EXPECT_FALSE(v.types_only);
  EXPECT_EQ(v.filter, wire::octets("objectclass", 0x87));
  EXPECT_TRUE(v.attrs.empty());
}

// Worked cases: a sizelimit of -1 takes the handle's 7, and a 0.5 s time-out is sent as a time
// limit of 1 instead of the handle's 9; an explicit 2 with a 3 s time-out sends 2 and 3; with
// neither, both come from the handle.
TEST_F(SearchRequestTest, LimitsComeFromTheCallTheTimeOutOrTheHandle) {
  start();
  int size = 7;
  int time = 9;
  ldap_set_option(ld_, LDAP_OPT_SIZELIMIT, &size);
  ldap_set_option(ld_, LDAP_OPT_TIMELIMIT, &time);
  char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("mail"), nullptr};
  int msgid = 0;
  struct timeval half = {0, 500000};
  ASSERT_EQ(ldap_search_ext(ld_, "o=x", LDAP_SCOPE_SUBTREE, "(cn=a*)", attrs, 1, nullptr, nullptr,
                            &half, -1, &msgid),
            LDAP_SUCCESS);
  // The asynchronous call returns before the server has the request, so the test waits for it.
  ASSERT_TRUE(fake_->wait_for_requests(1));
  msg::SearchView v = last_search();
  EXPECT_EQ(v.base, "o=x");
  EXPECT_EQ(v.scope, 2);
  EXPECT_EQ(v.size_limit, 7);
  EXPECT_EQ(v.time_limit, 1);
  EXPECT_TRUE(v.types_only);
  EXPECT_EQ(v.attrs, (std::vector<std::string>{"cn", "mail"}));

  struct timeval three = {3, 0};
  ASSERT_EQ(ldap_search_ext(ld_, "o=x", LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0, nullptr, nullptr,
                            &three, 2, &msgid),
            LDAP_SUCCESS);
  ASSERT_TRUE(fake_->wait_for_requests(2));
  v = last_search();
  EXPECT_EQ(v.size_limit, 2);
  EXPECT_EQ(v.time_limit, 3);

  // ldap_search returns the message ID, which is positive on success.
  ASSERT_GT(ldap_search(ld_, "o=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0), 0);
  ASSERT_TRUE(fake_->wait_for_requests(3));
  v = last_search();
  EXPECT_EQ(v.size_limit, 7);
  EXPECT_EQ(v.time_limit, 9);
}

TEST_F(SearchRequestTest, ServerControlsAreSent) {
  start();
  // A critical control with a three-byte value; all three fields must reach the server unchanged.
  LDAPControl c = {const_cast<char*>("1.2.840.113556.1.4.319"), {3, const_cast<char*>("abc")}, 1};
  LDAPControl* ctrls[] = {&c, nullptr};
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_ext_s(ld_, "", LDAP_SCOPE_BASE, nullptr, nullptr, 0, ctrls, nullptr,
                              nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  auto r = fake_->requests();
  ASSERT_FALSE(r.empty());
  ASSERT_TRUE(r.back().view.has_controls);
  ASSERT_EQ(r.back().view.controls.size(), 1u);
  EXPECT_EQ(r.back().view.controls[0].oid, "1.2.840.113556.1.4.319");
  EXPECT_TRUE(r.back().view.controls[0].critical);
  EXPECT_EQ(r.back().view.controls[0].value, "abc");
}

TEST_F(SearchRequestTest, RefusedArgumentsSendNothing) {
  start();
  int before = ld_->last_msgid;
  int msgid = 0;
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(&msgid);
  // Scope 3 and -1, a sizelimit of -2 (while -1 is allowed), a missing message-ID place and a zero
  // time-out are each refused.
  EXPECT_EQ(ldap_search_ext(ld_, "", 3, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search(ld_, "", -1, nullptr, nullptr, 0), -1);
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, -2, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
            LDAP_PARAM_ERROR);
  struct timeval zero = {0, 0};
  EXPECT_EQ(ldap_search_st(ld_, "", 0, nullptr, nullptr, 0, &zero, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->last_msgid, before);
  EXPECT_EQ(ldap_search(nullptr, "", 0, nullptr, nullptr, 0), -1);

  // A bad filter takes a message ID but sends nothing.
  EXPECT_EQ(ldap_search_ext(ld_, "", 0, "(cn=x", nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_FILTER_ERROR);
  // An empty or blank filter is refused too, rather than sent as a request
  // with no filter in it.
  for (const char* blank : {"", "   "}) {
    // Each blank filter must be refused before any request goes out.
    EXPECT_EQ(ldap_search_ext(ld_, "", 0, blank, nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
              LDAP_FILTER_ERROR)
        << "filter: '" << blank << "'";
  }
  // Nothing at all was sent.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(SearchRequestTest, SynchronousTimeOutAbandonsTheSearch) {
  // A server that takes requests and never answers a search.
  start(FakeServer::per_request([](FakeConnection&, const msg::MessageView&) {}));
  struct timeval tv = {0, 200000};
  // Preset to a non-null value to show a time-out writes null.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(&tv);
  EXPECT_EQ(ldap_search_ext_s(ld_, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr, nullptr,
                              &tv, 0, &res),
            LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_TIMEOUT);
  // The server must see two requests: the search (0x63), then an abandon (0x50) whose content is
  // the search's message ID.
  ASSERT_TRUE(fake_->wait_for_requests(2));
  auto r = fake_->requests();
  EXPECT_EQ(r[0].op_tag, 0x63);
  EXPECT_EQ(r[1].op_tag, 0x50);
  EXPECT_EQ(wire::tlv(0x50, r[1].view.op), wire::integer(r[0].msgid, 0x50));
}

TEST_F(SearchRequestTest, StaleTimeOutInTheErrorStateDoesNotDiscardAResult) {
  start();
  // An earlier call left LDAP_TIMEOUT behind; a search that completes must
  // still hand back its result.
  ldap_set_lderrno(ld_, LDAP_TIMEOUT, nullptr, nullptr);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_s(ld_, "o=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_NE(res, nullptr);
  ldap_msgfree(res);
  // No abandon was sent, so the stale code did not make the search look timed out.
  for (const auto& r : fake_->requests()) EXPECT_NE(r.op_tag, 0x50);
}

std::atomic<int> g_search_hook_calls{0};
// Its return of 42 comes back unchanged from ldap_search, and no request is sent.
int search_hook(LDAP*, int, unsigned long tag, const char* base, int scope, const char* filter,
                char**, int) {
  ++g_search_hook_calls;
  EXPECT_EQ(tag, 0x63ul);
  EXPECT_STREQ(base, "");
  EXPECT_EQ(scope, 1);
  EXPECT_STREQ(filter, "(objectclass=*)");
  return 42;
}

TEST_F(SearchRequestTest, LegacyCacheHookMayAnswer) {
  start();
  g_search_hook_calls = 0;
  // Stored as a generic function pointer; the library calls it with the search's arguments, with a
  // null base seen as "" and a null filter as "(objectclass=*)".
  ld_->cache_fns.search = reinterpret_cast<void (*)()>(&search_hook);
  ld_->cache_enabled = 1;
  EXPECT_EQ(ldap_search(ld_, nullptr, LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0), 42);
  EXPECT_EQ(g_search_hook_calls.load(), 1);
  EXPECT_TRUE(fake_->requests().empty());
  // The hook is cleared so the handle is back to normal before TearDown.
  ld_->cache_enabled = 0;
  ld_->cache_fns.search = nullptr;
}

TEST(SearchBuild, AllocationFailuresLeaveNothingBehind) {
  // Only build_search_request is called, so nothing is sent to this port.
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  // Strings earlier tests left in this thread's error state were allocated
  // before the counting hooks: let them go first.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  almanac_test::HookTable t = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &t), LDAP_SUCCESS);
  char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("sn"), nullptr};
  std::string filter = "(&(objectClass=person)(|(cn=a*b*c)(sn~=x))(!(uid:dn:2.5.13.5:=y)))";
  // A long value makes the element grow.
  filter.insert(filter.size() - 1, "(description=" + std::string(3000, 'd') + ")");
  long points = almanac_test::alloc_sweep([&](long) {
    BerElement* ber = nullptr;
    int rc = almanac::build_search_request(ld, "o=x", 2, filter.c_str(), attrs, 0, nullptr, -1, -1,
                                           5, &ber);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_FILTER_ERROR ||
                rc == LDAP_ENCODING_ERROR)
        << rc;
    // A request element must exist exactly when the build succeeded.
    EXPECT_EQ(rc == LDAP_SUCCESS, ber != nullptr);
    ber_free(ber, 1);
  });
  EXPECT_GT(points, 3);
  almanac_test::HookTable none{nullptr, nullptr, nullptr, nullptr};
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
  ldap_unbind(ld);
}

}  // namespace
