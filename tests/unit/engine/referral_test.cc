// Referral chasing against scripted servers: how the request is rewritten
// for the referred server (DN, scope, controls), the hop limit against a
// server that refers to itself, version-2 "Referral:" texts, connection
// reuse, hostile URLs from a server, and allocation failures across a chase.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"

namespace {

using almanac_test::FakeConnection;
using almanac_test::FakeServer;
using almanac_test::ReceivedMessage;
using almanac_test::ldap::MessageView;
namespace wire = almanac_test::ldap;

// A responder that agrees to binds and answers searches with what
// `search` sends.
FakeServer::Responder on_search(std::function<void(FakeConnection&, const MessageView&)> search) {
  return [search](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      search(c, m);
    } else {
      FakeServer::agree(c, m);
    }
  };
}

// The one entry a referred server holds, and its final result.
FakeServer::Responder one_entry(const std::string& dn) {
  return on_search([dn](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_entry(m.msgid, dn, {{"cn", {"x"}}}));
    c.send(wire::search_done(m.msgid, 0));
  });
}

std::vector<ReceivedMessage> searches(const FakeServer& fake) {
  std::vector<ReceivedMessage> out;
  for (auto& r : fake.requests()) {
    if (r.op_tag == wire::kSearchRequest) out.push_back(r);
  }
  return out;
}

struct Outcome {
  int rc = -1;
  std::vector<std::string> dns;
  int references = 0;
  int code = -1;
  std::string text;
  int msgid = 0;
  std::vector<int> msgids;             // of every message of the chain
  std::vector<std::string> referrals;  // of the final result
};

// Runs one subtree (or given scope) search to completion and reads its chain.
Outcome search(LDAP* ld, const char* base, int scope, LDAPControl** ctrls = nullptr,
               long wait_seconds = 20) {
  Outcome o;
  int msgid = 0;
  o.rc = ldap_search_ext(ld, base, scope, "(objectClass=*)", nullptr, 0, ctrls, nullptr, nullptr, 0,
                         &msgid);
  if (o.rc != LDAP_SUCCESS) return o;
  o.msgid = msgid;
  LDAPMessage* res = nullptr;
  struct timeval tv = {wait_seconds, 0};
  int type = ldap_result(ld, msgid, 1, &tv, &res);
  o.rc = type;
  if (type != LDAP_RES_SEARCH_RESULT) {
    ldap_msgfree(res);
    return o;
  }
  for (LDAPMessage* m = ldap_first_message(ld, res); m != nullptr; m = ldap_next_message(ld, m)) {
    o.msgids.push_back(ldap_msgid(m));
    if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) {
      char* dn = ldap_get_dn(ld, m);
      o.dns.push_back(dn != nullptr ? dn : "?");
      ldap_memfree(dn);
    } else if (ldap_msgtype(m) == LDAP_RES_SEARCH_REFERENCE) {
      ++o.references;
    }
  }
  char* text = nullptr;
  char** referrals = nullptr;
  int code = -1;
  if (ldap_parse_result(ld, res, &code, nullptr, &text, &referrals, nullptr, 0) == LDAP_SUCCESS) {
    o.code = code;
    o.text = text != nullptr ? text : "";
    for (int i = 0; referrals != nullptr && referrals[i] != nullptr; ++i)
      o.referrals.push_back(referrals[i]);
  }
  ldap_value_free(referrals);
  ldap_memfree(text);
  ldap_msgfree(res);
  return o;
}

