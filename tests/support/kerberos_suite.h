// A test suite that binds with Kerberos: one realm on loopback
// (Krb5Realm) for the whole suite, in which people of the generated set
// are principals with their entries' passwords, and a ticket cache of its
// own for each test, empty at the start and put into this process's
// environment for the test's run.
//
//   class GssTest : public almanac_test::KerberosSuite<GssTest> {
//    public:
//     static void SetUpTestSuite() {
//       if (!start_realm({1L, 2L})) return;
//       almanac_test::SlapdOptions o;
//       serve_realm(&o);
//       ...  // start the servers; fail_suite(why) when one does not start
//     }
//     static void TearDownTestSuite() {
//       ...  // delete the servers
//       KerberosSuite::TearDownTestSuite();
//     }
//   };
//   TEST_F(GssTest, Binds) { ASSERT_TRUE(kinit(1)); ... }
#ifndef ALMANAC_TESTS_SUPPORT_KERBEROS_SUITE_H
#define ALMANAC_TESTS_SUPPORT_KERBEROS_SUITE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "support/krb5_realm.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace almanac_test {

template <typename Suite>
class KerberosSuite : public ::testing::Test {
 public:
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
    start_error_.clear();
  }

 protected:
  // Starts the realm and adds each of people as a principal named
  // person_uid(i) with person_password(i); those also in with_keytab get
  // their keys written to person_keytab(i) as well. False, with every test
  // of the suite failing with the reason, when that does not work.
  static bool start_realm(std::initializer_list<long> people,
                          std::initializer_list<long> with_keytab = {}) {
    realm_ = new Krb5Realm;
    if (!realm_->start()) {
      fail_suite("the Kerberos realm could not start: " + realm_->error());
      return false;
    }
    for (long i : people) {
      bool keytab = false;
      for (long k : with_keytab) keytab = keytab || k == i;
      if (!realm_->add_user(person_uid(i), person_password(i), keytab ? person_keytab(i) : "")) {
        fail_suite(realm_->error());
        return false;
      }
    }
    return true;
  }
  // Makes the tests of the suite fail with why (the first reason given).
  static void fail_suite(std::string why) {
    if (start_error_.empty()) start_error_ = std::move(why);
  }
  // Gives a slapd SASL with the realm's service keys.
  static void serve_realm(SlapdOptions* o) {
    o->sasl.enabled = true;
    o->sasl.kerberos_realm = Krb5Realm::kRealm;
    o->environment = realm_->slapd_environment();
  }
  static Krb5Realm& realm() { return *realm_; }
  static std::string person_keytab(long i) {
    return realm_->dir() + "/person" + std::to_string(i) + ".keytab";
  }

  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    // Each test starts without a ticket, in a cache of its own.
    ccache_ = realm_->dir() + "/ccache-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::unlink(ccache_.c_str());
    realm_->use_in_this_process(ccache_);
  }
  void TearDown() override {
    if (realm_ != nullptr) realm_->restore_process_environment();
  }

  // A ticket for person i in the test's cache.
  bool kinit(long i) {
    bool ok = realm().kinit(person_uid(i), person_password(i), ccache_);
    EXPECT_TRUE(ok) << realm().error();
    return ok;
  }

  std::string ccache_;

 private:
  static inline Krb5Realm* realm_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_KERBEROS_SUITE_H
