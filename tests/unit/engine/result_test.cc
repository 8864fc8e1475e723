// The result loop against the scripted fake server: one message at a time
// and whole chains, time-outs, responses split at every byte, responses
// for IDs never sent, the notice of disconnection, a connection closed
// mid-message, abandon and unbind on the wire, and allocation failures
// across bind and ldap_result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "controls/control.h"
#include "engine/request.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "support/fake_server.h"

namespace {

using almanac_test::FakeConnection;
using almanac_test::FakeServer;
using almanac_test::ldap::MessageView;
namespace wire = almanac_test::ldap;

// Sends a minimal search-shaped request through the engine (the request
// layer does not look inside it) and returns its message ID.
int send_search_like(LDAP* ld, const char* base) {
  int msgid = almanac::next_message_id(ld);
  BerElement* ber = nullptr;
  if (almanac::allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return -1;
  if (ber_printf(ber, "{it{s}", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), base) == -1) {
    ber_free(ber, 1);
    return -1;
  }
  if (almanac::put_controls(ld, nullptr, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return -1;
  }
  return almanac::send_initial_request(ld, msgid, LDAP_REQ_SEARCH, base, ber);
}

int error_of(LDAP* ld, std::string* text = nullptr) {
  char* s = nullptr;
  int code = ldap_get_lderrno(ld, nullptr, &s);
  if (text != nullptr) *text = s != nullptr ? s : "";
  return code;
}

std::vector<int> types_of(LDAP* ld, LDAPMessage* chain) {
  std::vector<int> out;
  for (LDAPMessage* m = ldap_first_message(ld, chain); m != nullptr; m = ldap_next_message(ld, m)) {
    out.push_back(ldap_msgtype(m));
  }
  return out;
}

// Answers a search-shaped request with three entries and the result, each
// message split into pieces of the given size.
FakeServer::Responder three_entries(std::size_t piece) {
  return [piece](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kBindRequest) {
      c.send_split(wire::bind_response(m.msgid, 0), piece);
      return;
    }
    if (m.op_tag != wire::kSearchRequest) return;
    for (int i = 0; i < 3; ++i) {
      c.send_split(wire::search_entry(m.msgid, "cn=e" + std::to_string(i), {{"cn", {"e"}}}), piece);
    }
    c.send_split(wire::search_done(m.msgid, 0), piece);
  };
}

class EngineResult : public ::testing::Test {
 protected:
  void open(FakeServer& fake) {
    ASSERT_TRUE(fake.start()) << fake.error();
    ld_ = ldap_init("127.0.0.1", fake.port());
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  LDAP* ld_ = nullptr;
};

TEST_F(EngineResult, AsyncBindIsCollectedByMessageId) {
  FakeServer fake;
  open(fake);
  int msgid = ldap_simple_bind(ld_, "cn=someone", "secret");
  ASSERT_EQ(msgid, 1) << "the first request of a handle carries ID 1";
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), msgid);
  EXPECT_EQ(ldap_count_messages(ld_, res), 1);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
}

TEST_F(EngineResult, UnknownMessageIdIsRefused) {
  FakeServer fake;
  open(fake);
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(0x1);
  struct timeval tv = {0, 0};
  EXPECT_EQ(ldap_result(ld_, 42, 1, &tv, &res), -1);
  EXPECT_EQ(res, nullptr);
  std::string text;
  EXPECT_EQ(error_of(ld_, &text), LDAP_PARAM_ERROR);
  EXPECT_EQ(text, "unknown message id");
  EXPECT_EQ(ldap_result(ld_, 1, 1, &tv, nullptr), -1);
  EXPECT_EQ(error_of(ld_), LDAP_PARAM_ERROR);
}

