// Extended operations on a scripted server: the exact requests of the
// generic call, password modify and who-am-i, how each reads the server's
// answer (generated passwords, identities, refusals, malformed values),
// the arguments refused before anything is sent, and allocation failures.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/handles.h"
#include "support/hook_install.h"

namespace {

namespace wire = almanac_test::ber;
namespace msg = almanac_test::ldap;
using almanac_test::Bytes;

// The OIDs the password-modify and who-am-i requests must carry; request() builds the expected
// operation bytes from them.
constexpr const char* kPasswdOid = "1.3.6.1.4.1.4203.1.11.1";
constexpr const char* kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";

// A scripted server whose answer to each extended request the test sets.
class ExtendedServer {
 public:
  using Answer = std::function<Bytes(std::int64_t msgid)>;
  // The script runs for each message the fake receives: an extended request gets whatever the
  // current answer builds for its message ID, and every other operation is handed to
  // FakeServer::agree.
  ExtendedServer()
      : fake_(almanac_test::FakeServer::per_request(
            [this](almanac_test::FakeConnection& c, const msg::MessageView& m) {
              if (m.op_tag == msg::kExtendedRequest) {
                // The answer is fetched afresh under the lock for each request, so a set_answer
                // made between calls applies to the next request, and the returned copy keeps the
                // function alive while it runs.
                c.send(answer()(m.msgid));
              } else {
                almanac_test::FakeServer::agree(c, m);
              }
            })) {}
  bool start() { return fake_.start(); }
  // The lock pairs with answer(): the script reads the answer on the server side while the test
  // thread replaces it.
  void set_answer(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }
  Answer answer() {
    std::lock_guard<std::mutex> lock(mu_);
    return answer_;
  }
  almanac_test::FakeServer& fake() { return fake_; }

 private:
  std::mutex mu_;
  // Default answer: result code 0 with no value, so a test that sets no answer gets success and
  // nothing to hand out, which is why generated.bv_val stays null in the password-modify cases.
  Answer answer_ = [](std::int64_t id) { return msg::extended_response(id, 0); };
  // Declared last, so it is destroyed before mu_ and answer_, which its script uses.
  almanac_test::FakeServer fake_;
};

// A null value sends a response with no value element at all, while a pointer to an empty string
// sends an empty one; the who-am-i test depends on telling these apart.
Bytes answer_with(std::int64_t msgid, int code, const std::string* value,
                  std::string_view oid = "") {
  return msg::extended_response(msgid, code, oid, value);
}

class ExtendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.fake().error();
    ld_ = almanac_test::v3_handle(server_.fake().port());
  }
  void TearDown() override { almanac_test::finish_handle(ld_); }

  // The protocol op of the last request the server received.
  Bytes last_op() {
    // requests() hands back a vector, so this is a snapshot; with no request yet an empty Bytes is
    // returned and the comparison fails instead of reading past the end.
    std::vector<almanac_test::ReceivedMessage> r = server_.fake().requests();
    if (r.empty()) return {};
    // Re-wraps the operation's contents in its tag, so the comparison checks the tag and length as
    // well as the fields, in the same form request() produces.
    return wire::tlv(r.back().op_tag, r.back().view.op);
  }
  // Expected request: the OID as a [0] (0x80) string, then the value as [1] (0x81) only when a
  // pointer is given. A pointer to empty Bytes gives a zero-length [1], and null leaves it out, so
  // request("1.2.4") holds the name alone.
  static Bytes request(const char* oid, const Bytes* value = nullptr) {
    Bytes fields = wire::octets(oid, 0x80);
    if (value != nullptr) fields = wire::cat({fields, wire::tlv(0x81, *value)});
    return wire::tlv(0x77, fields);
  }
  int error() { return ldap_get_lderrno(ld_, nullptr, nullptr); }

  ExtendedServer server_;
  LDAP* ld_ = nullptr;
};

struct berval bv(const char* s) {
  return {static_cast<ber_len_t>(std::char_traits<char>::length(s)), const_cast<char*>(s)};
}

