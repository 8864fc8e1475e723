// The controls slapd does not speak, on a scripted server: a persistent
// search that delivers entry change notifications until it is abandoned,
// the older proxied authorization, effective rights, account usability and
// authorization identity requests, each checked byte for byte, and
// hand-built responses parsed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/handles.h"

namespace almanac_test {
namespace {

namespace wire = ber;
namespace msg = ldap;

// In hex, the whole SearchRequest message the library sends for a subtree search
// of base with (objectClass=*), all attributes, the time limit and the
// given controls.
std::string search_request(std::int64_t msgid, const std::string& base, int time_limit,
                           const std::vector<msg::Control>& controls) {
  Bytes op = wire::seq({wire::octets(base), wire::enumerated(2), wire::enumerated(0),
                        wire::integer(0), wire::integer(time_limit), wire::boolean(false),
                        wire::octets("objectclass", 0x87), wire::seq({})},
                       msg::kSearchRequest);
  return wire::hex(msg::message(msgid, op, controls));
}

// An entry change notification value.
std::string change(int type, const char* previous = nullptr, long number = -1) {
  std::vector<Bytes> fields{wire::enumerated(type)};
  if (previous != nullptr) fields.push_back(wire::octets(previous));
  if (number >= 0) fields.push_back(wire::integer(number));
  return wire::str(wire::seq(fields));
}

// The fake server answers the search with three entries carrying entry change notifications and
// never sends SearchResultDone. The client therefore reads them one at a time with ldap_result and
// then abandons the search. The server thread records the id the abandon names.
TEST(ScriptedControls, PersistentSearchDeliversChangesUntilAbandoned) {
  // The server's handler thread writes this and the test thread reads it, hence atomic. -1 means
  // no AbandonRequest has been parsed yet.
  std::atomic<std::int64_t> abandoned{-1};
  // The handler runs once per incoming request and captures abandoned by reference, so it must not
  // run after this test returns.
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag == msg::kSearchRequest) {
      // No initial results (changes only): three changes, then silence.
      const std::string dn = "cn=a,o=x";
      // Type 1 with neither a previous DN nor a change number; the checks below expect
      // LDAP_CHANGETYPE_ADD with present 0.
      c.send(msg::search_entry(m.msgid, dn, {{"cn", {"a"}}},
                               {msg::control(LDAP_CONTROL_ENTRYCHANGE, false, change(1))}));
      // Type 4 with change number 1234; the checks below expect LDAP_CHANGETYPE_MODIFY.
      c.send(msg::search_entry(
          m.msgid, dn, {{"cn", {"a"}}},
          {msg::control(LDAP_CONTROL_ENTRYCHANGE, false, change(4, nullptr, 1234))}));
      // Type 8 carries the old DN cn=a,o=x while the entry now reads cn=b,o=x; the checks below
      // expect LDAP_CHANGETYPE_MODDN.
      c.send(msg::search_entry(
          m.msgid, "cn=b,o=x", {{"cn", {"b"}}},
          {msg::control(LDAP_CONTROL_ENTRYCHANGE, false, change(8, "cn=a,o=x", 1235))}));
    } else if (m.op_tag == msg::kAbandonRequest) {
      std::int64_t id = -1;
      // Only a successfully parsed abandon updates the atomic. A failed parse leaves -1, so the
      // final check fails instead of passing.
      if (msg::parse_abandon(m, &id)) abandoned = id;
    } else {
      // Any other request gets the server's default agreeing reply.
      FakeServer::agree(c, m);
    }
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = v3_handle(fake.port());