TEST_F(EngineResult, NeverAnsweringServerTimesOut) {
  FakeServer fake([](FakeConnection& c) { c.drain_until_closed(); });
  open(fake);
  int msgid = ldap_simple_bind(ld_, "", "");
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  struct timeval zero = {0, 0};
  EXPECT_EQ(ldap_result(ld_, msgid, 1, &zero, &res), 0);
  EXPECT_EQ(error_of(ld_), LDAP_TIMEOUT);
  struct timeval short_wait = {0, 200000};
  EXPECT_EQ(ldap_result(ld_, msgid, 1, &short_wait, &res), 0);
  EXPECT_EQ(error_of(ld_), LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
}

TEST_F(EngineResult, ResponsesSplitAtEveryByteAreReassembled) {
  FakeServer fake(FakeServer::per_request(three_entries(1)));
  open(fake);
  // Whole chain at once: four messages in arrival order.
  int a = send_search_like(ld_, "dc=a");
  ASSERT_GT(a, 0);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, a, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(types_of(ld_, res), (std::vector<int>{0x64, 0x64, 0x64, 0x65}));
  EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);

  // One at a time: three entries, then the result.
  int b = send_search_like(ld_, "dc=b");
  ASSERT_GT(b, 0);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    int type = ldap_result(ld_, b, 0, nullptr, &res);
    ASSERT_GT(type, 0);
    EXPECT_EQ(ldap_count_messages(ld_, res), 1);
    EXPECT_EQ(ldap_msgid(res), b);
    seen.push_back(type);
    ldap_msgfree(res);
  }
  EXPECT_EQ(seen, (std::vector<int>{0x64, 0x64, 0x64, 0x65}));
}

TEST_F(EngineResult, ResponsesForUnknownIdsAreDropped) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const MessageView& m) {
    c.send(wire::bind_response(m.msgid + 100, 0));
    c.send(wire::search_done(m.msgid + 7, 0));
    c.send(wire::bind_response(m.msgid, 49, "", "wrong"));
  }));
  open(fake);
  int msgid = ldap_simple_bind(ld_, "cn=x", "y");
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), msgid);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_INVALID_CREDENTIALS);
  std::string text;
  EXPECT_EQ(error_of(ld_, &text), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(text, "wrong");
}

TEST_F(EngineResult, EntriesOfOtherRequestsWaitInTheQueue) {
  FakeServer fake(FakeServer::per_request(three_entries(64)));
  open(fake);
  int a = send_search_like(ld_, "dc=a");
  ASSERT_TRUE(fake.wait_for_requests(1));
  int b = ldap_simple_bind(ld_, "", "");
  LDAPMessage* res = nullptr;
  // Waiting for the bind reads (and queues) the whole search first.
  ASSERT_EQ(ldap_result(ld_, b, 1, nullptr, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  // Taken from the queue, the whole search is reported as its result, as
  // when it completes while the caller waits.
  struct timeval zero = {0, 0};
  ASSERT_EQ(ldap_result(ld_, a, 1, &zero, &res), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(types_of(ld_, res), (std::vector<int>{0x64, 0x64, 0x64, 0x65}));
  ldap_msgfree(res);
}

TEST_F(EngineResult, NoticeOfDisconnectionIsDeliveredThenTheConnectionIsLost) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const MessageView&) {
    c.send(wire::notice_of_disconnection(52, "going down"));
    c.close();
  }));
  open(fake);
  int msgid = ldap_simple_bind(ld_, "", "");
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_UNSOLICITED, 1, nullptr, &res), LDAP_RES_EXTENDED);
  EXPECT_EQ(ldap_msgid(res), 0);
  char* oid = nullptr;
  ASSERT_EQ(ldap_parse_extended_result(ld_, res, &oid, nullptr, 1), LDAP_SUCCESS);
  EXPECT_STREQ(oid, LDAP_NOTICE_OF_DISCONNECTION);
  ldap_memfree(oid);
  std::string text;
  EXPECT_EQ(error_of(ld_, &text), LDAP_UNAVAILABLE);
  EXPECT_EQ(text, "going down");
  // The stream ends after the notice: the waiting bind is lost.
  EXPECT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), -1);
  EXPECT_EQ(error_of(ld_), LDAP_SERVER_DOWN);
}

