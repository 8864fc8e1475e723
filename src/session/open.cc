// ldap_open: a handle with its default connection already open.
#include "core/locks.h"
#include "engine/request.h"
#include "session/teardown.h"
#include "ldap.h"

extern "C" LDAP* LDAP_CALL ldap_open(const char* host, int port) {
  using namespace almanac;
  LDAP* ld = ldap_init(host, port);
  if (ld == nullptr) return nullptr;
  int rc;
  {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    rc = open_default_connection(ld);
    // No request follows at once: the end of a TLS handshake goes out now,
    // so that the server is not left waiting for it.
    if (rc == 0 && ld->default_connection != nullptr)
      rc = send_held_writes(ld, ld->default_connection);
  }
  if (rc != 0) {
    // The reason goes with the handle; the caller only learns it failed.
    (void)teardown_handle(ld, nullptr, nullptr, false);
    return nullptr;
  }
  return ld;
}
