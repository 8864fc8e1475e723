// Interactive SASL binds against a real slapd: EXTERNAL over a local
// socket, the password mechanisms (DIGEST-MD5, SCRAM, CRAM-MD5) against
// the entries' passwords and against a private sasldb, the interaction
// procedure's contract, the options, and the DIGEST-MD5 security layer
// carrying a large search, including damage to its frames.
#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fault_proxy.h"
#include "support/handle_queries.h"
#include "support/handles.h"
#include "support/hook_install.h"
#include "sasl_answers.h"
#include "support/search_text.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::error_text;
using almanac_test::search_all;
using almanac_test::string_option;
using almanac_test::finish_handle;
using almanac_test::v3_handle;

using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

int LDAP_CALLBACK refuse(LDAP*, unsigned, void*, void*) { return LDAP_USER_CANCELLED; }

int LDAP_CALLBACK answer_nothing(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

// Whether the handle's identity may read dn's userPassword: only the entry
// itself and the administrator may, so this tells who the server thinks we
// are.
bool reads_password_of(LDAP* ld, const std::string& dn) {
  char attr[] = "userPassword";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  timeval tv{30, 0};
  int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, nullptr, nullptr,
                             &tv, 0, &res);
  bool seen = false;
  if (rc == LDAP_SUCCESS) {
    LDAPMessage* e = ldap_first_entry(ld, res);
    char** v = e != nullptr ? ldap_get_values(ld, e, attr) : nullptr;
    seen = v != nullptr && v[0] != nullptr;
    ldap_value_free(v);
  }
  ldap_msgfree(res);
  return seen;
}

unsigned get_ssf(LDAP* ld) {
  unsigned ssf = 99999;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf), LDAP_SUCCESS);
  return ssf;
}

class SaslTest : public almanac_test::SlapdTest<SaslTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 10000;
    o.ldapi = true;
    o.sasl.enabled = true;
    o.log_level = "stats";
    return o;
  }

  LDAP* ldapi_handle() {
    LDAP* ld = nullptr;
    LDAPURLDesc* url = nullptr;
    EXPECT_EQ(ldap_url_parse_no_defaults(server().ldapi_url().c_str(), &url, 0), 0);
    if (url != nullptr) {
      EXPECT_NE(url->lud_options & LDAP_URL_OPT_LDAPI, 0u);
      ld = ldap_init(url->lud_host, 0);
      ldap_free_urldesc(url);
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    return ld;
  }

  Answers person(long i) { return almanac_test::person_answers(i); }
  std::string person_dn(long i) { return almanac_test::person_dn(server().people(), i); }
};

TEST_F(SaslTest, ExternalOverLocalSocketBindsAsTheMappedIdentity) {
  LDAP* ld = ldapi_handle();
  ASSERT_NE(ld, nullptr);
  EXPECT_FALSE(reads_password_of(ld, person_dn(3)));  // anonymous so far
  // EXTERNAL asks for nothing but an optional authorisation identity, so no
  // procedure is needed.
  ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
                                         nullptr, nullptr),
            LDAP_SUCCESS)
      << error_text(ld);
  EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_MECH), "EXTERNAL");
  EXPECT_EQ(get_ssf(ld), 0u);  // no layer on top of a local socket
  // root's socket identity maps to the admin
  EXPECT_TRUE(reads_password_of(ld, person_dn(3)));
  finish_handle(ld);
}

TEST_F(SaslTest, ExternalOverTcpWithoutCredentialsIsRefusedLocally) {
  LDAP* ld = v3_handle(server().port());
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
                                         nullptr, nullptr),
            LDAP_AUTH_UNKNOWN);
  finish_handle(ld);
}