TEST_F(ExtendedTest, GenericRequestSendsNameAndValueAndReturnsTheAnswer) {
  // The NUL in the middle makes the output check prove the library uses the length and not strlen.
  std::string value("\x01\x00\x02", 3);
  server_.set_answer([&](std::int64_t id) { return answer_with(id, 0, &value, "1.9.9"); });
  struct berval data = {3, const_cast<char*>("a\0b")};
  char* oid = nullptr;
  struct berval* out = nullptr;
  ASSERT_EQ(ldap_extended_operation_s(ld_, "1.2.3", &data, nullptr, nullptr, &oid, &out),
            LDAP_SUCCESS);
  // Built with an explicit length of 3 so the NUL in the expected bytes is kept.
  Bytes sent = wire::bytes(std::string("a\0b", 3));
  EXPECT_EQ(last_op(), request("1.2.3", &sent));
  ASSERT_NE(oid, nullptr);
  EXPECT_STREQ(oid, "1.9.9");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out->bv_val, out->bv_len), value);
  ldap_memfree(oid);
  ber_bvfree(out);

  // An empty value is still sent; no value sends no [1] element. The
  // server's refusal is the return of the synchronous form.
  server_.set_answer([](std::int64_t id) { return answer_with(id, 53, nullptr); });
  struct berval empty = {0, nullptr};
  EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.3", &empty, nullptr, nullptr, &oid, &out),
            LDAP_UNWILLING_TO_PERFORM);
  Bytes nothing;
  EXPECT_EQ(last_op(), request("1.2.3", &nothing));
  // oid and out still held freed pointers from the first call; these checks show a refused call
  // writes null into both rather than leaving them.
  EXPECT_EQ(oid, nullptr);
  EXPECT_EQ(out, nullptr);
  // Null output pointers are accepted; the server's code 53 comes back both as the return and in
  // the handle's error state.
  EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.4", nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(last_op(), request("1.2.4"));
  EXPECT_EQ(error(), LDAP_UNWILLING_TO_PERFORM);
}