LDAP* open_handle(const FakeServer& fake, int version = LDAP_VERSION3) {
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  if (ld != nullptr) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

TEST(Referral, OneLevelContinuationIsResentAsBaseSearchWithTheSameFilterAndControls) {
  FakeServer b(FakeServer::per_request(one_entry("ou=x,dc=t")));
  ASSERT_TRUE(b.start()) << b.error();
  const std::string to_b = b.url() + "/ou=x,dc=t";
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_entry(m.msgid, "ou=here,dc=t", {{"ou", {"here"}}}));
    c.send(wire::search_reference(m.msgid, {to_b}));
    c.send(wire::search_done(m.msgid, 0));
  })));
  ASSERT_TRUE(a.start()) << a.error();

  LDAP* ld = open_handle(a);
  LDAPControl manage = {const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&manage, nullptr};
  Outcome o = search(ld, "dc=t", LDAP_SCOPE_ONELEVEL, ctrls);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.references, 0);
  EXPECT_EQ(o.dns, (std::vector<std::string>{"ou=here,dc=t", "ou=x,dc=t"}));
  for (int id : o.msgids) EXPECT_EQ(id, o.msgid);

  // The new connection is bound (anonymously, no rebind callback) first.
  auto got = b.requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].op_tag, wire::kBindRequest);
  auto sent = searches(a);
  auto resent = searches(b);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(resent.size(), 1u);
  wire::SearchView first, second;
  ASSERT_TRUE(wire::parse_search(sent[0].view, &first));
  ASSERT_TRUE(wire::parse_search(resent[0].view, &second));
  EXPECT_EQ(second.base, "ou=x,dc=t");
  EXPECT_EQ(second.scope, LDAP_SCOPE_BASE);
  EXPECT_EQ(second.filter, first.filter);
  EXPECT_EQ(second.size_limit, first.size_limit);
  // The controls stay outside the operation, as in the original request.
  ASSERT_TRUE(resent[0].view.has_controls);
  ASSERT_EQ(resent[0].view.controls.size(), 1u);
  EXPECT_EQ(resent[0].view.controls[0].oid, "2.16.840.1.113730.3.4.2");
  EXPECT_NE(resent[0].view.msgid, sent[0].view.msgid);
  ldap_unbind(ld);
}

TEST(Referral, UrlScopeAndDnWinAndUpdatesKeepTheirOperation) {
  FakeServer b(FakeServer::per_request(one_entry("cn=y,dc=b")));
  ASSERT_TRUE(b.start()) << b.error();
  const std::string to_b = b.url() + "/dc=b??sub";
  FakeServer a(FakeServer::per_request([&](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", {to_b}));
    } else if (m.op_tag == wire::kDelRequest) {
      c.send(wire::response(wire::kDelResponse, m.msgid, LDAP_REFERRAL, "", "",
                            {b.url() + "/cn=gone,dc=b"}));
    } else {
      FakeServer::agree(c, m);
    }
  }));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  Outcome o = search(ld, "dc=a", LDAP_SCOPE_BASE);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns, std::vector<std::string>{"cn=y,dc=b"});
  auto resent = searches(b);
  ASSERT_EQ(resent.size(), 1u);
  wire::SearchView v;
  ASSERT_TRUE(wire::parse_search(resent[0].view, &v));
  EXPECT_EQ(v.base, "dc=b");
  EXPECT_EQ(v.scope, LDAP_SCOPE_SUBTREE);

  // A delete is one primitive element: only its DN changes.
  EXPECT_EQ(ldap_delete_s(ld, "cn=gone,dc=a"), LDAP_SUCCESS);
  bool seen = false;
  for (auto& r : b.requests()) {
    if (r.op_tag == wire::kDelRequest) {
      seen = true;
      EXPECT_EQ(almanac_test::ber::str(r.view.op), "cn=gone,dc=b");
    }
  }
  EXPECT_TRUE(seen);
  ldap_unbind(ld);
}

TEST(Referral, ServerReferringToItselfEndsAtTheHopLimit) {
  FakeServer* self = nullptr;
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", {self->url() + "/dc=t"}));
  })));
  self = &a;
  ASSERT_TRUE(a.start()) << a.error();
  for (int limit : {0, 2, 5}) {
    LDAP* ld = open_handle(a);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &limit), LDAP_SUCCESS);
    std::size_t before = searches(a).size();
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
    ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT) << limit;
    EXPECT_EQ(o.code, LDAP_REFERRAL_LIMIT_EXCEEDED) << limit;
    EXPECT_EQ(searches(a).size() - before, static_cast<std::size_t>(limit + 1)) << limit;
    ldap_unbind(ld);
  }
}