TEST_F(EngineResult, ConnectionClosedMidMessageLosesEveryRequestOnIt) {
  FakeServer fake([](FakeConnection& c) {
    MessageView m;
    ASSERT_TRUE(c.read(&m));
    ASSERT_TRUE(c.read(&m));
    almanac_test::Bytes whole = wire::bind_response(m.msgid, 0);
    c.send_prefix(whole, whole.size() / 2);
    c.close();
  });
  open(fake);
  int a = ldap_simple_bind(ld_, "", "");
  int b = ldap_simple_bind(ld_, "", "");
  ASSERT_GT(b, a);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_result(ld_, b, 1, nullptr, &res), -1);
  EXPECT_EQ(error_of(ld_), LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_result(ld_, a, 1, nullptr, &res), -1);
  EXPECT_EQ(error_of(ld_), LDAP_SERVER_DOWN);
  // A lost default connection is not replaced.
  EXPECT_EQ(ldap_simple_bind(ld_, "", ""), -1);
  EXPECT_EQ(error_of(ld_), LDAP_SERVER_DOWN);
}

TEST_F(EngineResult, ReconnectOnBindOnlyReplacesALostConnectionWithABind) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const MessageView& m) {
    if (c.index() == 0) {
      c.close();
      return;
    }
    FakeServer::agree(c, m);
  }));
  open(fake);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_RECONNECT, LDAP_OPT_ON), 0);
  EXPECT_NE(ldap_simple_bind_s(ld_, "", ""), LDAP_SUCCESS);
  // An ordinary request does not reconnect...
  EXPECT_EQ(send_search_like(ld_, "dc=x"), -1);
  EXPECT_EQ(error_of(ld_), LDAP_SERVER_DOWN);
  // ...a bind does.
  EXPECT_EQ(ldap_simple_bind_s(ld_, "", ""), LDAP_SUCCESS);
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(EngineResult, ClosedPortGivesConnectError) {
  int port = 0;
  {
    FakeServer probe;
    ASSERT_TRUE(probe.start());
    port = probe.port();
  }
  ld_ = ldap_init("127.0.0.1", port);
  ASSERT_NE(ld_, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld_, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(ldap_open("127.0.0.1", port), nullptr);
}

TEST_F(EngineResult, HostListFallsThroughToTheReachableHost) {
  int closed = 0;
  {
    FakeServer probe;
    ASSERT_TRUE(probe.start());
    closed = probe.port();
  }
  FakeServer fake;
  ASSERT_TRUE(fake.start());
  std::string hosts = "127.0.0.1:" + std::to_string(closed) + " [127.0.0.1]:" + std::to_string(fake.port());
  ld_ = ldap_open(hosts.c_str(), 389);
  ASSERT_NE(ld_, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld_, "", ""), LDAP_SUCCESS);
}

TEST_F(EngineResult, AbandonOfAFinishedRequestOnlyDropsItsQueuedResult) {
  FakeServer fake(FakeServer::per_request(three_entries(64)));
  open(fake);
  int a = send_search_like(ld_, "dc=a");
  ASSERT_TRUE(fake.wait_for_requests(1));
  int b = ldap_simple_bind(ld_, "", "");
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, b, 1, nullptr, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  EXPECT_EQ(ldap_abandon(ld_, a), 0);
  struct timeval zero = {0, 0};
  EXPECT_EQ(ldap_result(ld_, a, 1, &zero, &res), -1) << "nothing is left of the search";
  // No abandon request went out.
  ldap_unbind(ld_);
  ld_ = nullptr;
  ASSERT_TRUE(fake.wait_for_requests(3));
  for (const auto& r : fake.requests()) EXPECT_NE(r.op_tag, wire::kAbandonRequest);
}