TEST_F(SaslTest, PasswordMechanismsBindAsTheEntry) {
  for (const char* mech : {"DIGEST-MD5", "SCRAM-SHA-256", "SCRAM-SHA-1", "CRAM-MD5"}) {
    SCOPED_TRACE(mech);
    LDAP* ld = v3_handle(server().port());
    Answers a = person(7);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, LDAP_SASL_QUIET,
                                           answer, &a),
              LDAP_SUCCESS);
    EXPECT_GE(a.calls, 1);
    EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_MECH), mech);
    EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_AUTHCID), a.authcid);
    EXPECT_TRUE(reads_password_of(ld, person_dn(7)));
    EXPECT_FALSE(reads_password_of(ld, person_dn(8)));
    finish_handle(ld);
  }
}

TEST_F(SaslTest, WrongPasswordGivesInvalidCredentialsWithTheServersText) {
  for (const char* mech : {"DIGEST-MD5", "SCRAM-SHA-256"}) {
    SCOPED_TRACE(mech);
    LDAP* ld = v3_handle(server().port());
    Answers a = person(7);
    a.password = "not-the-password";
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, LDAP_SASL_QUIET,
                                           answer, &a),
              LDAP_INVALID_CREDENTIALS);
    char* text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(text, nullptr);
    if (text != nullptr) {
      EXPECT_NE(std::string(text).find("SASL"), std::string::npos) << text;
    }
    EXPECT_TRUE(string_option(ld, LDAP_OPT_X_SASL_MECH).empty());
    finish_handle(ld);
  }
}

TEST_F(SaslTest, UnknownMechanismAndMissingAnswersFailClearly) {
  LDAP* ld = v3_handle(server().port());
  Answers a = person(1);
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld, nullptr, "NO-SUCH-MECH", nullptr, nullptr, 0, answer, &a),
      LDAP_AUTH_UNKNOWN);
  // A mechanism that needs a password, and no procedure to ask.
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, nullptr,
                                         nullptr),
            LDAP_LOCAL_ERROR);
  // A procedure that leaves the prompts unanswered.
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0,
                                         answer_nothing, nullptr),
            LDAP_LOCAL_ERROR);
  char* text = nullptr;
  ldap_get_lderrno(ld, nullptr, &text);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("no answer"), std::string::npos) << text;
  // A procedure that gives up ends the bind with its own code.
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, refuse, nullptr),
      LDAP_USER_CANCELLED);
  // The handle is still usable.
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, answer, &a),
      LDAP_SUCCESS);
  finish_handle(ld);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(nullptr, nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr,
                                         nullptr),
            LDAP_PARAM_ERROR);
}

TEST_F(SaslTest, MechanismComesFromTheRootDseWhenNoneIsGiven) {
  LDAP* ld = v3_handle(server().port());
  Answers a = person(2);
  LDAPControl** controls = nullptr;
  ASSERT_EQ(ldap_sasl_interactive_bind_ext_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &a,
                                             &controls),
            LDAP_SUCCESS);
  ldap_controls_free(controls);
  std::string mech = string_option(ld, LDAP_OPT_X_SASL_MECH);
  EXPECT_FALSE(mech.empty());
  EXPECT_TRUE(reads_password_of(ld, person_dn(2))) << mech;
  finish_handle(ld);
}

TEST_F(SaslTest, SecurityPropertiesOption) {
  LDAP* ld = v3_handle(server().port());
  const char* props = "minssf=56,maxssf=256,noplain,noanonymous";
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, props), LDAP_SUCCESS);
  EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_SECPROPS), props);
  for (const char* bad :
       {"minssf=", "minssf=x", "bogus", "noplain,,noanonymous", "", "maxssf=99999999999"}) {
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, bad), LDAP_OPT_ERROR) << bad;
  }
  EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_SECPROPS), props);
  // Read-only results cannot be set.
  unsigned ssf = 5;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SSF, &ssf), LDAP_OPT_ERROR);
  EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_SECPROPS, props), LDAP_OPT_ERROR);
  // SCRAM has no layer, so a minimum strength rules it out.
  Answers a = person(4);
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, answer, &a),
      LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_SECPROPS), "");
  finish_handle(ld);
}