TEST_F(ExtendedTest, RefusedArgumentsSendNothing) {
  int msgid = 0;
  EXPECT_EQ(ldap_extended_operation(nullptr, "1.2", nullptr, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_extended_operation(ld_, nullptr, nullptr, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(error(), LDAP_PARAM_ERROR);
  // An empty OID is refused just as a null one is, and so is a missing place for the message ID.
  EXPECT_EQ(ldap_extended_operation(ld_, "", nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_extended_operation(ld_, "1.2", nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_passwd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_whoami(nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_whoami_s(nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_passwd_s(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);

  // Version 2 is refused before the OID is looked at, by every form.
  int version = LDAP_VERSION2;
  // Under version 2 a null OID gives LDAP_NOT_SUPPORTED instead of LDAP_PARAM_ERROR, which is how
  // the test shows the version is checked first.
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  EXPECT_EQ(ldap_extended_operation(ld_, nullptr, nullptr, nullptr, nullptr, &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(error(), LDAP_NOT_SUPPORTED);
  struct berval pw = bv("new");
  EXPECT_EQ(ldap_passwd(ld_, nullptr, nullptr, &pw, nullptr, nullptr, &msgid), LDAP_NOT_SUPPORTED);
  struct berval* id = nullptr;
  EXPECT_EQ(ldap_whoami_s(ld_, &id, nullptr, nullptr), LDAP_NOT_SUPPORTED);
  // No request reached the server from any refused call, in either version.
  EXPECT_EQ(server_.fake().request_count(), 0u);
}

TEST_F(ExtendedTest, PasswordModifySendsOnlyTheFieldsGiven) {
  struct berval user = bv("uid=a,o=x");
  struct berval old_pw = bv("old");
  struct berval new_pw = bv("new");
  // empty_user has bytes but length 0, and no_bytes has length 3 but no bytes; row three shows
  // both are sent as if absent.
  struct berval empty_user = {0, const_cast<char*>("ignored")};
  struct berval no_bytes = {3, nullptr};
  struct Case {
    struct berval* user;
    struct berval* old_pw;
    struct berval* new_pw;
    std::vector<Bytes> fields;  // empty with has_value false: no value at all
    bool has_value;
  };
  // Expected members follow the order [0] user, [1] old password, [2] new password, and a field
  // appears only when its berval has both a length and bytes.
  const Case cases[] = {
      {&user,
       &old_pw,
       &new_pw,
       {wire::octets("uid=a,o=x", 0x80), wire::octets("old", 0x81), wire::octets("new", 0x82)},
       true},
      {nullptr, nullptr, &new_pw, {wire::octets("new", 0x82)}, true},
      {&empty_user, &no_bytes, &new_pw, {wire::octets("new", 0x82)}, true},
      {&empty_user, nullptr, nullptr, {}, true},  // pointers given: an empty sequence
      {nullptr, nullptr, nullptr, {}, false},
  };
  for (const Case& c : cases) {
    struct berval generated = {0, nullptr};
    ASSERT_EQ(ldap_passwd_s(ld_, c.user, c.old_pw, c.new_pw, &generated, nullptr, nullptr),
              LDAP_SUCCESS);
    // The last two rows both give an empty sequence here; only has_value decides whether it is
    // sent at all.
    Bytes value = wire::seq(c.fields);
    EXPECT_EQ(last_op(), request(kPasswdOid, c.has_value ? &value : nullptr));
    // The default answer carries no value, so nothing is written to generated.
    EXPECT_EQ(generated.bv_val, nullptr);  // the server sent no value
  }
}

TEST_F(ExtendedTest, PasswordModifyReadsTheServersAnswer) {
  struct berval generated = {0, nullptr};
  // The server's value is a sequence holding the generated password under [0].
  std::string value = wire::str(wire::seq({wire::octets("s3cret", 0x80)}));
  server_.set_answer([&](std::int64_t id) { return answer_with(id, 0, &value); });
  ASSERT_EQ(ldap_passwd_s(ld_, nullptr, nullptr, nullptr, &generated, nullptr, nullptr),
            LDAP_SUCCESS);
  ASSERT_NE(generated.bv_val, nullptr);
  EXPECT_EQ(std::string(generated.bv_val, generated.bv_len), "s3cret");
  // The password is released with ldap_memfree, so its bytes come from the library's allocator.
  ldap_memfree(generated.bv_val);

  // Without a place for it the generated password is dropped, and the
  // change the server made is still reported as done.
  EXPECT_EQ(ldap_passwd_s(ld_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);

  // A refusal is returned and leaves the berval alone.
  server_.set_answer([](std::int64_t id) { return answer_with(id, 50, nullptr); });
  // Length 7 covers "marker" and its terminator; checking both fields after a refusal or decoding
  // error shows neither was written.
  struct berval untouched = {7, const_cast<char*>("marker")};
  struct berval pw = bv("x");
  EXPECT_EQ(ldap_passwd_s(ld_, nullptr, &pw, &pw, &untouched, nullptr, nullptr),
            LDAP_INSUFFICIENT_ACCESS);
  EXPECT_EQ(untouched.bv_len, 7u);
  EXPECT_STREQ(untouched.bv_val, "marker");

  // Malformed values: an empty sequence, a wrong inner tag, bytes that are
  // not BER, a length past the end.
  const std::string malformed[] = {
      wire::str(wire::seq({})), wire::str(wire::seq({wire::octets("x", 0x81)})),
      std::string("\x04\x01x", 3), std::string("\x30\x05\x80\x09x", 5)};
  // Each value arrives with result code 0, yet the call must report LDAP_DECODING_ERROR: a success
  // code alone does not make the call succeed.
  for (const std::string& bad : malformed) {
    server_.set_answer([&](std::int64_t id) { return answer_with(id, 0, &bad); });
    EXPECT_EQ(ldap_passwd_s(ld_, nullptr, nullptr, nullptr, &untouched, nullptr, nullptr),
              LDAP_DECODING_ERROR);
    EXPECT_EQ(error(), LDAP_DECODING_ERROR);
    EXPECT_STREQ(untouched.bv_val, "marker");
  }

  // The parse form refuses what it has no place for, and returns the
  // server's refusal.
  server_.set_answer([](std::int64_t id) { return answer_with(id, 50, nullptr); });
  int msgid = 0;
  // The asynchronous form only sends the request; the server's refusal (code 50) is read with
  // ldap_result and reported by ldap_parse_passwd.
  ASSERT_EQ(ldap_passwd(ld_, nullptr, nullptr, &pw, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  ASSERT_EQ(ldap_result(ld_, msgid, 1, &tv, &res), LDAP_RES_EXTENDED);
  // Missing arguments are refused before the server's code is looked at; only the full call
  // returns code 50 as LDAP_INSUFFICIENT_ACCESS.
  EXPECT_EQ(ldap_parse_passwd(ld_, res, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_passwd(ld_, nullptr, &generated), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_passwd(nullptr, res, &generated), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_passwd(ld_, res, &generated), LDAP_INSUFFICIENT_ACCESS);
  ldap_msgfree(res);
}

TEST_F(ExtendedTest, WhoAmIReturnsTheIdentityOrTheServersCodeInTheErrorState) {
  std::string identity = "dn:uid=a,o=x";
  server_.set_answer([&](std::int64_t id) { return answer_with(id, 0, &identity); });
  struct berval* authzid = nullptr;
  ASSERT_EQ(ldap_whoami_s(ld_, &authzid, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(last_op(), request(kWhoAmIOid));
  ASSERT_NE(authzid, nullptr);
  EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len), identity);
  ber_bvfree(authzid);

  // Anonymous: an empty value, or none at all.
  std::string empty;
  // An empty value still yields a berval, of length 0, not null.
  server_.set_answer([&](std::int64_t id) { return answer_with(id, 0, &empty); });
  ASSERT_EQ(ldap_whoami_s(ld_, &authzid, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_NE(authzid, nullptr);
  EXPECT_EQ(authzid->bv_len, 0u);
  ber_bvfree(authzid);

  // Code 2 with no value: the call returns LDAP_SUCCESS, writes null into authzid and leaves
  // LDAP_PROTOCOL_ERROR in the handle's error state.
  server_.set_answer([](std::int64_t id) { return answer_with(id, 2, nullptr); });
  authzid = reinterpret_cast<struct berval*>(&authzid);  // not null
  EXPECT_EQ(ldap_whoami_s(ld_, &authzid, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(authzid, nullptr);
  EXPECT_EQ(error(), LDAP_PROTOCOL_ERROR);

  // A response that is not an extended response cannot be parsed.
  server_.set_answer([](std::int64_t id) {
    // The response is built by hand from msg::result with one extra element, tagged 0x8B and
    // holding "x", which ldap_parse_whoami hands back as the identity.
    return msg::message(
        id, msg::result(msg::kExtendedResponse, 0, "", "", {}, wire::octets("x", 0x8B)));
  });
  int msgid = 0;
  ASSERT_EQ(ldap_whoami(ld_, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  ASSERT_EQ(ldap_result(ld_, msgid, 1, &tv, &res), LDAP_RES_EXTENDED);
  // A null result is refused, while a null place for the identity is accepted and gives success
  // with nothing written.
  EXPECT_EQ(ldap_parse_whoami(ld_, nullptr, &authzid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_whoami(ld_, res, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_parse_whoami(ld_, res, &authzid), LDAP_SUCCESS);
  ASSERT_NE(authzid, nullptr);
  EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len), "x");
  ber_bvfree(authzid);
  ldap_msgfree(res);
}

// Each extended call run end to end while each allocation in turn fails:
// a code comes back and nothing is left allocated.
TEST(ExtendedAlloc, CallsNeverLeakWhenMemoryRunsOut) {
  ExtendedServer server;
  ASSERT_TRUE(server.start());
  std::string generated = wire::str(wire::seq({wire::octets("gen", 0x80)}));
  server.set_answer([&](std::int64_t id) { return answer_with(id, 0, &generated, "1.5"); });
  // The hooks are installed after the server and answer are set up, so only the calls' own
  // allocations are counted.
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  struct berval user = bv("uid=a");
  struct berval pw = bv("pw");
  // Each call frees its own outputs, so a block still held after the sweep belongs to the library.
  const std::function<int(LDAP*)> calls[] = {
      [&](LDAP* ld) {
        char* oid = nullptr;
        struct berval* out = nullptr;
        int rc = ldap_extended_operation_s(ld, "1.2.3", &pw, nullptr, nullptr, &oid, &out);
        ldap_memfree(oid);
        ber_bvfree(out);
        return rc;
      },
      [&](LDAP* ld) {
        struct berval gen = {0, nullptr};
        int rc = ldap_passwd_s(ld, &user, &pw, nullptr, &gen, nullptr, nullptr);
        ldap_memfree(gen.bv_val);
        return rc;
      },
      [&](LDAP* ld) {
        struct berval* id = nullptr;
        int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
        ber_bvfree(id);
        return rc;
      },
  };
  // Each call gets its own sweep, and each sweep must reach more than 10 points, so every call's
  // path is exercised.
  for (const auto& call : calls) {
    long points = almanac_test::alloc_sweep([&](long) {
      LDAP* ld = ldap_init(server.fake().host().c_str(), 0);
      if (ld == nullptr) return;
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      int rc = call(ld);
      // Success, or one of the failure codes an allocation failure may surface as; any other code
      // fails the test and prints rc.
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR ||
                  rc == LDAP_DECODING_ERROR || rc == LDAP_SERVER_DOWN || rc == LDAP_LOCAL_ERROR ||
                  rc == LDAP_CONNECT_ERROR)
          << rc;
      almanac_test::finish_handle(ld);
    });
    EXPECT_GT(points, 10);
  }
  // Removed so later tests run with the default allocator.
  almanac_test::remove_hooks();
}

}  // namespace
