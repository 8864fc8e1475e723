// TLS sessions on SChannel: credentials made from a handle's settings, the
// client handshake bounded by the connect time-out, the server's
// certificate checked (chain and host name) unless the settings say
// otherwise, and the facts a session reports.
//
// SChannel keeps and resumes sessions on its own, per credentials handle;
// each connection here has its own handle, so nothing is resumed, and the
// settings need no shared context: what the OpenSSL backend shares is
// rebuilt per connection (files are read at each connect).
#include <cstdio>
#include <cstring>

#include "ber/memory.h"
#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "tls/schannel/client_certificate.h"
#include "tls/schannel/layer.h"
#include "tls/schannel/verify.h"
#include "tls/handshake_wait.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

using tls_schannel::TlsLayerState;

// A copy of the handle's settings for one connection (strings through the
// hooks), and its connect time-out.
struct ConnectionSettings {
  TlsSettings tls{};
  int timeout = -1;
  // Frees the copied strings on every return from start_tls_session, including when copy_settings
  // stops halfway.
  ~ConnectionSettings() {
    mem_free(tls.ca_file);
    mem_free(tls.ca_dir);
    mem_free(tls.cert_file);
    mem_free(tls.key_file);
    mem_free(tls.ciphers);
  }
};

bool copy_settings(LDAP* ld, ConnectionSettings* out) {
  // The options lock is held for the whole copy; afterwards the connection uses only its own
  // copies.
  HandleLock options(ld, LOCK_OPTIONS);
  TlsSettings defaults;
  default_tls_settings(&defaults);
  // A handle without TLS settings of its own falls back to the defaults.
  const TlsSettings* s = ld->tls != nullptr ? ld->tls : &defaults;
  out->tls.require_cert = s->require_cert;
  out->tls.min_protocol = s->min_protocol;
  out->tls.max_protocol = s->max_protocol;
  out->tls.session_cache = s->session_cache;
  out->timeout = ld->connect_timeout;
  // Sources and destinations are paired by index. A null source leaves its copy null, and a failed
  // copy returns false, leaving the earlier copies for the destructor to free.
  const char* const from[] = {s->ca_file, s->ca_dir, s->cert_file, s->key_file, s->ciphers};
  char** const to[] = {&out->tls.ca_file, &out->tls.ca_dir, &out->tls.cert_file,
                       &out->tls.key_file, &out->tls.ciphers};
  for (size_t i = 0; i < 5; ++i) {
    if (from[i] == nullptr) continue;
    *to[i] = duplicate_string(from[i]);
    if (*to[i] == nullptr) return false;
  }
  return true;
}

// The SChannel protocol bits from the lowest to the highest version asked.
DWORD protocol_bits(int min, int max) {
  struct Version {
    int number;
    DWORD bit;
  };
  const Version versions[] = {{LDAP_X_TLS_PROTOCOL_TLS1_0, SP_PROT_TLS1_0_CLIENT},
                              {LDAP_X_TLS_PROTOCOL_TLS1_1, SP_PROT_TLS1_1_CLIENT},
                              {LDAP_X_TLS_PROTOCOL_TLS1_2, SP_PROT_TLS1_2_CLIENT},
                              {LDAP_X_TLS_PROTOCOL_TLS1_3, SP_PROT_TLS1_3_CLIENT}};
  DWORD bits = 0;
  for (const Version& v : versions) {
    // A max of 0 means no upper bound. For example, min TLS1_2 with max 0 gives the TLS 1.2 and
    // 1.3 bits; a min above max gives 0, which acquire_credentials refuses.
    if (v.number >= min && (max == 0 || v.number <= max)) bits |= v.bit;
  }
  return bits;
}

int protocol_number(DWORD bits) {
  // The highest version bit wins when several are set; 0 when none is known.
  if ((bits & SP_PROT_TLS1_3_CLIENT) != 0) return LDAP_X_TLS_PROTOCOL_TLS1_3;
  if ((bits & SP_PROT_TLS1_2_CLIENT) != 0) return LDAP_X_TLS_PROTOCOL_TLS1_2;
  if ((bits & SP_PROT_TLS1_1_CLIENT) != 0) return LDAP_X_TLS_PROTOCOL_TLS1_1;
  if ((bits & SP_PROT_TLS1_0_CLIENT) != 0) return LDAP_X_TLS_PROTOCOL_TLS1_0;
  return 0;
}

