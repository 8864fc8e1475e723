// The SNI-recording TLS server (see tls_name_server.h), on OpenSSL.
#include "support/tls_name_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <utility>

#include "support/ber_bytes.h"
#include "support/tls_server_context.h"

namespace almanac_test {
namespace {

using NameContexts = std::map<std::string, void*>;

// Called during the client's hello: records the name it carries and
// switches to that name's certificate when there is one.
int on_server_name(SSL* ssl, int*, void* arg) {
  // SSL_set_app_data in serve points the connection at that call's own Hello on the stack, so the
  // name is written straight into the record that serve saves after the handshake.
  auto* hello = static_cast<TlsNameServer::Hello*>(SSL_get_app_data(ssl));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // When the hello has no server name, has_name stays false and the handshake goes on with the
  // default context's certificate.
  if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  hello->has_name = true;
  hello->name = name;
  const auto& contexts = *static_cast<const NameContexts*>(arg);
  auto it = contexts.find(name);
  // Only names in certs_by_name switch contexts. Any other name is still recorded but is served
  // the default certificate.
  if (it != contexts.end()) SSL_set_SSL_CTX(ssl, static_cast<SSL_CTX*>(it->second));
  return SSL_TLSEXT_ERR_OK;
}

// Reads until one whole LDAP message is in *pending, then takes it out.
bool read_message(SSL* ssl, Bytes* pending, ldap::MessageView* m) {
  for (;;) {
    // frame_size's result is read three ways here: negative means the bytes cannot start a valid
    // message, zero means more bytes are needed, and positive is the length of the first whole
    // message.
    long n = ber::frame_size(pending->data(), pending->size());
    if (n < 0) return false;
    if (n > 0) {
      Bytes whole(pending->begin(), pending->begin() + n);
      // Bytes past the first message stay in pending, so messages a client sends back to back are
      // handled one per call.
      pending->erase(pending->begin(), pending->begin() + n);
      *m = ldap::parse_message(whole);
      return m->ok;
    }
    std::uint8_t buffer[4096];
    int got = SSL_read(ssl, buffer, sizeof buffer);
    // Zero or less means the peer closed the connection or TLS failed, and either one ends the
    // connection loop in serve.
    if (got <= 0) return false;
    pending->insert(pending->end(), buffer, buffer + got);
  }
}

bool write_all(SSL* ssl, const Bytes& bytes) {
  // A short or failed write both count as failure, because the result must equal the full size.
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

}  // namespace

TlsNameServer::TlsNameServer(Options options) : options_(std::move(options)) {}

TlsNameServer::~TlsNameServer() {
  // Connection threads are stopped before the contexts they use are freed.
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(default_ctx_));
  for (auto& [name, ctx] : name_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
}

bool TlsNameServer::start() {
  // name_ctx_ is filled before any connection is accepted, because the callback reads it through
  // the pointer set below.
  for (const auto& [name, stem] : options_.certs_by_name) {
    SSL_CTX* ctx = tls_server_context(stem, &error_);
    if (ctx == nullptr) return false;
    name_ctx_[name] = ctx;
  }
  SSL_CTX* ctx = tls_server_context(options_.default_cert, &error_);
  if (ctx == nullptr) return false;
  if (!options_.ticket_key.empty()) {
    // Each full TLS 1.3 handshake is followed by two session tickets.
    SSL_CTX_set_num_tickets(ctx, 2);
    // A copy is made because the control takes a non-const pointer. The control fails unless the
    // key has the length OpenSSL expects.
    std::string key = options_.ticket_key;
    if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_TICKET_KEYS, static_cast<long>(key.size()), key.data()) != 1) {
      error_ = "the ticket key is not 80 bytes";
      SSL_CTX_free(ctx);
      return false;
    }
  }
  // The callback is set only on the default context, which is the one every new SSL starts with,
  // so it runs for every hello.
  SSL_CTX_set_tlsext_servername_callback(ctx, on_server_name);
  SSL_CTX_set_tlsext_servername_arg(ctx, &name_ctx_);
  default_ctx_ = ctx;
  return threads_.start([this](std::intptr_t fd) { serve(fd); }, &port_, &error_);
}

void TlsNameServer::stop() { threads_.stop(); }

std::vector<TlsNameServer::Hello> TlsNameServer::hellos() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hellos_;
}

bool TlsNameServer::wait_for_hellos(std::size_t n, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return hellos_.size() >= n; });
}

void TlsNameServer::record(const Hello& hello) {
  std::lock_guard<std::mutex> lock(mu_);
  hellos_.push_back(hello);
  changed_.notify_all();
}

void TlsNameServer::serve(std::intptr_t fd) {
  Hello hello;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(default_ctx_));
  if (ssl != nullptr && SSL_set_fd(ssl, static_cast<int>(fd)) == 1) {
    SSL_set_app_data(ssl, &hello);
    hello.handshake_ok = SSL_accept(ssl) == 1;
    // Resumption is only checked after a handshake that succeeded, so a failed handshake never
    // reports resumed as true.
    hello.resumed = hello.handshake_ok && SSL_session_reused(ssl) == 1;
    // The hello is recorded before any LDAP traffic, so wait_for_hellos counts a handshake even
    // when the client sends nothing afterwards.
    record(hello);
    Bytes pending;
    ldap::MessageView m;
    while (hello.handshake_ok && read_message(ssl, &pending, &m)) {
      if (m.op_tag == ldap::kBindRequest) {
        // Every bind gets result code 0, whatever credentials it carries.
        if (!write_all(ssl, ldap::bind_response(m.msgid, 0))) break;
      } else if (m.op_tag == ldap::kSearchRequest) {
        ldap::SearchView search;
        // Only a base-scope search of the empty DN, the root DSE, gets an entry (objectClass top).
        // Every search then ends with a success result.
        if (ldap::parse_search(m, &search) && search.base.empty() && search.scope == 0 &&
            !write_all(ssl, ldap::search_entry(m.msgid, "", {{"objectClass", {"top"}}}))) {
          break;
        }
        if (!write_all(ssl, ldap::search_done(m.msgid, 0))) break;
      } else if (m.op_tag == ldap::kUnbindRequest) {
        break;
      }
    }
  } else {
    // A connection that could not be set up is still recorded, with handshake_ok false, so anyone
    // waiting for n hellos is not left waiting.
    record(hello);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue, so errors from this connection do not carry over to
  // later calls on the same thread.
  ERR_clear_error();
}

}  // namespace almanac_test
