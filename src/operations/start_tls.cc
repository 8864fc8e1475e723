// ldap_start_tls_s: the StartTLS extended operation on the default
// connection, and the handshake that follows a yes.
#include "ber/stream_layer.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "engine/connection.h"
#include "engine/io_status.h"
#include "engine/recovery.h"
#include "engine/request.h"
#include "operations/update.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

// Opens the default connection when there is none and checks that it can
// be upgraded. LDAP_SUCCESS or the recorded code.
int prepare_connection(LDAP* ld) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  if (ld->default_connection == nullptr && open_default_connection(ld) != 0)
    return current_error(ld);
  ServerConnection* c = ld->default_connection;
  if (c->status != CONNECTION_CONNECTED) return record_error(ld, LDAP_SERVER_DOWN);
  if (ber::find_layer(c->sockbuf, ber::kLayerTls) != nullptr) {
    return record_error(ld, LDAP_LOCAL_ERROR, nullptr, "TLS is already started on this connection");
  }
  if (has_requests_on(ld, c)) {
    // Their answers could arrive on either side of the switch.
    return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                        "other requests are outstanding on the connection");
  }
  return LDAP_SUCCESS;
}

// Runs the handshake on the default connection; a failure leaves it lost
// and closed.
int upgrade_connection(LDAP* ld) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  ServerConnection* c = ld->default_connection;
  if (c == nullptr || c->status != CONNECTION_CONNECTED) return record_error(ld, LDAP_SERVER_DOWN);
  if (tracing(ld)) trace_event(ld, "StartTLS accepted: the TLS handshake starts");
  if (start_tls_session(ld, c->sockbuf, c->descriptor, c->peer_host) == 0) return record_error(ld, LDAP_SUCCESS);
  // Never go on in the clear after the server agreed to encrypt.
  int code = current_error(ld);
  if (tracing(ld)) trace_event(ld, "StartTLS failed: the connection is closed");
  {
    HandleLock requests(ld, LOCK_REQUESTS);
    mark_connection_lost(ld, c->sockbuf);
  }
  close_connection_socket(ld, c);
  return code;
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls,
                                          LDAPControl** /*clientctrls*/) {
  using namespace almanac;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ld->ext_io.connect != nullptr) {
    // The application's own I/O functions make its secure connections.
    return record_error(ld, LDAP_NOT_SUPPORTED, nullptr,
                        "StartTLS needs the library's own connections");
  }
  if (!tls_built_in()) return record_error(ld, LDAP_CONNECT_ERROR, nullptr, kTlsNotBuiltIn);
  if (recover_default_connection(ld, RecoveryPurpose::kStartTls) != 0) return current_error(ld);
  int rc = prepare_connection(ld);
  if (rc != LDAP_SUCCESS) return rc;
  int msgid = next_message_id(ld);
  BerElement* ber = nullptr;
  rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  if (ber_printf(ber, "{it{ts}", msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED),
                 static_cast<ber_tag_t>(0x80), LDAP_EXOP_START_TLS) == -1) {
    return encoding_failed(ld, ber);
  }
  int sent = -1;
  rc = finish_and_send(ld, msgid, LDAP_REQ_EXTENDED, nullptr, ber, serverctrls, &sent);
  if (rc != LDAP_SUCCESS) return rc;
  rc = wait_for_update(ld, msgid);
  // A server that declines leaves the connection as it was, in the clear.
  if (rc != LDAP_SUCCESS) {
    if (tracing(ld))
      trace_event(ld, "StartTLS declined by the server (%d): the connection stays in the clear",
                  rc);
    return rc;
  }
  return upgrade_connection(ld);
}