TEST_F(SaslTest, LayersCarryALargeSearchExactly) {
  // The clear search runs as the same person, who sees only their own
  // password.
  LDAP* clear = v3_handle(server().port());
  ASSERT_EQ(
      ldap_simple_bind_s(clear, person_dn(5).c_str(), almanac_test::person_password(5).c_str()),
      LDAP_SUCCESS);
  std::vector<std::string> want;
  ASSERT_EQ(search_all(clear, server().base_dn(), &want), LDAP_SUCCESS);
  finish_handle(clear);
  ASSERT_GT(want.size(), 10000u);

  // Every bind is the same person's: from the second on, Cyrus would try
  // to resume the first session with that session's cipher, which must not
  // leak into the integrity-only layers that follow.
  struct Case {
    const char* props;
    const char* mechanisms;
    unsigned min_ssf;
    unsigned max_ssf;
  };
  for (const Case& c : {Case{nullptr, "DIGEST-MD5", 56, 256},
                        Case{"minssf=56,maxssf=56", "DIGEST-MD5", 56, 56},
                        Case{"maxssf=1", "DIGEST-MD5", 1, 1},
                        Case{nullptr, "DIGEST-MD5", 56, 256},
                        Case{"maxssf=1", "CRAM-MD5 DIGEST-MD5", 1, 1}}) {
    SCOPED_TRACE(std::string(c.props != nullptr ? c.props : "default") + " " + c.mechanisms);
    LDAP* ld = v3_handle(server().port());
    if (c.props != nullptr) {
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, c.props), LDAP_SUCCESS);
    }
    Answers a = person(5);
    ASSERT_EQ(
        ldap_sasl_interactive_bind_s(ld, nullptr, c.mechanisms, nullptr, nullptr, 0, answer, &a),
        LDAP_SUCCESS);
    EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_MECH), "DIGEST-MD5");
    unsigned ssf = get_ssf(ld);
    EXPECT_GE(ssf, c.min_ssf);
    EXPECT_LE(ssf, c.max_ssf);
    std::vector<std::string> got;
    ASSERT_EQ(search_all(ld, server().base_dn(), &got), LDAP_SUCCESS) << error_text(ld);
    EXPECT_TRUE(got == want) << got.size() << " entries against " << want.size();
    // Person 5 sees its own password and no one else's through the layer.
    EXPECT_TRUE(reads_password_of(ld, person_dn(5)));
    finish_handle(ld);
  }
}

TEST_F(SaslTest, ALaterBindReplacesTheLayerOrLeavesItInPlace) {
  // A second DIGEST-MD5 bind with a layer takes the first one's place; a
  // bind without one leaves the first layer working, as the server does.
  struct Case {
    const char* mechanism;  // null: a simple bind
    const char* props;
    unsigned ssf;
  };
  for (const Case& c : {Case{"DIGEST-MD5", "minssf=56,maxssf=56", 56},
                        Case{"DIGEST-MD5", "maxssf=1", 1}, Case{"SCRAM-SHA-256", nullptr, 128},
                        Case{nullptr, nullptr, 128}}) {
    SCOPED_TRACE(std::string(c.mechanism != nullptr ? c.mechanism : "simple") + " " +
                 (c.props != nullptr ? c.props : ""));
    LDAP* ld = v3_handle(server().port());
    Answers first = person(11);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=128"), LDAP_SUCCESS);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer,
                                           &first),
              LDAP_SUCCESS);
    ASSERT_EQ(get_ssf(ld), 128u);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, c.props), LDAP_SUCCESS);
    Answers second = person(12);
    if (c.mechanism != nullptr) {
      ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, c.mechanism, nullptr, nullptr, 0, answer,
                                             &second),
                LDAP_SUCCESS)
          << error_text(ld);
    } else {
      ASSERT_EQ(ldap_simple_bind_s(ld, person_dn(12).c_str(), second.password.c_str()),
                LDAP_SUCCESS);
    }
    EXPECT_EQ(get_ssf(ld), c.ssf);
    // The server answers through the layer in place, as the second person.
    std::vector<std::string> got;
    EXPECT_EQ(search_all(ld, server().base_dn(), &got), LDAP_SUCCESS) << error_text(ld);
    EXPECT_GT(got.size(), 10000u);
    EXPECT_TRUE(reads_password_of(ld, person_dn(12)));
    EXPECT_FALSE(reads_password_of(ld, person_dn(11)));
    finish_handle(ld);
  }
}

