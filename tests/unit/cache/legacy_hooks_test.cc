// The legacy cache hooks against a scripted server: nothing but the
// unbind hook runs while the cache is off; a search hook's answer is the
// message ID and nothing is sent; the result hook and the cache-only
// strategy; arriving entries offered to the add hook with "cachedtime";
// ldap_cache_flush.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"

namespace {

using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace wire = almanac_test::ldap;

// Non-search requests get FakeServer::agree. A search gets one entry, cn=a,o=x, with a one-valued
// cn and a two-valued mail, followed by a done message with result 0.
void answer(FakeConnection& c, const wire::MessageView& m) {
  if (m.op_tag != wire::kSearchRequest) {
    FakeServer::agree(c, m);
    return;
  }
  c.send(wire::search_entry(m.msgid, "cn=a,o=x", {{"cn", {"a"}}, {"mail", {"a@x", "b@x"}}}));
  c.send(wire::search_done(m.msgid, 0));
}

// What the hooks saw.
struct Seen {
  // calls lists hook names in the order they ran. The added_* fields keep the last add call's
  // arguments, and search_answer and result_answer are what those hooks return.
  std::vector<std::string> calls;
  std::string flushed_dn;
  std::string added_dn;
  int added_msgid = 0;
  unsigned long added_tag = 0;
  std::vector<std::string> added;  // "type=value,value"
  int search_answer = 0;
  int result_answer = 0;
};
// Global because the hooks have no user argument to carry state; SetUp resets it before each test.
Seen g_seen;

int LDAP_CALLBACK on_unbind(LDAP*, int, unsigned long) {
  g_seen.calls.push_back("unbind");
  return 0;
}
int LDAP_CALLBACK on_search(LDAP*, int, unsigned long, const char*, int, const char*, char**, int) {
  g_seen.calls.push_back("search");
  return g_seen.search_answer;
}
int LDAP_CALLBACK on_add(LDAP*, int msgid, unsigned long tag, const char* dn, LDAPMod** mods) {
  g_seen.calls.push_back("add");
  g_seen.added_msgid = msgid;
  g_seen.added_tag = tag;
  g_seen.added_dn = dn != nullptr ? dn : "(null)";
  g_seen.added.clear();
  // Each modification becomes "type=v1,v2", so the mail attribute reads "mail=a@x,b@x". The value
  // loop also stops on a null list.
  for (LDAPMod** m = mods; *m != nullptr; ++m) {
    EXPECT_EQ((*m)->mod_op, LDAP_MOD_BVALUES);
    std::string line = std::string((*m)->mod_type) + "=";
    for (struct berval** v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
      if (v != (*m)->mod_bvalues) line += ",";
      line += std::string((*v)->bv_val, (*v)->bv_len);
    }
    g_seen.added.push_back(line);
  }
  return 0;
}
int LDAP_CALLBACK on_result(LDAP*, int, int, struct timeval*, LDAPMessage**) {
  g_seen.calls.push_back("result");
  return g_seen.result_answer;
}
int LDAP_CALLBACK on_flush(LDAP*, const char* dn, const char*) {
  g_seen.calls.push_back("flush");
  g_seen.flushed_dn = dn != nullptr ? dn : "(null)";
  // A non-zero code that a test can recognise in ldap_cache_flush's return.
  return 7;
}

class LegacyHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen();
    ASSERT_TRUE(fake_.start()) << fake_.error();
    ld_ = ldap_init("127.0.0.1", fake_.port());
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The hooks are installed here, but the cache stays off until enable() sets
    // LDAP_OPT_X_CACHE_ENABLE and a strategy.
    struct ldap_cache_fns fns = {};
    fns.lcf_unbind = on_unbind;
    fns.lcf_search = on_search;
    fns.lcf_add = on_add;
    fns.lcf_result = on_result;
    fns.lcf_flush = on_flush;
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_CACHE_FUNCTIONS, &fns), 0);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  void enable(int strategy = LDAP_CACHE_CHECK) {
    int on = 1;
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_CACHE_ENABLE, &on), 0);
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_CACHE_STRATEGY, &strategy), 0);
  }
  FakeServer fake_{FakeServer::per_request(answer)};
  LDAP* ld_ = nullptr;
};

