// Client certificates from PEM files for SChannel (see
// client_certificate.h).
#include "tls/schannel/client_certificate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/schannel/pem.h"
#include "tls/schannel/pem_decode.h"

namespace almanac::tls_schannel {
namespace {

// A plain X.509 encoding type: Wine's SChannel refuses a client certificate
// context made with the PKCS #7 bit as well (AcquireCredentialsHandle gives
// SEC_E_INTERNAL_ERROR), Windows takes either.
constexpr DWORD kEncoding = X509_ASN_ENCODING;

// The DER bytes of the first PEM block of that label in text (a new block,
// free), or null.
BYTE* first_block(const char* text, size_t size, const char* label, DWORD* der_size) {
  // Starting at position 0 makes the search begin at the top of the text, so only the first block
  // with that label is used and any later ones are ignored.
  size_t position = 0;
  PemBlock block;
  return next_pem_block(text, size, label, &position, &block) ? pem_block_der(block, der_size)
                                                              : nullptr;
}

// The RSA key of the PEM text as a CryptoAPI private key blob (LocalFree),
// or null.
BYTE* rsa_key_blob(const char* text, size_t size, DWORD* blob_size) {
  // The PKCS#1 form is tried first; when it is absent, the PKCS#8 wrapper is decoded and its inner
  // PrivateKey bytes, which hold the same PKCS#1 structure, feed the same final decode.
  DWORD der_size = 0;
  BYTE* pkcs1 = first_block(text, size, "RSA PRIVATE KEY", &der_size);
  BYTE* pkcs8 = nullptr;
  CRYPT_PRIVATE_KEY_INFO* info = nullptr;
  const BYTE* rsa = pkcs1;
  DWORD rsa_size = der_size;
  if (pkcs1 == nullptr) {
    pkcs8 = first_block(text, size, "PRIVATE KEY", &der_size);
    DWORD info_size = 0;
    // A missing PKCS#8 block and a wrapper that will not decode both end here, with nothing
    // decoded yet to free but pkcs8.
    if (pkcs8 == nullptr ||
        !CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_PRIVATE_KEY_INFO, pkcs8, der_size,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_size)) {
      std::free(pkcs8);
      return nullptr;
    }
    rsa = info->PrivateKey.pbData;
    rsa_size = info->PrivateKey.cbData;
  }
  BYTE* blob = nullptr;
  // With CRYPT_DECODE_ALLOC_FLAG the system allocates the blob, so the caller frees it with
  // LocalFree; a failed decode yields null.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa, rsa_size,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, blob_size)) {
    blob = nullptr;
  }
  // info is freed only after the RSA decode because rsa points into its memory.
  if (info != nullptr) LocalFree(info);
  std::free(pkcs8);
  std::free(pkcs1);
  return blob;
}

// Counts the containers made by this process, so that together with the process id each container
// gets a name of its own.
std::atomic<unsigned> g_containers{0};

}  // namespace

PCCERT_CONTEXT load_client_certificate(const char* cert_file, const char* key_file, char* why,
                                       size_t why_size) noexcept {
  size_t cert_size = 0;
  char* cert_text = read_text_file(cert_file, &cert_size);
  DWORD der_size = 0;
  BYTE* der =
      cert_text != nullptr ? first_block(cert_text, cert_size, "CERTIFICATE", &der_size) : nullptr;
  PCCERT_CONTEXT cert = der != nullptr ? CertCreateCertificateContext(kEncoding, der, der_size) : nullptr;
  std::free(der);
  // An unreadable file, a file with no CERTIFICATE block and a block the system rejects all give
  // this one reason.
  if (cert == nullptr) {
    std::free(cert_text);
    std::snprintf(why, why_size, "cannot load the client certificate: %s",
                  "no PEM certificate in the file");
    return nullptr;
  }
  // Without a key file the key is searched for in the certificate text, so key_size starts with
  // that text's size.
  size_t key_size = cert_size;
  char* key_text = key_file != nullptr ? read_text_file(key_file, &key_size) : cert_text;
  DWORD blob_size = 0;
  BYTE* blob = key_text != nullptr ? rsa_key_blob(key_text, key_size, &blob_size) : nullptr;
  // key_text is freed apart only when it is a buffer of its own, so cert_text is never freed
  // twice.
  if (key_text != cert_text) std::free(key_text);
  std::free(cert_text);
  if (blob == nullptr) {
    CertFreeCertificateContext(cert);
    std::snprintf(why, why_size, "cannot load the client key: %s",
                  "no unencrypted RSA key in PEM form");
    return nullptr;
  }
  // For process 1234 the second load makes "almanac-client-1234-2": fetch_add returns the old
  // count, so numbering starts at 1.
  wchar_t container[64];
  _snwprintf(container, 64, L"almanac-client-%lu-%u", GetCurrentProcessId(),
             g_containers.fetch_add(1) + 1);
  // Ends the name even if _snwprintf filled all 64 characters without a terminator.
  container[63] = L'\0';
  // CRYPT_NEWKEYSET asks for a new container, so the import below goes into an empty one.
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  bool ok = CryptAcquireContextW(&prov, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 CRYPT_NEWKEYSET) != 0;
  // SChannel may read the key back out of the container to use it.
  ok = ok && CryptImportKey(prov, blob, blob_size, 0, CRYPT_EXPORTABLE, &key) != 0;
  // Only the handles are let go; the imported key stays in the container, which the property below
  // names for SChannel.
  LocalFree(blob);
  if (key != 0) CryptDestroyKey(key);
  if (prov != 0) CryptReleaseContext(prov, 0);
  if (ok) {
    CRYPT_KEY_PROV_INFO info;
    std::memset(&info, 0, sizeof info);
    info.pwszContainerName = container;
    info.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != 0;
  }
  if (!ok) {
    // Frees the certificate and, if the property was set, deletes the container as well.
    release_client_certificate(cert);
    std::snprintf(why, why_size, "cannot load the client key: %s",
                  "the system refused to import it");
    return nullptr;
  }
  return cert;
}

void release_client_certificate(PCCERT_CONTEXT cert) noexcept {
  if (cert == nullptr) return;
  DWORD size = 0;
  // The first call learns the property's size and the second fills it; a certificate without the
  // property is only freed.
  if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(std::malloc(size));
    if (info != nullptr &&
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
      // CRYPT_DELETEKEYSET deletes the container by name; its result is ignored because the
      // certificate is freed either way.
      HCRYPTPROV prov = 0;
      (void)CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                 info->dwProvType, CRYPT_DELETEKEYSET);
    }
    std::free(info);
  }
  CertFreeCertificateContext(cert);
}

}  // namespace almanac::tls_schannel
