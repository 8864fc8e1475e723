// ldap_init, which makes a handle from the defaults, free_handle, which
// ends it, and ldap_version.

#include "session/handle.h"

#include <cstring>

#include "controls/control.h"
#include "core/locks.h"
#include "core/memory.h"
#include "core/thread_functions.h"
#include "engine/classic_io.h"
#include "platform/error_number.h"
#include "session/engine_hooks.h"
#include "sasl/settings.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {

namespace {

// Gives a freshly copied handle its own copies of everything the defaults
// hold by pointer, so that freeing the handle never frees the defaults'
// values (or another handle's). The handle's pointers are cleared first so
// that a failure leaves nothing shared. Returns false on allocation
// failure; whatever was copied is then freed by release_owned_settings.
bool own_copied_settings(LDAP* ld, const LDAP* from) noexcept {
  ld->default_host = nullptr;
  ld->ufn_prefix = nullptr;
  ld->preferred_language = nullptr;
  ld->error_text = nullptr;
  ld->matched_dn = nullptr;
  ld->server_controls = nullptr;
  ld->client_controls = nullptr;
  ld->classic_io = nullptr;
  ld->tls = nullptr;
  ld->uri = nullptr;
  ld->default_base = nullptr;
  ld->trace = nullptr;
  // A filter configuration cannot be copied here; a handle starts without
  // one rather than sharing (and later freeing) the defaults'.
  ld->ufn_filter_config = nullptr;

  struct StringField {
    char** to;
    const char* from;
  } strings[] = {{&ld->default_host, from->default_host},
                 {&ld->ufn_prefix, from->ufn_prefix},
                 {&ld->preferred_language, from->preferred_language},
                 {&ld->error_text, from->error_text},
                 {&ld->matched_dn, from->matched_dn},
                 {&ld->uri, from->uri},
                 {&ld->default_base, from->default_base}};
  for (auto& f : strings) {
    if (f.from == nullptr) continue;
    *f.to = duplicate_string(f.from);
    if (*f.to == nullptr) return false;
  }
  if (from->server_controls != nullptr && copy_controls(ld, &ld->server_controls, from->server_controls) != 0) {
    return false;
  }
  if (from->client_controls != nullptr && copy_controls(ld, &ld->client_controls, from->client_controls) != 0) {
    return false;
  }
  return copy_tls_settings(ld, from) && copy_trace_settings(ld, from);
}

}  // namespace

namespace {

// Frees the values a handle or the defaults own by pointer.
void release_values(LDAP* ld) noexcept {
  char** strings[] = {&ld->default_host, &ld->ufn_prefix, &ld->preferred_language, &ld->error_text,
                      &ld->matched_dn,   &ld->uri,        &ld->default_base};
  for (char** s : strings) {
    mem_free(*s);
    *s = nullptr;
  }
  ldap_controls_free(ld->server_controls);
  ld->server_controls = nullptr;
  ldap_controls_free(ld->client_controls);
  ld->client_controls = nullptr;
  mem_free(ld->classic_io);
  ld->classic_io = nullptr;
  ldap_getfilter_free(static_cast<LDAPFiltDesc*>(ld->ufn_filter_config));
  ld->ufn_filter_config = nullptr;
  release_sasl_settings(ld);
  free_tls_settings(ld);
  free_trace_settings(ld);
}

}  // namespace

void release_owned_settings(LDAP* ld) noexcept {
  if (ld == nullptr || is_defaults(ld)) return;
  release_values(ld);
}

bool release_defaults() noexcept { return end_initialisation(release_values); }

void free_handle(LDAP* ld) noexcept {
  if (ld == nullptr || is_defaults(ld)) return;
  release_owned_settings(ld);
  if (ld->sockbuf != nullptr) ber_sockbuf_free(ld->sockbuf);
  ld->sockbuf = nullptr;
  destroy_locks(ld);
  mem_free(ld->locks);
  ld->locks = nullptr;
  mem_free(ld);
}

}  // namespace almanac

using almanac::mem_alloc;
using almanac::mem_calloc;

extern "C" LDAP* LDAP_CALL ldap_init(const char* host, int port) {
  almanac::ensure_initialised();
  almanac::install_session_hooks();
  if (static_cast<unsigned>(port) > LDAP_PORT_MAX) {
    almanac::platform::set_error_number(almanac::platform::kErrorInvalidArgument);
    return nullptr;
  }
  const LDAP* defaults = almanac::handle_defaults();
  LDAP* ld = static_cast<LDAP*>(mem_alloc(sizeof(LDAP)));
  if (ld == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(ld), defaults, sizeof(LDAP));
  // From here on every failure goes through free_handle, which copes with
  // any mix of null and owned fields; so no field may still point at the
  // defaults' values when it runs.
  ld->sockbuf = nullptr;
  ld->locks = nullptr;
  ld->sasl = nullptr;
  if (!almanac::own_copied_settings(ld, defaults)) {
    almanac::free_handle(ld);
    return nullptr;
  }
  if (ld->ext_io.new_handle != nullptr) {
    using NewHandleFn = int (*)(LDAP*, void*);
    if (reinterpret_cast<NewHandleFn>(ld->ext_io.new_handle)(ld, ld->ext_io.context) != 0) {
      almanac::free_handle(ld);
      return nullptr;
    }
  }
  ld->sockbuf = ber_sockbuf_alloc();
  if (ld->sockbuf == nullptr) {
    almanac::free_handle(ld);
    return nullptr;
  }
  if (host != nullptr) {
    // The host given here replaces the servers a URL list named.
    almanac::mem_free(ld->uri);
    ld->uri = nullptr;
    almanac::mem_free(ld->default_host);
    ld->default_host = almanac::duplicate_string(host);
    if (ld->default_host == nullptr) {
      almanac::free_handle(ld);
      return nullptr;
    }
  }
  ld->locks = static_cast<void**>(mem_calloc(almanac::LOCK_COUNT, sizeof(void*)));
  if (ld->locks == nullptr) {
    almanac::free_handle(ld);
    return nullptr;
  }
  if (ld->ext_io.read != nullptr || ld->ext_io.write != nullptr) {
    SockbufIoFunctions io{};
    io.size = SOCKBUF_IO_FUNCTIONS_SIZE;
    io.read = reinterpret_cast<BERExtReadFunction>(ld->ext_io.read);
    io.write = reinterpret_cast<BERExtWriteFunction>(ld->ext_io.write);
    io.argument = nullptr;
    io.gather_write = reinterpret_cast<BERGatherWriteFunction>(ld->ext_io.gather_write);
    if (ber_sockbuf_set_option(ld->sockbuf, SOCKBUF_OPTION_IO_FUNCTIONS, &io) != 0) {
      almanac::free_handle(ld);
      return nullptr;
    }
  }
  almanac::create_locks(ld);
  // A classic I/O table in the defaults is installed afresh, so that the
  // handle owns its copy and the adapters' context (which points back at
  // the handle) rather than sharing the defaults'.
  if (defaults->classic_io != nullptr && almanac::install_classic_io(ld, *defaults->classic_io) != LDAP_SUCCESS) {
    almanac::free_classic_io_context(ld);
    almanac::free_handle(ld);
    return nullptr;
  }
  ld->default_port = port == 0 ? LDAP_PORT : port;
  return ld;
}

extern "C" int LDAP_CALL ldap_version(LDAPVersion* ver) {
  if (ver != nullptr) {
    ver->sdk_version = 300;
    ver->protocol_version = 300;
    ver->SSL_version = 300;
    ver->security_level = 0;
    for (int& r : ver->reserved) r = 0;
  }
  return 300;
}