const char* protocol_name(int number) {
  switch (number) {
    case LDAP_X_TLS_PROTOCOL_TLS1_3:
      return "TLSv1.3";
    case LDAP_X_TLS_PROTOCOL_TLS1_2:
      return "TLSv1.2";
    case LDAP_X_TLS_PROTOCOL_TLS1_1:
      return "TLSv1.1";
    case LDAP_X_TLS_PROTOCOL_TLS1_0:
      return "TLSv1";
    default:
      // Also reached for 0, which negotiated_protocol returns when its query fails.
      return "unknown";
  }
}

// The credentials of the connection: the protocol range and, when set,
// the client certificate. False with the reason in why.
bool acquire_credentials(TlsLayerState* st, const TlsSettings& s, char* why, size_t why_size) {
  // The client certificate is loaded first, so a bad file fails before any handshake; it is kept
  // in st because the credentials point at it.
  if (s.cert_file != nullptr) {
    st->own_cert =
        tls_schannel::load_client_certificate(s.cert_file, s.key_file, why, why_size);
    if (st->own_cert == nullptr) return false;
  }
  DWORD bits = protocol_bits(s.min_protocol, s.max_protocol);
  if (bits == 0) {
    std::snprintf(why, why_size, "TLS minimum protocol refused: %s", "no version in the range");
    return false;
  }
  SCHANNEL_CRED cred;
  std::memset(&cred, 0, sizeof cred);
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  // The certificate is checked here, after the handshake (verify.h); no
  // certificate of the user's is ever sent unless one was set.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  cred.grbitEnabledProtocols = bits;
  if (st->own_cert != nullptr) {
    // paCred points into st, so st must outlive the use of these credentials.
    cred.cCreds = 1;
    cred.paCred = &st->own_cert;
  }
  TimeStamp expiry;
  SECURITY_STATUS s1 = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                 SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                                 nullptr, &st->cred, &expiry);
  // Retried only when TLS 1.3 is in the range along with an older version. With TLS 1.2 and 1.3
  // asked, a refusal is retried with TLS 1.2 alone; TLS 1.3 alone is not retried.
  if (s1 != SEC_E_OK && (bits & SP_PROT_TLS1_3_CLIENT) != 0 && bits != SP_PROT_TLS1_3_CLIENT) {
    // A system without TLS 1.3 refuses the whole range: the rest of it
    // still stands.
    cred.grbitEnabledProtocols = bits & ~static_cast<DWORD>(SP_PROT_TLS1_3_CLIENT);
    s1 = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                   SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                   &st->cred, &expiry);
  }
  // With a client certificate set, any refusal is blamed on it or its key.
  if (s1 != SEC_E_OK && st->own_cert != nullptr) {
    std::snprintf(why, why_size, "cannot use the client certificate: %s (0x%08lx)",
                  "the system refused it or its key", static_cast<unsigned long>(s1));
    return false;
  }
  if (s1 != SEC_E_OK) {
    std::snprintf(why, why_size, "TLS minimum protocol refused: %s (0x%08lx)",
                  "the system offers no version in the range", static_cast<unsigned long>(s1));
    return false;
  }
  // Records that st->cred now holds an acquired handle.
  st->have_cred = true;
  return true;
}

bool would_block() {
  // Compares the last socket error with the platform's would-block code.
  return platform::socket_error() == platform::error_number(platform::NetError::kWouldBlock);
}

const char* kTimedOut = "TLS handshake timed out";
const char* kClosed = "TLS handshake failed: the connection was closed by the server";