  LDAPControl* psearch = nullptr;
  // The resulting control value is compared byte for byte at the end of the test, so these
  // arguments must stay in step with that expected encoding.
  ASSERT_EQ(ldap_create_persistentsearch_control(ld, LDAP_CHANGETYPE_ANY, 1, 1, 1, &psearch),
            LDAP_SUCCESS);
  LDAPControl* ctrls[] = {psearch, nullptr};
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, ctrls, nullptr,
                            nullptr, 0, &msgid),
            LDAP_SUCCESS);
  // ldap_search_ext has already encoded the request, so the control can be freed before any
  // results arrive.
  ldap_control_free(psearch);

  // One decoded notification; previous stays empty when the control had no previous DN.
  struct Seen {
    std::string dn;
    int type;
    std::string previous;
    // Set by the parser: 0 when the value had no change number and 1 when it had one, per the
    // checks below.
    int present;
    ber_int_t number;
  };
  std::vector<Seen> seen;
  // Reads exactly three entries, because the server never ends the search. A fourth read would
  // wait the full 10 s and fail the ASSERT.
  while (seen.size() < 3) {
    LDAPMessage* res = nullptr;
    struct timeval tv = {10, 0};
    // Passing 0 for all returns one message per call. A timeout returns 0, and that fails this
    // check just as a non-entry message would.
    ASSERT_EQ(ldap_result(ld, msgid, 0 /* one message */, &tv, &res), LDAP_RES_SEARCH_ENTRY);
    LDAPControl** entry_ctrls = nullptr;
    ASSERT_EQ(ldap_get_entry_controls(ld, res, &entry_ctrls), LDAP_SUCCESS);
    Seen s{};
    char* dn = ldap_get_dn(ld, res);
    s.dn = dn;
    ldap_memfree(dn);
    char* previous = nullptr;
    // Preset so that a value without a change number can be told apart; seen[0] expects this -1 to
    // remain.
    s.number = -1;
    ASSERT_EQ(
        ldap_parse_entrychange_control(ld, entry_ctrls, &s.type, &previous, &s.present, &s.number),
        LDAP_SUCCESS);
    // previous is only set when the control carried a previous DN. Assigning a null char* to
    // std::string is undefined, hence the check.
    if (previous != nullptr) s.previous = previous;
    ldap_memfree(previous);
    ldap_controls_free(entry_ctrls);
    ldap_msgfree(res);
    seen.push_back(s);
  }
  // The order matches the order in which the server sent the entries on the one connection.
  EXPECT_EQ(seen[0].type, LDAP_CHANGETYPE_ADD);
  EXPECT_EQ(seen[0].present, 0);
  EXPECT_EQ(seen[0].number, -1);
  EXPECT_EQ(seen[1].type, LDAP_CHANGETYPE_MODIFY);
  EXPECT_EQ(seen[1].present, 1);
  EXPECT_EQ(seen[1].number, 1234);
  EXPECT_EQ(seen[2].dn, "cn=b,o=x");
  EXPECT_EQ(seen[2].type, LDAP_CHANGETYPE_MODDN);
  EXPECT_EQ(seen[2].previous, "cn=a,o=x");
  EXPECT_EQ(seen[2].number, 1235);

  // Nothing else comes until the search is abandoned.
  LDAPMessage* res = nullptr;
  // 200 ms is enough to show that nothing else is queued. A return of 0 means the wait timed out.
  struct timeval short_wait = {0, 200000};
  EXPECT_EQ(ldap_result(ld, msgid, 0 /* one message */, &short_wait, &res), 0);
  // Abandon has no reply, so only the server's record shows that it arrived.
  ASSERT_EQ(ldap_abandon_ext(ld, msgid, nullptr, nullptr), LDAP_SUCCESS);
  // Waits for the search and the abandon to reach the server.
  ASSERT_TRUE(fake.wait_for_requests(2));
  // The handler may still be parsing after the request is logged, so this polls for up to about
  // one second (100 × 10 ms) before checking the id.
  for (int i = 0; i < 100 && abandoned.load() < 0; ++i) usleep(10000);
  EXPECT_EQ(abandoned.load(), msgid);

  std::vector<ReceivedMessage> got = fake.requests();
  ASSERT_GE(got.size(), 1u);
  // The search is the first request on the connection. It is compared in full, including the
  // persistent search control marked critical with its hand-encoded value.
  EXPECT_EQ(wire::hex(got[0].raw),
            search_request(
                msgid, "o=x", 0,
                {msg::control(LDAP_CONTROL_PERSISTENTSEARCH, true,
                              std::string("\x30\x09\x02\x01\x0f\x01\x01\xff\x01\x01\xff", 11))}));
  ldap_unbind(ld);
}

TEST(ScriptedControls, RequestControlsGoOutByteForByte) {
  FakeServer fake;  // agrees to everything
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = v3_handle(fake.port());

  LDAPControl* proxy = nullptr;
  ASSERT_EQ(ldap_create_proxyauth_control(ld, "uid=boss,o=x", 1, &proxy), LDAP_SUCCESS);
  char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("userPassword"), nullptr};
  LDAPControl* rights = nullptr;
  ASSERT_EQ(ldap_create_geteffectiveRights_control(ld, "dn:uid=a,o=x", attrs, 0, &rights),
            LDAP_SUCCESS);
  LDAPControl* usable = nullptr;
  ASSERT_EQ(ldap_create_userstatus_control(ld, 0, &usable), LDAP_SUCCESS);
  LDAPControl* ctrls[] = {proxy, rights, usable, nullptr};
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  // The 10 s timeval also becomes the request's time limit. That is why search_request gets 10
  // here, where the persistent search passed no timeval and expected 0.
  ASSERT_EQ(ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, ctrls, nullptr,
                              &tv, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  // ldap_search_ext_s does not hand out its message id, so it is read back from the server's
  // record.
  int msgid = fake.requests().back().msgid;
  // The authorization identity followed by the sequence of attribute names, in the order given in
  // attrs.
  std::string rights_value =
      wire::str(wire::seq({wire::octets("dn:uid=a,o=x"),
                           wire::seq({wire::octets("cn"), wire::octets("userPassword")})}));
  // back() is the search, the last request the server logged before this point. The controls must
  // appear in the order of ctrls.
  EXPECT_EQ(wire::hex(fake.requests().back().raw),
            search_request(msgid, "o=x", 10,
                           {msg::control(LDAP_CONTROL_PROXYAUTH, true,
                                         wire::str(wire::seq({wire::octets("uid=boss,o=x")}))),
                            msg::control(LDAP_CONTROL_GETEFFECTIVERIGHTS_REQ, false, rights_value),
                            msg::control(LDAP_CONTROL_ACCOUNT_USABLE)}));
  ldap_control_free(proxy);
  ldap_control_free(rights);
  ldap_control_free(usable);
  ldap_unbind(ld);
}