TEST_F(EngineResult, AbandonOfARunningSearchSendsAbandonAndDropsLateEntries) {
  std::atomic<long long> abandoned{-1};
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const MessageView& m) {
    if (m.op_tag == wire::kSearchRequest) {
      c.send(wire::search_entry(m.msgid, "cn=first", {{"cn", {"first"}}}));
      MessageView ab;
      if (!c.read(&ab)) return;
      std::int64_t id = -1;
      if (wire::parse_abandon(ab, &id)) abandoned = id;
      c.send(wire::search_entry(m.msgid, "cn=late", {{"cn", {"late"}}}));
      c.send(wire::search_done(m.msgid, 0));
      return;
    }
    FakeServer::agree(c, m);
  }));
  open(fake);
  int a = send_search_like(ld_, "dc=a");
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, a, 0, nullptr, &res), LDAP_RES_SEARCH_ENTRY);
  ldap_msgfree(res);
  ASSERT_EQ(ldap_abandon_ext(ld_, a, nullptr, nullptr), LDAP_SUCCESS);
  int b = ldap_simple_bind(ld_, "", "");
  ASSERT_GT(b, a + 1) << "the abandon request took its own message ID";
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 0, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), b);
  ldap_msgfree(res);
  EXPECT_EQ(abandoned.load(), a);
}

// The search's first entry is read and queued while the caller waits for
// another request; the search is still running, so abandoning it must
// reach the server, and nothing of it may be delivered afterwards, not the
// queued entry and not what the server sends before it sees the abandon.
TEST_F(EngineResult, AbandonOfASearchWithQueuedEntriesSendsAbandonAndDeliversNothingMore) {
  std::atomic<long long> abandoned{-1};
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const MessageView& m) {
    if (m.op_tag != wire::kSearchRequest) return FakeServer::agree(c, m);
    c.send(wire::search_entry(m.msgid, "cn=first", {{"cn", {"first"}}}));
    MessageView next;
    while (c.read(&next, nullptr, 10.0)) {
      std::int64_t id = -1;
      if (next.op_tag == wire::kAbandonRequest && wire::parse_abandon(next, &id)) {
        abandoned = id;
        // A server that had already sent more before it saw the abandon.
        c.send(wire::search_entry(m.msgid, "cn=late", {{"cn", {"late"}}}));
        c.send(wire::search_done(m.msgid, 0));
      } else if (next.op_tag == wire::kBindRequest) {
        c.send(wire::bind_response(next.msgid, 0));
      } else {
        return;
      }
    }
  }));
  open(fake);
  struct timeval wait = {10, 0};
  struct timeval zero = {0, 0};
  int a = send_search_like(ld_, "dc=a");
  ASSERT_GT(a, 0);
  ASSERT_TRUE(fake.wait_for_requests(1));
  int b = ldap_simple_bind(ld_, "", "");
  LDAPMessage* res = nullptr;
  // The search's entry comes first on the wire: reading the bind's answer
  // queues it unread.
  ASSERT_EQ(ldap_result(ld_, b, 1, &wait, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  ASSERT_EQ(ldap_abandon_ext(ld_, a, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_TRUE(fake.wait_for_requests(3, 5.0)) << "no abandon request reached the server";
  // The late entry and result arrive before this bind's answer and are
  // dropped on the way.
  int c = ldap_simple_bind(ld_, "", "");
  res = nullptr;
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 1, &wait, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), c);
  ldap_msgfree(res);
  // The server's script handled the abandon before it answered that bind.
  EXPECT_EQ(abandoned.load(), a) << "the abandon request did not name the search";
  res = nullptr;
  EXPECT_EQ(ldap_result(ld_, a, 0, &zero, &res), -1) << "the abandoned search delivered a message";
  EXPECT_EQ(res, nullptr);
  res = nullptr;
  EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, 0, &zero, &res), 0) << "something was left in the queue";
  ldap_msgfree(res);
}

TEST_F(EngineResult, UnbindSendsAnUnbindRequest) {
  FakeServer fake;
  open(fake);
  ASSERT_EQ(ldap_simple_bind_s(ld_, "", ""), LDAP_SUCCESS);
  EXPECT_EQ(ldap_unbind_s(ld_), LDAP_SUCCESS);
  ld_ = nullptr;
  ASSERT_TRUE(fake.wait_for_requests(2));
  auto requests = fake.requests();
  EXPECT_EQ(requests.back().op_tag, wire::kUnbindRequest);
  EXPECT_EQ(requests.back().msgid, 2);
  EXPECT_EQ(ldap_unbind(nullptr), LDAP_PARAM_ERROR);
}