// Sends a handshake token whole. False with the reason in why.
bool send_token(ber::StreamLayer* layer, const void* data, size_t size, int64_t descriptor,
                int64_t deadline, char* why, size_t why_size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Loops until every byte is written, since the layer below may take only part of the token.
  while (size > 0) {
    long n = ber::write_below(layer, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // Only a would-block error waits for the socket to become writable, up to the deadline. A wait
    // result of 0 means the deadline passed; a negative result is read as the connection closing.
    if (n < 0 && would_block()) {
      int ready = wait_for_handshake(descriptor, true, deadline);
      if (ready > 0) continue;
      std::snprintf(why, why_size, "%s", ready == 0 ? kTimedOut : kClosed);
      return false;
    }
    // A write of 0 bytes or any other error counts as the server closing the connection.
    std::snprintf(why, why_size, "%s", kClosed);
    return false;
  }
  return true;
}

// The reason for a failed handshake step.
void handshake_reason(SECURITY_STATUS s, char* why, size_t why_size) {
  const char* text;
  switch (static_cast<unsigned long>(s)) {
    case static_cast<unsigned long>(SEC_E_ALGORITHM_MISMATCH):
      text = "no protocol version or cipher in common with the server";
      break;
    case static_cast<unsigned long>(SEC_E_ILLEGAL_MESSAGE):
      text = "the server sent an alert or a message out of place";
      break;
    case static_cast<unsigned long>(SEC_E_INVALID_TOKEN):
      text = "the server's answer is not TLS";
      break;
    case static_cast<unsigned long>(SEC_E_UNSUPPORTED_FUNCTION):
      text = "the protocol version is not supported";
      break;
    case static_cast<unsigned long>(SEC_E_INTERNAL_ERROR):
      text = "internal error of the TLS provider";
      break;
    // Any other status still has its code printed in hex after the text.
    default:
      text = "protocol error";
      break;
  }
  std::snprintf(why, why_size, "TLS handshake failed: %s (0x%08lx)", text,
                static_cast<unsigned long>(s));
}

// Drives the handshake to its end: the tokens of InitializeSecurityContext
// go out through the layer below, and what comes back is fed to it until
// it is done. What the server sent after its last handshake message stays
// in the state's input for the record layer. 0, or -1 with why.
int handshake(ber::StreamLayer* layer, const wchar_t* target, int64_t descriptor, int timeout_ms,
              char* why, size_t why_size) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  // -1 means no deadline. With a 5000 ms time-out, the deadline is 5000 ms from now on the
  // monotonic clock, shared by every send and read of the handshake.
  const int64_t deadline = timeout_ms >= 0 ? platform::monotonic_milliseconds() + timeout_ms : -1;
  // ALLOCATE_MEMORY makes SChannel allocate the output tokens, which is why each is released with
  // FreeContextBuffer. MANUAL_CRED_VALIDATION leaves the certificate check to
  // verify_server_certificate.
  const unsigned long request = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
  bool first = true;
  for (;;) {
    SecBuffer in[2] = {{static_cast<unsigned long>(st->in_len), SECBUFFER_TOKEN, st->in},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    // The first call has no input and no context yet, and it creates st->ctx. Later calls pass
    // that context and the bytes gathered in st->in.
    SECURITY_STATUS s = InitializeSecurityContextW(
        &st->cred, first ? nullptr : &st->ctx, const_cast<wchar_t*>(target), request, 0, 0,
        first ? nullptr : &in_desc, 0, first ? &st->ctx : nullptr, &out_desc, &attributes,
        nullptr);
    // The context is marked as existing only once a first call has succeeded or asked to continue.
    if (first && (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK)) st->have_ctx = true;
    first = false;
    // A token is sent even with a failure status, and it is freed whether or not sending worked;
    // an empty token counts as sent.
    if (out[0].pvBuffer != nullptr) {
      bool sent = out[0].cbBuffer == 0 ||
                  send_token(layer, out[0].pvBuffer, out[0].cbBuffer, descriptor, deadline, why,
                             why_size);
      FreeContextBuffer(out[0].pvBuffer);
      if (!sent) return -1;
    }
    // When the server asks for a client certificate, the call is repeated with the same input.
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a certificate we have not
    if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
      // SChannel reports unread bytes at the end of the input in the second buffer. With 300 bytes
      // in and 40 extra, bytes 260 to 299 move to the front and in_len becomes 40.
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        std::memmove(st->in, st->in + st->in_len - in[1].cbBuffer, in[1].cbBuffer);
        st->in_len = in[1].cbBuffer;
      } else {
        st->in_len = 0;
      }
      if (s == SEC_E_OK) return 0;
      // Leftover input may already hold the next message, so the call is repeated before any read.
      if (st->in_len > 0) continue;
    } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
      handshake_reason(s, why, why_size);
      return -1;
    }
    // More of the server's messages are needed.
    for (;;) {
      // A full input buffer that still holds no complete message is treated as an illegal message.
      if (st->in_len >= tls_schannel::kCipherBuffer) {
        handshake_reason(SEC_E_ILLEGAL_MESSAGE, why, why_size);
        return -1;
      }
      // Appends after the bytes kept, since an incomplete message stays in st->in; one successful
      // read of any size is enough to call SChannel again.
      long n = ber::read_below(layer, st->in + st->in_len, tls_schannel::kCipherBuffer - st->in_len);
      if (n > 0) {
        st->in_len += static_cast<size_t>(n);
        break;
      }
      if (n < 0 && would_block()) {
        int ready = wait_for_handshake(descriptor, false, deadline);
        if (ready > 0) continue;
        std::snprintf(why, why_size, "%s", ready == 0 ? kTimedOut : kClosed);
        return -1;
      }
      std::snprintf(why, why_size, "%s", kClosed);
      return -1;
    }
  }
}

// Closes a layer whose handshake did not complete.
int fail_layer(LDAP* ld, ber::StreamLayer* layer, const char* why) {
  // Used only before push_layer, while the layer is still private to this connection, so both its
  // state and the layer itself are freed here.
  tls_schannel::free_layer_state(static_cast<TlsLayerState*>(layer->state));
  ber::mem_free(layer);
  // The comma operator records the error and then yields -1.
  return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
}

int negotiated_protocol(CtxtHandle* ctx, unsigned* strength) {
  SecPkgContext_ConnectionInfo info;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return 0;
  // strength is optional; when the query fails, neither it nor the version is known and 0 is
  // returned.
  if (strength != nullptr) *strength = info.dwCipherStrength;
  return protocol_number(info.dwProtocol);
}

}  // namespace

int start_tls_session(LDAP* ld, Sockbuf* sb, int64_t descriptor, const char* host) noexcept {
  // Preset so that a failure which writes no reason of its own reports running out of memory.
  char why[256] = "TLS set-up failed: out of memory";
  ConnectionSettings settings;
  if (!copy_settings(ld, &settings)) return record_error(ld, LDAP_NO_MEMORY), -1;
  auto* layer = static_cast<ber::StreamLayer*>(ber::mem_malloc(sizeof(ber::StreamLayer)));
  TlsLayerState* st = tls_schannel::new_layer_state();
  if (layer == nullptr || st == nullptr) {
    ber::mem_free(layer);
    tls_schannel::free_layer_state(st);
    return record_error(ld, LDAP_NO_MEMORY), -1;
  }
  *layer = ber::StreamLayer{tls_schannel::tls_layer_ops(), st, sb, sb->layers, ber::kLayerTls};
  const char* name = host != nullptr ? host : "";
  if (!acquire_credentials(st, settings.tls, why, sizeof why)) return fail_layer(ld, layer, why);
  unsigned char ip[16];
  // An address is later checked against IP subjectAltNames and is never sent as the server name.
  const bool is_ip = tls_schannel::ip_address_bytes(name, ip) > 0;
  // The server name goes out (SNI) unless it is an address.
  wchar_t target[256] = L"";
  // An empty name or an address leaves target empty, and the handshake then gets a null target.
  // Conversion fails, for example, for a name longer than 255 wide characters.
  if (!is_ip && name[0] != '\0' && MultiByteToWideChar(CP_UTF8, 0, name, -1, target, 256) == 0) {
    std::snprintf(why, sizeof why, "TLS set-up failed: cannot use the host name %s", name);
    return fail_layer(ld, layer, why);
  }
  (void)platform::set_no_delay(descriptor);
  // The clock is read only when tracing, and started is used only then.
  const int64_t started = tracing(ld) ? trace_clock_ns() : 0;
  if (handshake(layer, target[0] != L'\0' ? target : nullptr, descriptor, settings.timeout, why,
                sizeof why) != 0) {
    if (tracing(ld)) trace_event(ld, "TLS handshake with %s failed: %s", name, why);
    return fail_layer(ld, layer, why);
  }
  const int level = settings.tls.require_cert;
  // NEVER skips the check entirely; the check runs only after the handshake has finished.
  if (level != LDAP_OPT_X_TLS_NEVER &&
      !tls_schannel::verify_server_certificate(&st->ctx, settings.tls, name, why, sizeof why)) {
    // Only ALLOW lets a failed check through; HARD, DEMAND, TRY and
    // anything unforeseen refuse the server.
    if (tracing(ld)) trace_event(ld, "TLS with %s: %s", name, why);
    if (level != LDAP_OPT_X_TLS_ALLOW) return fail_layer(ld, layer, why);
  }
  unsigned strength = 0;
  const int protocol = negotiated_protocol(&st->ctx, &strength);
  // A version below the asked minimum is refused; 0, when the version cannot be read, is let
  // through.
  if (protocol != 0 && protocol < settings.tls.min_protocol) {
    std::snprintf(why, sizeof why, "TLS handshake failed: the server chose %s, below the minimum %s",
                  protocol_name(protocol), protocol_name(settings.tls.min_protocol));
    return fail_layer(ld, layer, why);
  }
  if (QueryContextAttributesW(&st->ctx, SECPKG_ATTR_STREAM_SIZES, &st->sizes) != SEC_E_OK) {
    return fail_layer(ld, layer, "TLS handshake failed: the session reports no record sizes");
  }
  // Room for one record: with a 5-byte header, a 16384-byte message and a 32-byte trailer, 16421
  // bytes.
  st->out_cap = st->sizes.cbHeader + st->sizes.cbMaximumMessage + st->sizes.cbTrailer;
  st->out = static_cast<unsigned char*>(ber::mem_malloc(st->out_cap));
  if (st->out == nullptr) {
    // This failure records NO_MEMORY rather than the connect error fail_layer would record.
    tls_schannel::free_layer_state(st);
    ber::mem_free(layer);
    return record_error(ld, LDAP_NO_MEMORY), -1;
  }
  if (tracing(ld)) {
    // Nanoseconds to microseconds, printed as milliseconds with three decimals: 12345 µs reads as
    // 12.345 ms.
    const int64_t us = (trace_clock_ns() - started) / 1000;
    trace_event(ld,
                "TLS established with %s: %s, %u-bit cipher, certificate check %s, in "
                "%lld.%03lld ms",
                name, protocol_name(protocol), strength,
                level == LDAP_OPT_X_TLS_NEVER ? "off" : "done", static_cast<long long>(us / 1000),
                static_cast<long long>(us % 1000));
  }
  // Marked established just before the layer is pushed, so it never joins the sockbuf unfinished.
  st->established = true;
  ber::push_layer(sb, layer);
  return 0;
}