TEST_F(SaslTest, DamagedLayerFramesEndTheConnectionWithoutCrashing) {
  // The proxy flips one byte, or cuts the stream, somewhere in the answers
  // that arrive after a DIGEST-MD5 bind with confidentiality; every one
  // must end in a decoding or server-down error.
  for (long at : {300L, 5000L, 70000L}) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(std::to_string(at) + (cut ? " cut" : " flipped"));
      almanac_test::FaultPlan plan;
      if (cut) {
        plan.cut_to_client_after = at;
      } else {
        plan.corrupt_to_client_at = at;
      }
      almanac_test::FaultProxy proxy(server().port(), plan);
      ASSERT_TRUE(proxy.start()) << proxy.error();
      LDAP* ld = v3_handle(proxy.port());
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=56"), LDAP_SUCCESS);
      Answers a = person(6);
      int rc =
          ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer, &a);
      if (rc == LDAP_SUCCESS) {
        std::vector<std::string> got;
        rc = search_all(ld, server().base_dn(), &got);
      }
      EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_DECODING_ERROR || rc == LDAP_LOCAL_ERROR ||
                  rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_PROTOCOL_ERROR)
          << rc << " " << ldap_err2string(rc);
      finish_handle(ld);
    }
  }
}

// Every allocation of the library's own during a whole DIGEST-MD5 bind
// with a confidentiality layer and a search through it fails in turn.
TEST_F(SaslTest, AllocationFailuresDuringABindWithALayer) {
  // Cyrus starts once per process; start it outside the sweep so that its
  // own state is not counted against the library.
  {
    LDAP* warm = v3_handle(server().port());
    Answers a = person(9);
    ASSERT_EQ(
        ldap_sasl_interactive_bind_s(warm, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer, &a),
        LDAP_SUCCESS);
    finish_handle(warm);
  }
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long crossed = almanac_test::alloc_sweep([&](long) {
    LDAP* ld = almanac_test::v3_handle_or_null(server().port());
    if (ld == nullptr) return;
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=56") == LDAP_SUCCESS) {
      Answers a = person(9);
      int rc =
          ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer, &a);
      if (rc == LDAP_SUCCESS) {
        EXPECT_GE(get_ssf(ld), 56u);
        EXPECT_TRUE(reads_password_of(ld, person_dn(9)) ||
                    ldap_get_lderrno(ld, nullptr, nullptr) != 0);
      } else {
        EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_SERVER_DOWN || rc == LDAP_ENCODING_ERROR ||
                    rc == LDAP_DECODING_ERROR || rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR)
            << rc;
      }
    }
    finish_handle(ld);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(crossed, 10);
}

// Both ends of the DIGEST-MD5 layer accept only small frames, so a request
// or an answer of 200 KB crosses it as hundreds of frames, each within the
// size the other end announced.
class SaslSmallFramesTest : public almanac_test::SlapdTest<SaslSmallFramesTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 5;
    o.sasl.enabled = true;
    o.sasl.secprops = "noanonymous,noplain,maxbufsize=1024";
    return o;
  }
};