TEST_F(EngineResult, MessageChainAccessors) {
  FakeServer fake(FakeServer::per_request(three_entries(64)));
  open(fake);
  int a = send_search_like(ld_, "dc=a");
  LDAPMessage* res = nullptr;
  ASSERT_GT(ldap_result(ld_, a, 1, nullptr, &res), 0);
  LDAPMessage* second = ldap_next_message(ld_, ldap_first_message(ld_, res));
  ASSERT_NE(second, nullptr);
  // Deleting a message that is not in the chain changes nothing.
  LDAPMessage* stray = nullptr;
  EXPECT_EQ(ldap_delete_result_entry(&stray, second), nullptr);
  EXPECT_EQ(ldap_delete_result_entry(&res, second), second);
  EXPECT_EQ(ldap_count_messages(ld_, res), 3);
  ldap_add_result_entry(&res, second);
  EXPECT_EQ(res, second);
  EXPECT_EQ(ldap_count_messages(ld_, res), 4);
  EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_msgfree(nullptr), 0);
  EXPECT_EQ(ldap_msgid(nullptr), -1);
  EXPECT_EQ(ldap_msgtype(nullptr), -1);
  EXPECT_EQ(ldap_count_messages(nullptr, nullptr), -1);
}

TEST(EngineAllocation, BindAndResultSurviveEveryAllocationFailure) {
  FakeServer fake(FakeServer::per_request(three_entries(64)));
  ASSERT_TRUE(fake.start());
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  long points = almanac_test::alloc_sweep([&](long) {
    LDAP* ld = ldap_init("127.0.0.1", fake.port());
    if (ld == nullptr) return;
    int rc = ldap_simple_bind_s(ld, "cn=a", "b");
    // The decoder cannot tell a failed string copy from bad bytes, so a
    // failure while reading the result shows as a decoding error; a failure
    // while connecting is reported as the connect error it caused.
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR ||
                rc == LDAP_DECODING_ERROR || rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR)
        << rc;
    if (rc == LDAP_SUCCESS) {
      int a = send_search_like(ld, "dc=a");
      LDAPMessage* res = nullptr;
      if (a > 0) {
        int type = ldap_result(ld, a, 1, nullptr, &res);
        if (type == -1) {
          int code = error_of(ld);
          EXPECT_TRUE(code == LDAP_NO_MEMORY || code == LDAP_SERVER_DOWN) << code;
        } else {
          EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
          EXPECT_EQ(ldap_count_messages(ld, res), 4);
        }
        ldap_msgfree(res);
      }
    }
    ldap_unbind(ld);
  });
  EXPECT_GT(points, 10);
}

}  // namespace

namespace {

// A connection besides the default one (as referral chasing opens them),
// made through the request layer's endpoint list.
int send_to_endpoint(LDAP* ld, int port) {
  auto* e = static_cast<almanac::ServerEndpoint*>(ldap_x_calloc(1, sizeof(almanac::ServerEndpoint)));
  e->host = static_cast<char*>(ldap_x_malloc(16));
  std::strcpy(e->host, "127.0.0.1");
  e->port = port;
  int msgid = almanac::next_message_id(ld);
  BerElement* ber = nullptr;
  if (almanac::allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return -1;
  if (ber_printf(ber, "{it{s}", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), "dc=b") == -1 ||
      almanac::put_controls(ld, nullptr, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return -1;
  }
  return almanac::send_server_request(ld, ber, msgid, nullptr, e, nullptr, nullptr, 0);
}

TEST(EngineConnections, UnbindSendsAnUnbindOnEveryLiveConnection) {
  FakeServer first(FakeServer::per_request(three_entries(64)));
  FakeServer second(FakeServer::per_request(three_entries(64)));
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  LDAP* ld = ldap_init("127.0.0.1", first.port());
  ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);
  // Two requests to the same server share one connection (host names are
  // compared without case).
  int b = send_to_endpoint(ld, second.port());
  int c = send_to_endpoint(ld, second.port());
  ASSERT_GT(b, 0);
  ASSERT_GT(c, b);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld, b, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_count_messages(ld, res), 4);
  ldap_msgfree(res);
  EXPECT_EQ(second.connections(), 1);
  // With c still outstanding both connections are live at unbind, and each
  // gets its unbind request.
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  ASSERT_TRUE(first.wait_for_requests(2));
  ASSERT_TRUE(second.wait_for_requests(3));
  EXPECT_EQ(first.requests().back().op_tag, wire::kUnbindRequest);
  EXPECT_EQ(second.requests().back().op_tag, wire::kUnbindRequest);
  EXPECT_EQ(second.connections(), 1);
}