bool tls_built_in() noexcept { return true; }

void release_tls_process_state() noexcept {}

// Only clears the pointer; nothing is freed.
void release_tls_context(TlsSettings* s) noexcept {
  if (s != nullptr) s->context = nullptr;
}

void renew_tls_context(TlsSettings* s) noexcept { release_tls_context(s); }

void forget_defaults_tls_context(bool) noexcept {}

bool tls_session_resumed(const Sockbuf*) noexcept { return false; }

namespace {

TlsLayerState* state_of(const Sockbuf* sb) {
  // The state of the sockbuf's TLS layer, or null when no TLS layer was pushed.
  ber::StreamLayer* layer = ber::find_layer(sb, ber::kLayerTls);
  return layer != nullptr ? static_cast<TlsLayerState*>(layer->state) : nullptr;
}

// A certificate's subject as RFC 4514 text (most significant last, a new
// string), or null.
char* subject_text(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return nullptr;
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  // The first call gives the size including its '\0'; 1 or less means an empty subject and yields
  // null.
  DWORD n = CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, nullptr, 0);
  if (n <= 1) return nullptr;
  auto* text = static_cast<char*>(mem_alloc(n));
  if (text == nullptr) return nullptr;
  CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, text, n);
  // The system separates the names with ", "; RFC 4514 with ",".
  char* w = text;
  bool quoted = false;
  // Rewrites in place, with w never ahead of r: "CN=a, O=b" becomes "CN=a,O=b", while ", " inside
  // double quotes is kept.
  for (const char* r = text; *r != '\0'; ++r) {
    if (*r == '"') quoted = !quoted;
    *w++ = *r;
    if (!quoted && *r == ',' && r[1] == ' ') ++r;
  }
  *w = '\0';
  return text;
}

