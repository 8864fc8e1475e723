// Certificate checks after the SChannel handshake (see verify.h).
#include "tls/schannel/verify.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ascii.h"
#include "platform/socket.h"
#include "tls/schannel/pem.h"
#include "tls/schannel/pem_decode.h"

namespace almanac::tls_schannel {
namespace {

// Certificates are added with both encodings accepted.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool ends_with(const char* name, const char* suffix) {
  size_t a = std::strlen(name);
  size_t b = std::strlen(suffix);
  // Case-insensitive, so ".KEY" files are skipped too.
  return a >= b && equal_ignoring_ascii_case(name + a - b, suffix);
}

// Adds the certificates of every file in dir that holds some.
int add_directory(HCERTSTORE store, const char* dir) {
  char pattern[MAX_PATH];
  // A directory name too long for MAX_PATH fails like a directory that cannot be listed.
  if (std::snprintf(pattern, sizeof pattern, "%s\\*", dir) >= static_cast<int>(sizeof pattern))
    return -1;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(pattern, &found);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int total = 0;
  do {
    // Directories, including "." and "..", and .key files are skipped; a file that cannot be read
    // or holds no certificate adds nothing.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (ends_with(found.cFileName, ".key")) continue;
    char path[MAX_PATH];
    if (std::snprintf(path, sizeof path, "%s\\%s", dir, found.cFileName) >= static_cast<int>(sizeof path))
      continue;
    int n = add_pem_certificates(store, path);
    if (n > 0) total += n;
  } while (FindNextFileA(h, &found));
  FindClose(h);
  // -1 only when the directory cannot be listed; otherwise the count, which may be 0.
  return total;
}

// The trust anchors of the settings in a memory store, or null with why.
HCERTSTORE load_anchors(const TlsSettings& s, char* why, size_t why_size) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    std::snprintf(why, why_size, "cannot load the CA certificates: %s", "no certificate store");
    return nullptr;
  }
  int count = 0;
  if (s.ca_file != nullptr) {
    int n = add_pem_certificates(store, s.ca_file);
    // An unreadable CA file is fatal, while a bad directory only adds nothing.
    if (n < 0) {
      std::snprintf(why, why_size, "cannot load the CA certificates: cannot read %s", s.ca_file);
      CertCloseStore(store, 0);
      return nullptr;
    }
    count += n;
  }
  if (s.ca_dir != nullptr) {
    int n = add_directory(store, s.ca_dir);
    if (n > 0) count += n;
  }
  // No certificate from either source is an error, for example a CA file with no CERTIFICATE block
  // and no directory.
  if (count == 0) {
    std::snprintf(why, why_size, "cannot load the CA certificates: %s",
                  "no certificate in the CA file or directory");
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

bool in_store(HCERTSTORE store, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT c = nullptr;
  bool found = false;
  // Compared by encoded bytes. Each enumeration call frees the previous context, so only the one
  // the loop stopped on needs freeing.
  while (!found && (c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    found = c->cbCertEncoded == cert->cbCertEncoded &&
            std::memcmp(c->pbCertEncoded, cert->pbCertEncoded, c->cbCertEncoded) == 0;
  }
  if (c != nullptr) CertFreeCertificateContext(c);
  return found;
}

// The reason for the errors of a chain, in the words used on Linux.
const char* chain_reason(DWORD e, PCCERT_CONTEXT leaf) {
  // The first flag matched in this order names the reason; flags not listed yield null, and the
  // caller supplies a general reason.
  if ((e & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0)
    return "unable to get local issuer certificate";
  if ((e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return "certificate signature failure";
  if ((e & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Which side of the validity period applies is judged by the leaf's NotBefore and the current
    // time.
    if (CompareFileTime(&now, &leaf->pCertInfo->NotBefore) < 0) return "certificate is not yet valid";
    return "certificate has expired";
  }
  if ((e & CERT_TRUST_IS_REVOKED) != 0) return "certificate revoked";
  if ((e & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return "unsupported certificate purpose";
  if ((e & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) return "invalid CA certificate";
  return nullptr;
}

// A DNS name pattern of a certificate against host: equal without regard
// to case, or a wildcard standing for the whole first label.
bool dns_match(const char* pattern, const char* host) {
  if (pattern[0] == '*' && pattern[1] == '.') {
    const char* dot = std::strchr(host, '.');
    // A host with no dot, or one that starts with a dot, has no first label for the wildcard to
    // stand for.
    if (dot == nullptr || dot == host) return false;
    // A wildcard never stands for a label of a public suffix alone.
    if (std::strchr(pattern + 2, '.') == nullptr) return false;
    return equal_ignoring_ascii_case(pattern + 1, dot);
  }
  return equal_ignoring_ascii_case(pattern, host);
}

// Whether the subjectAltNames (or, without DNS names, the common name)
// name host. ip: host's address bytes when it is one.
bool name_matches(PCCERT_CONTEXT cert, const char* host, const unsigned char* ip, size_t ip_len) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  bool any_dns = false;
  bool match = false;
  if (ext != nullptr) {
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
      for (DWORD i = 0; i < info->cAltEntry && !match; ++i) {
        const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
        // An address host matches only IP entries of the same length and bytes, never a DNS name
        // or the common name.
        if (ip_len > 0) {
          match = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip_len &&
                  std::memcmp(e.IPAddress.pbData, ip, ip_len) == 0;
        } else if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName != nullptr) {
          any_dns = true;
          char name[256];
          // A name that does not fit in 255 UTF-8 bytes is skipped but still counts as a DNS name.
          if (WideCharToMultiByte(CP_UTF8, 0, e.pwszDNSName, -1, name, sizeof name, nullptr,
                                  nullptr) > 0) {
            match = dns_match(name, host);
          }
        }
      }
      LocalFree(info);
    }
  }
  // The common name is consulted only for a name host whose certificate has no DNS subjectAltName.
  if (match || ip_len > 0 || any_dns) return match;
  char cn[256];
  DWORD n = CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                               cn, sizeof cn);
  // n counts the '\0', so 1 means no common name.
  return n > 1 && dns_match(cn, host);
}

}  // namespace

int add_pem_certificates(HCERTSTORE store, const char* path) noexcept {
  size_t size = 0;
  char* text = read_text_file(path, &size);
  if (text == nullptr) return -1;
  int count = 0;
  size_t position = 0;
  PemBlock block;
  // Blocks that do not decode or that the store refuses are skipped, and ADD_ALWAYS keeps
  // duplicates; -1 comes only from an unreadable file.
  while (next_pem_block(text, size, "CERTIFICATE", &position, &block)) {
    DWORD der_len = 0;
    BYTE* der = pem_block_der(block, &der_len);
    if (der != nullptr && CertAddEncodedCertificateToStore(store, kEncoding, der, der_len,
                                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
    std::free(der);
  }
  std::free(text);
  return count;
}

size_t ip_address_bytes(const char* host, unsigned char out[16]) noexcept {
  if (host == nullptr || host[0] == '\0') return 0;
  // Only literals: a name never reaches the resolver here.
  bool literal_chars = true;
  for (const char* p = host; *p != '\0' && literal_chars; ++p) {
    char c = *p;
    literal_chars = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '.' || c == ':';
  }
  // A string such as "cafe" passes this filter and then fails to parse, giving 0.
  if (!literal_chars) return 0;
  platform::SocketAddress* a = platform::resolve_numeric(host, 0);
  if (a == nullptr) return 0;
  int length = 0;
  const auto* sa = static_cast<const sockaddr*>(platform::raw_address(a, &length));
  size_t n = 0;
  if (sa != nullptr && sa->sa_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    n = 4;
  } else if (sa != nullptr && sa->sa_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    n = 16;
  }
  platform::free_address_list(a);
  return n;
}

bool verify_server_certificate(CtxtHandle* ctx, const TlsSettings& s, const char* host, char* why,
                               size_t why_size) noexcept {
  PCCERT_CONTEXT server = nullptr;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK ||
      server == nullptr) {
    std::snprintf(why, why_size, "certificate verify failed: %s", "the server sent no certificate");
    return false;
  }
  // Without a CA file or directory, the default engine and its trust are used.
  const bool own_anchors = s.ca_file != nullptr || s.ca_dir != nullptr;
  HCERTSTORE anchors = nullptr;
  HCERTCHAINENGINE engine = nullptr;
  bool ok = false;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (own_anchors) {
    anchors = load_anchors(s, why, why_size);
    if (anchors == nullptr) {
      CertFreeCertificateContext(server);
      return false;
    }
    // An engine that trusts these anchors only. Older systems (and Wine)
    // take the record only in its first, shorter form.
    CERT_CHAIN_ENGINE_CONFIG config;
    std::memset(&config, 0, sizeof config);
    // The size stops before dwExclusiveFlags but still covers hExclusiveRoot.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = anchors;
    // When the engine cannot be made, the default engine is used, with the anchors offered as
    // extra certificates below.
    if (!CertCreateCertificateChainEngine(&config, &engine)) engine = nullptr;
  }
  CERT_CHAIN_PARA para;
  std::memset(&para, 0, sizeof para);
  para.cbSize = sizeof para;
  // The chain must allow server authentication.
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // By default, only the certificates the server sent help build the chain.
  HCERTSTORE extra = server->hCertStore;
  HCERTSTORE collection = nullptr;
  if (own_anchors && engine == nullptr) {
    // No exclusive engine: the anchors are offered beside what the server
    // sent, and the chain must end at one of them.
    collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    // If the collection cannot be made, the server's store alone is used, and the anchored check
    // below still applies.
    if (collection != nullptr) {
      CertAddStoreToCollection(collection, anchors, 0, 0);
      CertAddStoreToCollection(collection, server->hCertStore, 0, 0);
      extra = collection;
    }
  }
  if (!CertGetCertificateChain(engine, server, nullptr, extra, &para, 0, nullptr, &chain)) {
    std::snprintf(why, why_size, "certificate verify failed: %s", "no certificate chain");
  } else {
    // Revocation that cannot be checked does not count as an error.
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    PCCERT_CONTEXT root = nullptr;
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
      const CERT_SIMPLE_CHAIN* first = chain->rgpChain[0];
      // The root is the last element of the first simple chain.
      root = first->rgpElement[first->cElement - 1]->pCertContext;
    }
    bool anchored = true;
    if (own_anchors) {
      // Whatever the engine did, the chain must end at a certificate of
      // the file or directory.
      anchored = root != nullptr && in_store(anchors, root);
      // With the default engine, a file anchor is not a system root, so its untrusted-root flag is
      // dropped once the root is known to be one of the anchors.
      if (engine == nullptr && anchored) errors &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
    const char* reason = chain_reason(errors, server);
    // Errors that chain_reason does not name still fail.
    if (reason == nullptr && errors != 0) reason = "certificate chain not trusted";
    if (reason == nullptr && !anchored) reason = "unable to get local issuer certificate";
    unsigned char ip[16];
    const size_t ip_len = ip_address_bytes(host, ip);
    // No host name means no name check.
    if (reason == nullptr && host != nullptr && host[0] != '\0' &&
        !name_matches(server, host, ip, ip_len)) {
      reason = ip_len > 0 ? "IP address mismatch" : "hostname mismatch";
    }
    // The system's check runs only for a name host whose certificate passed everything above.
    if (reason == nullptr && ip_len == 0 && host != nullptr && host[0] != '\0') {
      // The system's own check of the name, as a second opinion.
      wchar_t wide[256];
      // A host that cannot be converted skips the system's check.
      if (MultiByteToWideChar(CP_UTF8, 0, host, -1, wide, 256) > 0) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
        std::memset(&ssl, 0, sizeof ssl);
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = wide;
        CERT_CHAIN_POLICY_PARA policy;
        std::memset(&policy, 0, sizeof policy);
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        // Only the collection path relaxes the unknown-CA check, since the root was already
        // matched to the anchors.
        if (own_anchors && engine == nullptr) {
          ssl.fdwChecks = 0x00000100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA: checked above
          policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
        }
        CERT_CHAIN_POLICY_STATUS status;
        std::memset(&status, 0, sizeof status);
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
          reason = "the system cannot check the certificate";
        } else if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
          reason = "hostname mismatch";
        } else if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
          reason = "certificate has expired";
        } else if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ||
                   status.dwError == static_cast<DWORD>(CERT_E_CHAINING)) {
          reason = "unable to get local issuer certificate";
        } else if (status.dwError != 0) {
          reason = "certificate refused by the system's policy";
        }
      }
    }
    if (reason != nullptr) {
      std::snprintf(why, why_size, "certificate verify failed: %s", reason);
    } else {
      ok = true;
    }
    CertFreeCertificateChain(chain);
  }
  // The collection is closed before the stores it holds, then the engine, the anchors and the
  // server certificate; each is released only if it was made.
  if (collection != nullptr) CertCloseStore(collection, 0);
  if (engine != nullptr) CertFreeCertificateChainEngine(engine);
  if (anchors != nullptr) CertCloseStore(anchors, 0);
  CertFreeCertificateContext(server);
  return ok;
}

}  // namespace almanac::tls_schannel
