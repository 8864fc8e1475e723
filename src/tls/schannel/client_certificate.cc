// Client certificates from PEM files for SChannel (see
// client_certificate.h).
#include "tls/schannel/client_certificate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/schannel/verify.h"

namespace almanac::tls_schannel {
namespace {

// A plain X.509 encoding type: Wine's SChannel refuses a client certificate
// context made with the PKCS #7 bit as well (AcquireCredentialsHandle gives
// SEC_E_INTERNAL_ERROR), Windows takes either.
constexpr DWORD kEncoding = X509_ASN_ENCODING;

char* read_text(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  char* text = size >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)) : nullptr;
  if (text != nullptr) {
    size_t n = std::fread(text, 1, static_cast<size_t>(size), f);
    text[n] = '\0';
  }
  std::fclose(f);
  return text;
}

// The DER bytes of the first PEM block of that label in text (a new block,
// free), or null.
BYTE* pem_block(const char* text, const char* label, DWORD* size) {
  char begin[64];
  char end[64];
  std::snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
  std::snprintf(end, sizeof end, "-----END %s-----", label);
  const char* b = std::strstr(text, begin);
  const char* e = b != nullptr ? std::strstr(b, end) : nullptr;
  if (e == nullptr) return nullptr;
  e += std::strlen(end);
  const DWORD pem_len = static_cast<DWORD>(e - b);
  DWORD n = 0;
  if (!CryptStringToBinaryA(b, pem_len, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
    return nullptr;
  auto* der = static_cast<BYTE*>(std::malloc(n));
  if (der != nullptr &&
      !CryptStringToBinaryA(b, pem_len, CRYPT_STRING_BASE64HEADER, der, &n, nullptr, nullptr)) {
    std::free(der);
    der = nullptr;
  }
  *size = n;
  return der;
}

// The RSA key of the PEM text as a CryptoAPI private key blob (LocalFree),
// or null.
BYTE* rsa_key_blob(const char* text, DWORD* blob_size) {
  DWORD der_size = 0;
  BYTE* pkcs1 = pem_block(text, "RSA PRIVATE KEY", &der_size);
  BYTE* pkcs8 = nullptr;
  CRYPT_PRIVATE_KEY_INFO* info = nullptr;
  const BYTE* rsa = pkcs1;
  DWORD rsa_size = der_size;
  if (pkcs1 == nullptr) {
    pkcs8 = pem_block(text, "PRIVATE KEY", &der_size);
    DWORD info_size = 0;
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
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa, rsa_size,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, blob_size)) {
    blob = nullptr;
  }
  if (info != nullptr) LocalFree(info);
  std::free(pkcs8);
  std::free(pkcs1);
  return blob;
}

std::atomic<unsigned> g_containers{0};

}  // namespace

PCCERT_CONTEXT load_client_certificate(const char* cert_file, const char* key_file, char* why,
                                       size_t why_size) noexcept {
  char* cert_text = read_text(cert_file);
  DWORD der_size = 0;
  BYTE* der = cert_text != nullptr ? pem_block(cert_text, "CERTIFICATE", &der_size) : nullptr;
  PCCERT_CONTEXT cert = der != nullptr ? CertCreateCertificateContext(kEncoding, der, der_size) : nullptr;
  std::free(der);
  if (cert == nullptr) {
    std::free(cert_text);
    std::snprintf(why, why_size, "cannot load the client certificate: %s",
                  "no PEM certificate in the file");
    return nullptr;
  }
  char* key_text = key_file != nullptr ? read_text(key_file) : cert_text;
  DWORD blob_size = 0;
  BYTE* blob = key_text != nullptr ? rsa_key_blob(key_text, &blob_size) : nullptr;
  if (key_text != cert_text) std::free(key_text);
  std::free(cert_text);
  if (blob == nullptr) {
    CertFreeCertificateContext(cert);
    std::snprintf(why, why_size, "cannot load the client key: %s",
                  "no unencrypted RSA key in PEM form");
    return nullptr;
  }
  wchar_t container[64];
  _snwprintf(container, 64, L"almanac-client-%lu-%u", GetCurrentProcessId(),
             g_containers.fetch_add(1) + 1);
  container[63] = L'\0';
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  bool ok = CryptAcquireContextW(&prov, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                 CRYPT_NEWKEYSET) != 0;
  // SChannel may read the key back out of the container to use it.
  ok = ok && CryptImportKey(prov, blob, blob_size, 0, CRYPT_EXPORTABLE, &key) != 0;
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
  if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(std::malloc(size));
    if (info != nullptr &&
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
      HCRYPTPROV prov = 0;
      (void)CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                 info->dwProvType, CRYPT_DELETEKEYSET);
    }
    std::free(info);
  }
  CertFreeCertificateContext(cert);
}

}  // namespace almanac::tls_schannel
