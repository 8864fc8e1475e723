// The server name indication of the library's TLS connections, against a
// loopback server that records the name each hello carries and, like a
// server hosting several names, serves a certificate chosen by it: a
// connection by host name sends that name and is answered with its
// certificate; a connection by address sends no name.

#ifdef ALMANAC_HAVE_TLS

#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/slapd_tls.h"
#include "support/tls_name_server.h"

namespace almanac_test {
namespace {

class TlsServerNameTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/almanac-sni-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      *error_ = "cannot make a directory for the PKI";
      return;
    }
    *pki_ = pattern;
    make_test_pki(*pki_, error_);
  }
  static void TearDownTestSuite() {
    if (!pki_->empty()) std::filesystem::remove_all(*pki_);
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(error_->empty()) << *error_;
    // By default the certificate of another name; "localhost" has its own.
    server_ = std::make_unique<TlsNameServer>(
        TlsNameServer::Options{*pki_ + "/server-wronghost", {{"localhost", *pki_ + "/server"}}});
    ASSERT_TRUE(server_->start()) << server_->error();
  }

  // An ldaps handle for host at the server's port, trusting the test CA.
  LDAP* handle(const char* host, int require_cert) {
    LDAP* ld = ldap_init(host, server_->port());
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int timeout = 5000;
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, (*pki_ + "/ca.crt").c_str());
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require_cert);
    ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    return ld;
  }

  static std::string option_text(LDAP* ld, int option) {
    char* text = nullptr;
    ldap_get_option(ld, option, &text);
    std::string s = text != nullptr ? text : "";
    ldap_memfree(text);
    return s;
  }

  static std::string* const pki_;
  static std::string* const error_;
  std::unique_ptr<TlsNameServer> server_;
};

std::string* const TlsServerNameTest::pki_ = new std::string;
std::string* const TlsServerNameTest::error_ = new std::string;

// The name goes out, so the server answers with the certificate for it,
// which passes the host name check.
TEST_F(TlsServerNameTest, ConnectionByHostNameSendsItAndGetsItsCertificate) {
  LDAP* ld = handle("localhost", LDAP_X_TLS_REQUIRE_DEMAND);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << option_text(ld, LDAP_OPT_ERROR_STRING);
  EXPECT_EQ(option_text(ld, LDAP_OPT_X_TLS_PEER_SUBJECT), "CN=localhost");
  ldap_unbind(ld);
  ASSERT_TRUE(server_->wait_for_hellos(1));
  TlsNameServer::Hello hello = server_->hellos()[0];
  EXPECT_TRUE(hello.has_name);
  EXPECT_EQ(hello.name, "localhost");
  EXPECT_TRUE(hello.handshake_ok);
}

// An address is never sent as a name: the server falls back to its default
// certificate (accepted here only because the check is turned off).
TEST_F(TlsServerNameTest, ConnectionByAddressSendsNoName) {
  LDAP* ld = handle("127.0.0.1", LDAP_X_TLS_REQUIRE_NEVER);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << option_text(ld, LDAP_OPT_ERROR_STRING);
  EXPECT_EQ(option_text(ld, LDAP_OPT_X_TLS_PEER_SUBJECT), "CN=wrong.example");
  ldap_unbind(ld);
  ASSERT_TRUE(server_->wait_for_hellos(1));
  EXPECT_FALSE(server_->hellos()[0].has_name) << server_->hellos()[0].name;
  // With the check on, the default certificate is refused for the address.
  ld = handle("127.0.0.1", LDAP_X_TLS_REQUIRE_DEMAND);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(option_text(ld, LDAP_OPT_ERROR_STRING).rfind("certificate verify failed: ", 0), 0u)
      << option_text(ld, LDAP_OPT_ERROR_STRING);
  ldap_unbind(ld);
}

}  // namespace
}  // namespace almanac_test

#endif  // ALMANAC_HAVE_TLS