TEST(Referral, ChasingOffDeliversReferralsUnchanged) {
  FakeServer a(FakeServer::per_request(on_search([](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_reference(m.msgid, {"ldap://127.0.0.1:1/dc=r"}));
    c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", {"ldap://127.0.0.1:1/dc=s"}));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.references, 1);
  EXPECT_EQ(o.code, LDAP_REFERRAL);
  EXPECT_EQ(a.connections(), 1);
  ldap_unbind(ld);
}

TEST(Referral, Version2TextKeepsOnlyTheLinesNotFollowed) {
  FakeServer b(FakeServer::per_request([](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      c.send(wire::search_entry(m.msgid, "cn=v2,dc=b", {{"cn", {"v2"}}}));
      c.send(wire::search_done(m.msgid, 0));
    } else {
      FakeServer::version2_only(c, m);
    }
  }));
  ASSERT_TRUE(b.start()) << b.error();
  const int dead = 1;  // nothing listens on port 1 of the loopback
  const std::string unfollowed = "ldap://127.0.0.1:" + std::to_string(dead) + "/dc=c";
  const std::string text = "see elsewhere\nREFERRAL:\n" + unfollowed + "\n" + b.url() + "/dc=b";
  FakeServer a(FakeServer::per_request([&](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      c.send(wire::search_done(m.msgid, LDAP_PARTIAL_RESULTS, "", text));
    } else {
      FakeServer::version2_only(c, m);
    }
  }));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a, LDAP_VERSION2);
  Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_PARTIAL_RESULTS);
  EXPECT_EQ(o.text, "Referral:\n" + unfollowed);
  EXPECT_EQ(o.dns, std::vector<std::string>{"cn=v2,dc=b"});
  ldap_unbind(ld);
}

TEST(Referral, AReferredServerSpeakingOnlyVersion2IsBoundWithVersion2) {
  FakeServer b(FakeServer::per_request([](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      c.send(wire::search_entry(m.msgid, "cn=old,dc=b", {{"cn", {"old"}}}));
      c.send(wire::search_done(m.msgid, 0));
    } else {
      FakeServer::version2_only(c, m);
    }
  }));
  ASSERT_TRUE(b.start()) << b.error();
  const std::string to_b = b.url() + "/dc=b";
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", {to_b}));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  Outcome o = search(ld, "dc=a", LDAP_SCOPE_SUBTREE);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns, std::vector<std::string>{"cn=old,dc=b"});
  std::vector<std::int64_t> versions;
  for (auto& r : b.requests()) {
    wire::BindView v;
    if (r.op_tag == wire::kBindRequest && wire::parse_bind(r.view, &v))
      versions.push_back(v.version);
  }
  EXPECT_EQ(versions, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(searches(b).size(), 1u);
  ldap_unbind(ld);
}

TEST(Referral, ReferralsToOneServerShareAConnectionWhateverTheHostCase) {
  FakeServer b(FakeServer::per_request(one_entry("cn=b,dc=t")));
  ASSERT_TRUE(b.start()) << b.error();
  const std::string port = std::to_string(b.port());
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_reference(m.msgid, {"ldap://localhost:" + port + "/ou=1,dc=t"}));
    c.send(wire::search_reference(m.msgid, {"ldap://LocalHost:" + port + "/ou=2,dc=t"}));
    c.send(wire::search_done(m.msgid, 0));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns.size(), 2u);
  EXPECT_EQ(searches(b).size(), 2u);
  EXPECT_EQ(b.connections(), 1);
  ldap_unbind(ld);
}