TEST_F(SaslSmallFramesTest, A200KilobyteValueGoesThroughTheLayerAndComesBackEqual) {
  LDAP* ld = v3_handle(server().port());
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=56,maxbufsize=1024"),
            LDAP_SUCCESS);
  Answers a;
  a.authcid = almanac_test::person_uid(3);
  a.password = almanac_test::person_password(3);
  ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer, &a),
            LDAP_SUCCESS)
      << error_text(ld);
  ASSERT_GE(get_ssf(ld), 56u);
  // The only attribute a person may write is its own password: a second
  // value of 200 KB goes in beside the real one.
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('!' + (i * 7919 + i / 977) % 94);
  berval value{static_cast<ber_len_t>(big.size()), big.data()};
  berval* values[] = {&value, nullptr};
  char type[] = "userPassword";
  LDAPMod mod{LDAP_MOD_ADD | LDAP_MOD_BVALUES, type, {nullptr}};
  mod.mod_bvalues = values;
  LDAPMod* mods[] = {&mod, nullptr};
  const std::string dn = almanac_test::person_dn(server().people(), 3);
  // A request that does not arrive whole leaves the server waiting: the
  // answer is awaited for a bounded time.
  int msgid = 0;
  ASSERT_EQ(ldap_modify_ext(ld, dn.c_str(), mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* answer_msg = nullptr;
  timeval limit{30, 0};
  ASSERT_EQ(ldap_result(ld, msgid, 1, &limit, &answer_msg), LDAP_RES_MODIFY) << error_text(ld);
  ASSERT_EQ(ldap_result2error(ld, answer_msg, 1), LDAP_SUCCESS) << error_text(ld);
  // Read back through the layer, twice, then taken out again.
  for (int round = 0; round < 2; ++round) {
    char* attrs[] = {type, nullptr};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, nullptr,
                                nullptr, &limit, 0, &res),
              LDAP_SUCCESS)
        << error_text(ld);
    LDAPMessage* e = ldap_first_entry(ld, res);
    berval** got = e != nullptr ? ldap_get_values_len(ld, e, type) : nullptr;
    bool found = false;
    for (int i = 0; got != nullptr && got[i] != nullptr; ++i) {
      found = found || std::string(got[i]->bv_val, got[i]->bv_len) == big;
    }
    EXPECT_TRUE(found);
    ldap_value_free_len(got);
    ldap_msgfree(res);
  }
  mod.mod_op = LDAP_MOD_DELETE | LDAP_MOD_BVALUES;
  EXPECT_EQ(ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS)
      << error_text(ld);
  finish_handle(ld);
}

// The server keeps its users in a private sasldb, apart from the entries:
// the sasldb password binds and the entry's does not.
class SaslDbTest : public almanac_test::SlapdTest<SaslDbTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 5;
    o.sasl.enabled = true;
    o.sasl.sasldb_users = {{almanac_test::person_uid(1), "sasldb-secret-1"}};
    return o;
  }
};

TEST_F(SaslDbTest, TheSasldbPasswordIsTheOneThatCounts) {
  for (const char* mech : {"SCRAM-SHA-256", "DIGEST-MD5"}) {
    SCOPED_TRACE(mech);
    LDAP* ld = v3_handle(server().port());
    Answers a;
    a.authcid = almanac_test::person_uid(1);
    a.password = almanac_test::person_password(1);
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, 0, answer, &a),
              LDAP_INVALID_CREDENTIALS);
    a.password = "sasldb-secret-1";
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS);
    EXPECT_EQ(string_option(ld, LDAP_OPT_X_SASL_AUTHCID), a.authcid);
    finish_handle(ld);
  }
}

// Eight threads bind with SCRAM at once, each on its own handle, and then
// search as themselves.
class SaslThreadsTest : public almanac_test::SlapdTest<SaslThreadsTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 20;
    o.sasl.enabled = true;
    return o;
  }
};

TEST_F(SaslThreadsTest, EightThreadsBindWithScram) {
  constexpr int kThreads = 8;
  std::vector<int> results(kThreads, -1);
  std::vector<int> readable(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LDAP* ld = ldap_init("127.0.0.1", server().port());
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      Answers a;
      a.authcid = almanac_test::person_uid(t);
      a.password = almanac_test::person_password(t);
      results[t] = ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0,
                                                answer, &a);
      readable[t] = reads_password_of(ld, almanac_test::person_dn(server().people(), t)) ? 1 : 0;
      ldap_unbind(ld);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], LDAP_SUCCESS) << t;
    EXPECT_EQ(readable[t], 1) << t;
  }
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL
