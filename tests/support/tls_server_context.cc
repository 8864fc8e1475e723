// The TLS test servers' context (see tls_server_context.h).
#include "support/tls_server_context.h"

#include <openssl/err.h>

namespace almanac_test {

SSL_CTX* tls_server_context(const std::string& stem, std::string* why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *why = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_num_tickets(ctx, 0);
  // The key must match the certificate. Either load failing frees the context and clears OpenSSL's
  // error queue before returning null, so the caller only has to read *why.
  if (SSL_CTX_use_certificate_chain_file(ctx, (stem + ".crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (stem + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
    *why = "cannot load the certificate " + stem;
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

}  // namespace almanac_test