// URLs a hostile or broken server may send. None may crash the client; the
// ones that cannot be used are passed over for the next.
TEST(Referral, UnusableUrlsAreSkippedAndAGoodOneAfterThemIsFollowed) {
  FakeServer b(FakeServer::per_request(one_entry("cn=b,dc=t")));
  ASSERT_TRUE(b.start()) << b.error();
  const std::vector<std::string> bad = {
      "",
      "not a url",
      "ldap://127.0.0.1:99999999999999999999/dc=t",
      "ldap://[::1/dc=t",
      "ldap://127.0.0.1:" + std::to_string(b.port()) + "/dc=t?cn?nowhere",
      "ldap://%zz:1/dc=t",
      "ldaps://127.0.0.1:" + std::to_string(b.port()) + "/dc=t",  // a clear server: the handshake fails
      "ldap://127.0.0.1:" + std::to_string(b.port()) + "/dc=t??sub?(cn=filtered)",
      "ldap://127.0.0.1:1/dc=t",  // refused
      std::string("ldap://127.0.0.1:") + std::to_string(b.port()) + "/dc=t?\?\?\?!x-critical",
  };
  const std::string good = b.url() + "/" + std::string(70000, 'a') + "=x%00y";
  // Only URLs that cannot be used at all: the server's referral reaches the
  // application as it was sent, URL list included.
  {
    const std::vector<std::string> unusable = {
        "", "not a url", "ldap://127.0.0.1:" + std::to_string(b.port()) + "/dc=t?cn?nowhere"};
    FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", unusable));
    })));
    ASSERT_TRUE(a.start()) << a.error();
    LDAP* ld = open_handle(a);
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
    ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(o.code, LDAP_REFERRAL);
    EXPECT_EQ(o.referrals, unusable);
    ldap_unbind(ld);
  }
  for (bool with_good : {true, false}) {
    std::vector<std::string> urls = bad;
    if (with_good) urls.push_back(good);
    FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      c.send(wire::search_done(m.msgid, LDAP_REFERRAL, "", "", urls));
    })));
    ASSERT_TRUE(a.start()) << a.error();
    std::size_t before = searches(b).size();
    LDAP* ld = open_handle(a);
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
    ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
    if (with_good) {
      EXPECT_EQ(o.code, LDAP_SUCCESS);
      EXPECT_EQ(o.dns, std::vector<std::string>{"cn=b,dc=t"});
      auto resent = searches(b);
      ASSERT_EQ(resent.size(), before + 1);
      wire::SearchView v;
      ASSERT_TRUE(wire::parse_search(resent.back().view, &v));
      // Compared by size and ends: a failure must not print 70,000 bytes.
      // The DN is text: a decoded NUL ends it.
      EXPECT_EQ(v.base.size(), 70002u);
      EXPECT_EQ(v.base.substr(69998), "aa=x");
    } else {
      // The last attempt was refused by the server at port 1.
      EXPECT_NE(o.code, LDAP_SUCCESS);
      EXPECT_TRUE(o.dns.empty());
      EXPECT_EQ(searches(b).size(), before);
    }
    ldap_unbind(ld);
  }
}

TEST(Referral, EveryAllocationFailureDuringAChaseLeavesNothingBehind) {
  FakeServer b(FakeServer::per_request(one_entry("cn=b,dc=t")));
  ASSERT_TRUE(b.start()) << b.error();
  const std::string to_b = b.url() + "/ou=b,dc=t";
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_entry(m.msgid, "cn=a,dc=t", {{"cn", {"a"}}}));
    c.send(wire::search_reference(m.msgid, {to_b}));
    c.send(wire::search_done(m.msgid, 0));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  // Empty this thread's error state before counting, so that strings left
  // there by earlier tests are not seen as freed by the sweep.
  LDAP* clean = ldap_init("127.0.0.1", a.port());
  ldap_set_lderrno(clean, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(clean);
  auto hooks = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &hooks), 0);
  bool completed = false;
  long points = almanac_test::alloc_sweep([&](long) {
    LDAP* ld = ldap_init("127.0.0.1", a.port());
    if (ld == nullptr) return;
    // A failure that loses a child's result leaves the search waiting, so
    // the wait is short.
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE, nullptr, 2);
    if (o.rc == LDAP_RES_SEARCH_RESULT && o.code == LDAP_SUCCESS && o.dns.size() == 2)
      completed = true;
    // The error state lives per thread and outlives the handle: empty it
    // so that its strings are not counted as left behind.
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(ld);
  });
  almanac_test::HookTable none{nullptr, nullptr, nullptr, nullptr};
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
  EXPECT_TRUE(completed);
  EXPECT_GT(points, 20);
}

}  // namespace

// The referred server fails the request while the server that referred
// there has answered, or has yet to answer, with success: the final result
// must carry the referred server's failure whichever comes first.
TEST(Referral, ChildErrorSurvivesTheParentsLaterSuccess) {
  struct Case {
    int parent_delay_ms;
    int child_delay_ms;
  };
  for (Case k : {Case{300, 0}, Case{0, 300}}) {
    const int parent_delay_ms = k.parent_delay_ms;
    SCOPED_TRACE("parent result delayed by " + std::to_string(k.parent_delay_ms) +
                 " ms, child result by " + std::to_string(k.child_delay_ms) + " ms");
    FakeServer b(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      if (k.child_delay_ms > 0) c.pause(k.child_delay_ms);
      c.send(wire::search_done(m.msgid, LDAP_INSUFFICIENT_ACCESS));
    })));
    ASSERT_TRUE(b.start()) << b.error();
    FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      c.send(wire::search_reference(m.msgid, {b.url() + "/ou=x,dc=t"}));
      if (parent_delay_ms > 0) c.pause(parent_delay_ms);
      c.send(wire::search_done(m.msgid, 0));
    })));
    ASSERT_TRUE(a.start()) << a.error();
    LDAP* ld = open_handle(a);
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE);
    ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(o.code, LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(o.msgids, (std::vector<int>{o.msgid}));
    ldap_unbind(ld);
  }
}

// The referred server dies in the middle of its answer (closing or
// resetting the connection), before or after the referring server's own
// result. The search must still end, with LDAP_SERVER_DOWN, instead of
// waiting for ever for the lost child.
TEST(Referral, ReferredServerLostMidAnswerEndsTheSearchWithServerDown) {
  struct Case {
    bool reset;
    int parent_delay_ms;
  };
  for (Case k : {Case{false, 0}, Case{true, 0}, Case{false, 300}, Case{true, 300}}) {
    SCOPED_TRACE(std::string(k.reset ? "reset" : "closed") + ", parent result delayed by " +
                 std::to_string(k.parent_delay_ms) + " ms");
    FakeServer b(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      c.send_prefix(wire::search_entry(m.msgid, "cn=b,dc=t", {{"cn", {"b"}}}), 6);
      if (k.reset) {
        c.reset();
      } else {
        c.close();
      }
    })));
    ASSERT_TRUE(b.start()) << b.error();
    FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
      c.send(wire::search_entry(m.msgid, "cn=a,dc=t", {{"cn", {"a"}}}));
      c.send(wire::search_reference(m.msgid, {b.url() + "/ou=x,dc=t"}));
      if (k.parent_delay_ms > 0) c.pause(k.parent_delay_ms);
      c.send(wire::search_done(m.msgid, 0));
    })));
    ASSERT_TRUE(a.start()) << a.error();
    LDAP* ld = open_handle(a);
    // Bounded so that the fault shows as a failure rather than a hang: the
    // answer is due at once, long before the time-out.
    const auto start = std::chrono::steady_clock::now();
    Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE, nullptr, 20);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(o.code, LDAP_SERVER_DOWN);
    EXPECT_EQ(o.dns, (std::vector<std::string>{"cn=a,dc=t"}));
    // The handle stays usable for the server that is still there.
    Outcome again = search(ld, "dc=t", LDAP_SCOPE_BASE);
    EXPECT_EQ(again.rc, LDAP_RES_SEARCH_RESULT);
    ldap_unbind(ld);
  }
}