char* cipher_name(CtxtHandle* ctx) {
  SecPkgContext_CipherInfo info;
  std::memset(&info, 0, sizeof info);
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_CIPHER_INFO, &info) == SEC_E_OK &&
      info.szCipherSuite[0] != L'\0') {
    // Twice the wide-character count in bytes, for the UTF-8 form; a conversion that does not fit
    // fails and drops to the fallback below.
    char name[SZ_ALG_MAX_SIZE * 2];
    if (WideCharToMultiByte(CP_UTF8, 0, info.szCipherSuite, -1, name, sizeof name, nullptr,
                            nullptr) > 0) {
      return duplicate_string(name);
    }
  }
  // Without a suite name, the algorithm number and strength describe the cipher.
  SecPkgContext_ConnectionInfo c;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_CONNECTION_INFO, &c) != SEC_E_OK) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "cipher 0x%x, %lu bits", static_cast<unsigned>(c.aiCipher),
                static_cast<unsigned long>(c.dwCipherStrength));
  return duplicate_string(name);
}

}  // namespace

char* tls_session_fact(Sockbuf* sb, int what) noexcept {
  TlsLayerState* st = state_of(sb);
  if (st == nullptr) return nullptr;
  switch (what) {
    case LDAP_OPT_X_TLS_PROTOCOL_NAME:
      // Each fact is a new string, or null when there is no TLS layer, the query fails or the fact
      // is not one of these.
      return duplicate_string(protocol_name(negotiated_protocol(&st->ctx, nullptr)));
    case LDAP_OPT_X_TLS_CIPHER_NAME:
      return cipher_name(&st->ctx);
    case LDAP_OPT_X_TLS_PEER_SUBJECT: {
      PCCERT_CONTEXT peer = nullptr;
      if (QueryContextAttributesW(&st->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != SEC_E_OK ||
          peer == nullptr) {
        return nullptr;
      }
      char* text = subject_text(peer);
      // The subject text is made before the certificate context is released.
      CertFreeCertificateContext(peer);
      return text;
    }
    default:
      return nullptr;
  }
}

bool tls_session_peer_certificate(Sockbuf* sb, struct berval* der) noexcept {
  TlsLayerState* st = state_of(sb);
  PCCERT_CONTEXT peer = nullptr;
  if (st == nullptr ||
      QueryContextAttributesW(&st->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != SEC_E_OK ||
      peer == nullptr) {
    // No TLS layer or no peer certificate is not an error: true with der left unchanged. False is
    // returned only when memory runs out.
    return true;
  }
  const size_t n = peer->cbCertEncoded;
  auto* bytes = static_cast<unsigned char*>(ber::mem_malloc(n + 1));
  if (bytes == nullptr) {
    CertFreeCertificateContext(peer);
    return false;
  }
  std::memcpy(bytes, peer->pbCertEncoded, n);
  // An extra 0 byte follows the DER and is not counted in bv_len.
  bytes[n] = 0;
  CertFreeCertificateContext(peer);
  der->bv_len = static_cast<ber_len_t>(n);
  der->bv_val = reinterpret_cast<char*>(bytes);
  return true;
}

bool tls_session_for_sasl(const Sockbuf* sb, unsigned* ssf, char** own_subject,
                          bool* no_memory) noexcept {
  *ssf = 0;
  *own_subject = nullptr;
  *no_memory = false;
  TlsLayerState* st = state_of(sb);
  if (st == nullptr) return false;
  unsigned strength = 0;
  (void)negotiated_protocol(&st->ctx, &strength);
  *ssf = strength;
  if (st->own_cert != nullptr) {
    *own_subject = subject_text(st->own_cert);
    *no_memory = *own_subject == nullptr;
  }
  return true;
}

}  // namespace almanac