TEST(EngineConnections, UnbindSucceedsWhenTheUnbindCannotBeWritten) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const MessageView& m) {
    FakeServer::agree(c, m);
    c.reset();
  }));
  ASSERT_TRUE(fake.start());
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);
  // Let the reset arrive, then write into the dead connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

}  // namespace

namespace {

// A connection opened with the bind flag (as for a referral) binds through
// the rebind callback, or anonymously; a version-2 server that refuses the
// version-3 bind with a protocol error is bound again as version 2.
TEST(EngineConnections, BindOnANewConnectionFallsBackToVersion2) {
  FakeServer main_server;
  FakeServer old_server(FakeServer::per_request(FakeServer::version2_only));
  ASSERT_TRUE(main_server.start());
  ASSERT_TRUE(old_server.start());
  LDAP* ld = ldap_init("127.0.0.1", main_server.port());
  auto* e = static_cast<almanac::ServerEndpoint*>(ldap_x_calloc(1, sizeof(almanac::ServerEndpoint)));
  e->host = static_cast<char*>(ldap_x_malloc(16));
  std::strcpy(e->host, "127.0.0.1");
  e->port = old_server.port();
  int msgid = almanac::next_message_id(ld);
  BerElement* ber = nullptr;
  ASSERT_EQ(almanac::allocate_request_ber(ld, &ber), LDAP_SUCCESS);
  ASSERT_NE(ber_printf(ber, "{it{s}", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), "dc=b"), -1);
  ASSERT_EQ(almanac::put_controls(ld, nullptr, 1, ber), LDAP_SUCCESS);
  ASSERT_EQ(almanac::send_server_request(ld, ber, msgid, nullptr, e, nullptr, nullptr, 1), msgid);
  ASSERT_TRUE(old_server.wait_for_requests(3));
  auto requests = old_server.requests();
  wire::BindView first, second;
  ASSERT_TRUE(wire::parse_bind(requests[0].view, &first));
  ASSERT_TRUE(wire::parse_bind(requests[1].view, &second));
  EXPECT_EQ(first.version, 3);
  EXPECT_EQ(second.version, 2);
  EXPECT_EQ(requests[2].op_tag, wire::kSearchRequest);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

}  // namespace

namespace {

// A server that stops in the middle of a message must not hold ldap_result
// past its time-out; the message completes when the rest arrives.
TEST(EngineTimeouts, StallMidMessageTimesOutThenCompletes) {
  std::atomic<bool> release{false};
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const MessageView& m) {
    almanac_test::Bytes whole = wire::bind_response(m.msgid, 0, "", "finally");
    c.send_prefix(whole, whole.size() / 2);
    while (!release.load() && c.pause(10)) {
    }
    c.send(almanac_test::Bytes(whole.begin() + static_cast<long>(whole.size() / 2), whole.end()));
  }));
  ASSERT_TRUE(fake.start());
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  int msgid = ldap_simple_bind(ld, "", "");
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  struct timeval tv = {0, 300000};
  EXPECT_EQ(ldap_result(ld, msgid, 1, &tv, &res), 0);
  EXPECT_EQ(error_of(ld), LDAP_TIMEOUT);
  release = true;
  ASSERT_EQ(ldap_result(ld, msgid, 1, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
  ldap_unbind(ld);
}

}  // namespace