namespace {

// Classic I/O that fails, as a connection reset, the write of any request
// naming "ou=2": a write failure, not a read, is what finds the referred
// server's connection dead.
int LDAP_CALLBACK refusing_write(long s, const void* buf, int len) {
  std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(len));
  if (bytes.find("ou=2") != std::string::npos) {
    errno = ECONNRESET;
    return -1;
  }
  return static_cast<int>(send(static_cast<int>(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}
int LDAP_CALLBACK plain_read(long s, void* buf, int len) {
  return static_cast<int>(read(static_cast<int>(s), buf, static_cast<size_t>(len)));
}
int LDAP_CALLBACK plain_select(int n, void* r, void* w, void* e, struct timeval* tv) {
  return select(n, static_cast<fd_set*>(r), static_cast<fd_set*>(w), static_cast<fd_set*>(e), tv);
}
long LDAP_CALLBACK plain_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int LDAP_CALLBACK plain_connect(long s, struct sockaddr* name, int len) {
  return connect(static_cast<int>(s), name, static_cast<socklen_t>(len));
}
int LDAP_CALLBACK plain_close(long s) { return close(static_cast<int>(s)); }

int install_refusing_io(LDAP* ld) {
  struct ldap_io_fns io = {};
  io.liof_read = plain_read;
  io.liof_write = refusing_write;
  io.liof_select = plain_select;
  io.liof_socket = plain_socket;
  io.liof_connect = plain_connect;
  io.liof_close = plain_close;
  return ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
}

}  // namespace

// Two searches are referred to one server and share its connection. The
// first one's child is sent and left unanswered; the second one's child
// cannot be written. The first child is lost with the connection and must
// be folded into its search at once, which then ends with LDAP_SERVER_DOWN
// instead of waiting for ever.
TEST(Referral, ChildLostThroughAnotherRequestsFailedWriteEndsItsSearch) {
  FakeServer b(FakeServer::per_request(on_search([](FakeConnection&, const MessageView&) {})));
  ASSERT_TRUE(b.start()) << b.error();
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    wire::SearchView v;
    const bool first = wire::parse_search(m, &v) && v.base == "dc=t";
    if (first) c.send(wire::search_entry(m.msgid, "cn=a,dc=t", {{"cn", {"a"}}}));
    c.send(wire::search_reference(m.msgid, {b.url() + (first ? "/ou=1,dc=t" : "/ou=2,dc=t")}));
    c.send(wire::search_done(m.msgid, 0));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  ASSERT_EQ(install_refusing_io(ld), LDAP_SUCCESS);

  int first = 0;
  ASSERT_EQ(ldap_search_ext(ld, "dc=t", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &first),
            LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  struct timeval short_wait = {0, 300000};
  // The first search's child goes out and stays unanswered.
  EXPECT_EQ(ldap_result(ld, first, 1, &short_wait, &res), 0);
  ASSERT_TRUE(b.wait_for_requests(2));  // its bind and its search

  int second = 0;
  ASSERT_EQ(ldap_search_ext(ld, "dc=u", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &second),
            LDAP_SUCCESS);
  struct timeval wait = {10, 0};
  ASSERT_EQ(ldap_result(ld, second, 1, &wait, &res), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(res);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ldap_result(ld, first, 1, &wait, &res), LDAP_RES_SEARCH_RESULT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int code = -1;
  EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_SERVER_DOWN);
  ldap_unbind(ld);
}

// The same within one search: its second reference cannot be followed, so
// it reaches the application as it came, and the first one's child, lost
// with the connection, keeps the search from reporting success.
TEST(Referral, ReferenceThatCannotBeFollowedWhileAnotherChildIsOutIsHandedOver) {
  FakeServer b(FakeServer::per_request(on_search([](FakeConnection&, const MessageView&) {})));
  ASSERT_TRUE(b.start()) << b.error();
  FakeServer a(FakeServer::per_request(on_search([&](FakeConnection& c, const MessageView& m) {
    c.send(wire::search_entry(m.msgid, "cn=a,dc=t", {{"cn", {"a"}}}));
    c.send(wire::search_reference(m.msgid, {b.url() + "/ou=1,dc=t"}));
    c.pause(200);  // the first child goes out before the second reference
    c.send(wire::search_reference(m.msgid, {b.url() + "/ou=2,dc=t"}));
    c.send(wire::search_done(m.msgid, 0));
  })));
  ASSERT_TRUE(a.start()) << a.error();
  LDAP* ld = open_handle(a);
  ASSERT_EQ(install_refusing_io(ld), LDAP_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  Outcome o = search(ld, "dc=t", LDAP_SCOPE_SUBTREE, nullptr, 20);
  ASSERT_EQ(o.rc, LDAP_RES_SEARCH_RESULT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.dns, (std::vector<std::string>{"cn=a,dc=t"}));
  EXPECT_EQ(o.references, 1);
  EXPECT_NE(o.code, LDAP_SUCCESS);
  ldap_unbind(ld);
}