// Each entry carries its own account usability response with a hand-built value, decoded through
// ldap_parse_userstatus_control.
TEST(ScriptedControls, AccountUsabilityComesWithEachEntry) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const msg::MessageView& m) {
    // Requests other than the search get the default reply, and the handler returns.
    if (m.op_tag != msg::kSearchRequest) return FakeServer::agree(c, m);
    c.send(msg::search_entry(
        m.msgid, "uid=ok,o=x", {},
        {msg::control(LDAP_CONTROL_ACCOUNT_USABLE, false, std::string("\x80\x02\x0e\x10", 4))}));
    c.send(msg::search_entry(m.msgid, "uid=locked,o=x", {},
                             {msg::control(LDAP_CONTROL_ACCOUNT_USABLE, false,
                                           std::string("\xa1\x06\x80\x01\xff\x84\x01\x3c", 8))}));
    // SearchResultDone with code 0 lets the synchronous search return.
    c.send(msg::search_done(m.msgid, 0));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = v3_handle(fake.port());
  LDAPControl* usable = nullptr;
  ASSERT_EQ(ldap_create_userstatus_control(ld, 1, &usable), LDAP_SUCCESS);
  LDAPControl* ctrls[] = {usable, nullptr};
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  ASSERT_EQ(ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, ctrls, nullptr,
                              &tv, 0, &res),
            LDAP_SUCCESS);
  // The request is encoded by now, so freeing the control does not touch the entries already
  // received.
  ldap_control_free(usable);
  std::vector<UserStatus> statuses;
  // Entries keep the order they were sent in, so statuses[0] is uid=ok and statuses[1] is
  // uid=locked.
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    LDAPControl** entry_ctrls = nullptr;
    ASSERT_EQ(ldap_get_entry_controls(ld, e, &entry_ctrls), LDAP_SUCCESS);
    UserStatus s;
    ASSERT_EQ(ldap_parse_userstatus_control(ld, entry_ctrls, &s), LDAP_SUCCESS);
    statuses.push_back(s);
    ldap_controls_free(entry_ctrls);
  }
  ldap_msgfree(res);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].available, 1);
  EXPECT_EQ(statuses[0].seconds_before_expiration, 3600);
  EXPECT_EQ(statuses[1].available, 0);
  EXPECT_EQ(statuses[1].inactive, 1);
  EXPECT_EQ(statuses[1].seconds_before_unlock, 60);
  ldap_unbind(ld);
}

// The bind reply carries an authorization identity response whose value is the plain identity
// string. Both the parsed identity and the exact bind request are checked.
TEST(ScriptedControls, AuthorizationIdentityComesBackFromABind) {
  const std::string identity = "dn:uid=a,o=x";
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag != msg::kBindRequest) return FakeServer::agree(c, m);
    // The control value is the identity itself, with no BER wrapping.
    c.send(msg::message(m.msgid, msg::result(msg::kBindResponse, 0),
                        {msg::control(LDAP_CONTROL_AUTHZID_RES, false, identity)}));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = v3_handle(fake.port());
  LDAPControl* request = nullptr;
  ASSERT_EQ(ldap_create_authzid_control(ld, 0, &request), LDAP_SUCCESS);
  LDAPControl* ctrls[] = {request, nullptr};
  // The length 2 must match "pw", since it is sent as the password's bytes.
  struct berval cred = {2, const_cast<char*>("pw")};
  int msgid = -1;
  ASSERT_EQ(ldap_sasl_bind(ld, "uid=a,o=x", LDAP_SASL_SIMPLE, &cred, ctrls, nullptr, &msgid),
            LDAP_SUCCESS);
  ldap_control_free(request);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  // Passing 1 for all waits for the complete response; a bind has only one message.
  ASSERT_EQ(ldap_result(ld, msgid, 1, &tv, &res), LDAP_RES_BIND);
  int code = -1;
  LDAPControl** response = nullptr;
  // The final 1 frees res here, so res must not be freed again.
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &response, 1),
            LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_SUCCESS);
  char* authzid = nullptr;
  // Finds the response control among those returned and allocates authzid, which is freed below
  // with ldap_memfree.
  ASSERT_EQ(ldap_parse_authzid_control(ld, response, &authzid), LDAP_SUCCESS);
  ASSERT_NE(authzid, nullptr);
  EXPECT_EQ(std::string(authzid), identity);
  ldap_memfree(authzid);
  ldap_controls_free(response);

  // The request: a simple bind carrying the control without a value.
  Bytes bind = wire::seq({wire::integer(3), wire::octets("uid=a,o=x"), wire::octets("pw", 0x80)},
                         msg::kBindRequest);
  // The bind is the first request the server logged, so front() is compared with it.
  EXPECT_EQ(wire::hex(fake.requests().front().raw),
            wire::hex(msg::message(msgid, bind, {msg::control(LDAP_CONTROL_AUTHZID_REQ)})));
  ldap_unbind(ld);
}

}  // namespace
}  // namespace almanac_test
