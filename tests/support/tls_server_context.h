// The OpenSSL server context of the small TLS test servers: the
// certificate and key of a file stem (stem.crt, stem.key, as make_test_pki
// writes them) and no session tickets, so nothing is written to a client
// after it may have given up on the handshake.
#ifndef ALMANAC_TESTS_SUPPORT_TLS_SERVER_CONTEXT_H
#define ALMANAC_TESTS_SUPPORT_TLS_SERVER_CONTEXT_H

#include <openssl/ssl.h>

#include <string>

namespace almanac_test {

// The context, or null with *why set.
SSL_CTX* tls_server_context(const std::string& stem, std::string* why);

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_TLS_SERVER_CONTEXT_H
