// TLS channel binding data (RFC 5929) from an OpenSSL session, for the
// SASL mechanisms that tie their exchange to the TLS channel under it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "ber/stream_layer.h"
#include "ldap.h"
#include "tls/openssl/layer.h"
#include "tls/tls.h"

namespace almanac {

bool tls_channel_binding(const Sockbuf* sb, int type, unsigned char* out, size_t* len,
                         const char** why) noexcept {
  *len = 0;
  ber::StreamLayer* layer = ber::find_layer(sb, ber::kLayerTls);
  SSL* ssl = layer != nullptr ? static_cast<tls_openssl::TlsLayerState*>(layer->state)->ssl : nullptr;
  if (ssl == nullptr) {
    *why = "channel binding needs TLS under the bind";
    return false;
  }
  if (type == LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE) {
    if (SSL_version(ssl) >= TLS1_3_VERSION) {
      *why = "tls-unique channel binding is not defined for TLS 1.3 (use tls-endpoint)";
      return false;
    }
    // The first Finished message of the handshake: ours after a full
    // handshake, the server's after a resumed one.
    *len = SSL_session_reused(ssl) == 1 ? SSL_get_peer_finished(ssl, out, kMaxChannelBinding)
                                        : SSL_get_finished(ssl, out, kMaxChannelBinding);
    if (*len == 0 || *len > kMaxChannelBinding) {
      *len = 0;
      *why = "the TLS session has no Finished message for tls-unique";
      return false;
    }
    return true;
  }
  // tls-server-end-point: the server's certificate hashed with the hash of
  // its signature, SHA-256 in place of MD5 and SHA-1.
  X509* cert = SSL_get0_peer_certificate(ssl);
  int md_nid = NID_undef;
  if (cert == nullptr || X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    *why = "the server's certificate cannot give tls-endpoint channel binding";
    return false;
  }
  if (md_nid == NID_md5 || md_nid == NID_sha1) md_nid = NID_sha256;
  const EVP_MD* md = md_nid != NID_undef ? EVP_get_digestbynid(md_nid) : nullptr;
  unsigned n = 0;
  if (md == nullptr || EVP_MD_get_size(md) > static_cast<int>(kMaxChannelBinding) ||
      X509_digest(cert, md, out, &n) != 1) {
    ERR_clear_error();
    *why = "the signature of the server's certificate names no hash for tls-endpoint channel "
           "binding";
    return false;
  }
  *len = n;
  return true;
}

}  // namespace almanac