TEST_F(LegacyHooks, OnlyTheUnbindHookRunsWhileTheCacheIsOff) {
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld_, "o=x", 2, nullptr, nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld_, res), 1);
  ldap_msgfree(res);
  EXPECT_EQ(ldap_cache_flush(ld_, "o=x", "(cn=*)"), LDAP_SUCCESS);
  EXPECT_TRUE(g_seen.calls.empty());
  // ld_ is cleared so that TearDown does not unbind the handle a second time.
  ldap_unbind(ld_);
  ld_ = nullptr;
  EXPECT_EQ(g_seen.calls, std::vector<std::string>{"unbind"});
}

TEST_F(LegacyHooks, SearchHookAnswerIsTheMessageIdAndNothingIsSent) {
  enable();
  g_seen.search_answer = 42;
  // A non-zero search hook answer becomes ldap_search's return, and no request reaches the server.
  EXPECT_EQ(ldap_search(ld_, "o=x", 2, nullptr, nullptr, 0), 42);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(LegacyHooks, CacheOnlyStrategyTimesOutWithoutAnAnswer) {
  enable(LDAP_CACHE_LOCALDB);
  // The search hook answers 0 here, so ldap_search still hands out a positive message ID.
  int msgid = ldap_search(ld_, "o=x", 2, nullptr, nullptr, 0);
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  struct timeval limit = {5, 0};
  // Under LDAP_CACHE_LOCALDB, with the result hook answering 0, nothing arrives: ldap_result
  // returns 0, leaves res null and sets LDAP_TIMEOUT.
  EXPECT_EQ(ldap_result(ld_, msgid, 1, &limit, &res), 0);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_TIMEOUT);
  // A non-zero answer of the hook is what ldap_result returns.
  g_seen.result_answer = LDAP_RES_SEARCH_RESULT;
  EXPECT_EQ(ldap_result(ld_, msgid, 1, &limit, &res), LDAP_RES_SEARCH_RESULT);
}

TEST_F(LegacyHooks, ArrivingEntriesAreOfferedWithTheirTimeOfArrival) {
  enable();
  long before = static_cast<long>(std::time(nullptr));
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld_, "o=x", 2, nullptr, nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld_, res), 1);
  ldap_msgfree(res);
  long after = static_cast<long>(std::time(nullptr));
  // The arriving entry is offered with message ID -1 and the entry tag. The add hook sees the
  // entry's own attributes followed by a "cachedtime" value.
  EXPECT_EQ(g_seen.added_msgid, -1);
  EXPECT_EQ(g_seen.added_tag, static_cast<unsigned long>(LDAP_RES_SEARCH_ENTRY));
  EXPECT_EQ(g_seen.added_dn, "cn=a,o=x");
  ASSERT_EQ(g_seen.added.size(), 3u);
  EXPECT_EQ(g_seen.added[0], "cn=a");
  EXPECT_EQ(g_seen.added[1], "mail=a@x,b@x");
  ASSERT_EQ(g_seen.added[2].rfind("cachedtime=", 0), 0u);
  // substr(11) skips the 11 characters of "cachedtime=". The decimal seconds stamp must lie
  // between the clock readings taken around the search.
  long stamp = std::stol(g_seen.added[2].substr(11));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(LegacyHooks, FlushPassesAnEmptyDnForNull) {
  // A null handle is refused with LDAP_PARAM_ERROR.
  EXPECT_EQ(ldap_cache_flush(nullptr, "o=x", nullptr), LDAP_PARAM_ERROR);
  enable();
  // A null DN reaches the flush hook as "", and the hook's 7 is what ldap_cache_flush returns.
  EXPECT_EQ(ldap_cache_flush(ld_, nullptr, "(cn=*)"), 7);
  EXPECT_EQ(g_seen.flushed_dn, "");
}

}  // namespace
