// ldap_get_option, ldap_set_option and ldap_set_rebind_proc: the handle's
// settings by option number, on a handle or (null handle) on the defaults.

#include <cstring>

#include "controls/control.h"
#include "core/api_info.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "core/thread_functions.h"
#include "engine/classic_io.h"
#include "engine/recovery.h"
#include "engine/read_batching.h"
#include "engine/request.h"
#include "sasl/settings.h"
#include "session/common_options.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {

namespace {

// The option lock of a real handle; the defaults are never locked.
class OptionLock {
 public:
  explicit OptionLock(LDAP* ld) noexcept : ld_(is_defaults(ld) ? nullptr : ld) {
    if (ld_ != nullptr) lock_acquire(ld_, LOCK_OPTIONS);
  }
  OptionLock(const OptionLock&) = delete;
  OptionLock& operator=(const OptionLock&) = delete;
  ~OptionLock() {
    if (ld_ != nullptr) lock_release(ld_, LOCK_OPTIONS);
  }

 private:
  LDAP* ld_;
};

struct FlagOption {
  int option;
  uint32_t bit;
};
constexpr FlagOption kFlagOptions[] = {
    {LDAP_OPT_REFERRALS, OPTION_REFERRALS}, {LDAP_OPT_RESTART, OPTION_RESTART},
    {LDAP_OPT_X_SECURE, OPTION_SECURE},     {LDAP_OPT_X_RECONNECT, OPTION_RECONNECT},
    {LDAP_OPT_X_SPARE_FLAG, OPTION_SPARE},  {LDAP_OPT_X_RECOVERY, OPTION_RECOVERY},
    {LDAP_OPT_X_RECOVERY_KEEP_PASSWORD, OPTION_KEEP_PASSWORD},
};

const FlagOption* find_flag(int option) noexcept {
  for (const FlagOption& f : kFlagOptions) {
    if (f.option == option) return &f;
  }
  return nullptr;
}

int32_t* int_field(LDAP* ld, int option) noexcept {
  switch (option) {
    case LDAP_OPT_DEREF:
      return &ld->deref;
    case LDAP_OPT_SIZELIMIT:
      return &ld->size_limit;
    case LDAP_OPT_TIMELIMIT:
      return &ld->time_limit;
    case LDAP_OPT_X_CACHE_STRATEGY:
      return &ld->cache_strategy;
    case LDAP_OPT_X_CACHE_ENABLE:
      return &ld->cache_enabled;
    case LDAP_OPT_X_REFERRAL_HOP_LIMIT:
      return &ld->hop_limit;
    case LDAP_OPT_PROTOCOL_VERSION:
      return &ld->protocol_version;
    case LDAP_OPT_X_CONNECT_TIMEOUT:
      return &ld->connect_timeout;
    case LDAP_OPT_X_KEEPALIVE_IDLE:
      return &ld->keepalive_idle;
    case LDAP_OPT_X_KEEPALIVE_PROBES:
      return &ld->keepalive_probes;
    case LDAP_OPT_X_KEEPALIVE_INTERVAL:
      return &ld->keepalive_interval;
    default:
      return nullptr;
  }
}

char** string_field(LDAP* ld, int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_PREFERRED_LANGUAGE:
      return &ld->preferred_language;
    case LDAP_OPT_HOST_NAME:
      return &ld->default_host;
    default:
      return nullptr;
  }
}

LDAPControl*** control_field(LDAP* ld, int option) noexcept {
  if (option == LDAP_OPT_SERVER_CONTROLS) return &ld->server_controls;
  if (option == LDAP_OPT_CLIENT_CONTROLS) return &ld->client_controls;
  return nullptr;
}

// Hands out a copy of a string option (null stays null). Returns false
// when the copy cannot be made.
bool copy_out(const char* value, void* out) noexcept {
  char* copy = duplicate_string(value);
  *static_cast<char**>(out) = copy;
  return value == nullptr || copy != nullptr;
}

// Replaces one of the three error-state values, keeping the other two.
// The kept strings are copied, since setting the state frees what it held.
int set_error_part(LDAP* ld, int option, const void* value) noexcept {
  char* matched = nullptr;
  char* text = nullptr;
  char* m = nullptr;
  char* t = nullptr;
  int code;
  bool copied;
  {
    // The kept strings are copied under LOCK_ERROR, so that a concurrent
    // set cannot free them half-way through the copy.
    HandleLock guard(ld, LOCK_ERROR);
    code = ldap_get_lderrno(ld, &matched, &text);
    const char* new_matched = matched;
    const char* new_text = text;
    switch (option) {
      case LDAP_OPT_ERROR_NUMBER:
        code = *static_cast<const int*>(value);
        break;
      case LDAP_OPT_ERROR_STRING:
        new_text = static_cast<const char*>(value);
        break;
      default:  // LDAP_OPT_MATCHED_DN
        new_matched = static_cast<const char*>(value);
        break;
    }
    m = duplicate_string(new_matched);
    t = duplicate_string(new_text);
    copied = (new_matched == nullptr || m != nullptr) && (new_text == nullptr || t != nullptr);
  }
  if (!copied) {
    mem_free(m);
    mem_free(t);
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  ldap_set_lderrno(ld, code, m, t);
  return 0;
}

int get_error_part(LDAP* ld, int option, void* out) noexcept {
  char* matched = nullptr;
  char* text = nullptr;
  bool copied = true;
  {
    HandleLock guard(ld, LOCK_ERROR);
    int code = ldap_get_lderrno(ld, &matched, &text);
    if (option == LDAP_OPT_ERROR_NUMBER) {
      *static_cast<int*>(out) = code;
    } else {
      copied = copy_out(option == LDAP_OPT_ERROR_STRING ? text : matched, out);
    }
  }
  if (!copied) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  return 0;
}

constexpr int kExtIoShortSize = static_cast<int>(offsetof(ExtIoTable, gather_write));
constexpr int kExtIoFullSize = static_cast<int>(sizeof(ExtIoTable));
static_assert(kExtIoFullSize == LDAP_X_EXTIO_FNS_SIZE && kExtIoShortSize == LDAP_X_EXTIO_FNS_SIZE_REV0);
static_assert(sizeof(ClassicIoTable) == sizeof(struct ldap_io_fns));
static_assert(sizeof(DnsTable) == sizeof(struct ldap_dns_fns));

// Hands the extended read, write and gather-write functions and the
// context argument to the handle's own Sockbuf. The defaults have none.
bool install_ext_io(LDAP* ld) noexcept {
  if (ld->sockbuf == nullptr) return true;
  SockbufIoFunctions io{};
  io.size = SOCKBUF_IO_FUNCTIONS_SIZE;
  io.read = reinterpret_cast<BERExtReadFunction>(ld->ext_io.read);
  io.write = reinterpret_cast<BERExtWriteFunction>(ld->ext_io.write);
  io.argument = ld->ext_io.context;
  io.gather_write = reinterpret_cast<BERGatherWriteFunction>(ld->ext_io.gather_write);
  return ber_sockbuf_set_option(ld->sockbuf, SOCKBUF_OPTION_IO_FUNCTIONS, &io) == 0;
}

int get_ext_io(LDAP* ld, void* out) noexcept {
  auto* caller = static_cast<ExtIoTable*>(out);
  if (caller->size == kExtIoShortSize) {
    // The older record ends before gather_write, and its size word stays
    // as the caller wrote it.
    std::memcpy(reinterpret_cast<char*>(caller) + offsetof(ExtIoTable, connect),
                reinterpret_cast<const char*>(&ld->ext_io) + offsetof(ExtIoTable, connect),
                kExtIoShortSize - offsetof(ExtIoTable, connect));
    return 0;
  }
  if (caller->size == kExtIoFullSize) {
    *caller = ld->ext_io;
    return 0;
  }
  record_error(ld, LDAP_PARAM_ERROR);
  return -1;
}

int set_ext_io(LDAP* ld, const void* value) noexcept {
  const auto* caller = static_cast<const ExtIoTable*>(value);
  if (caller->size == kExtIoShortSize) {
    std::memcpy(&ld->ext_io, caller, kExtIoShortSize);
    ld->ext_io.gather_write = nullptr;
    ld->ext_io.size = kExtIoFullSize;
  } else {
    ld->ext_io = *caller;
  }
  if (!install_ext_io(ld)) {
    record_error(ld, LDAP_LOCAL_ERROR);
    return -1;
  }
  return 0;
}

// A classic I/O table. A handle gets it installed at once (adapters and
// their context of its own); the defaults only keep a copy, which ldap_init
// installs on each new handle, since a context made here would belong to
// the defaults and be shared by every handle copied from them.
int set_classic_io(LDAP* ld, const ClassicIoTable& table) noexcept {
  if (!is_defaults(ld)) return install_classic_io(ld, table) == LDAP_SUCCESS ? 0 : -1;
  if (ld->classic_io == nullptr) {
    ld->classic_io = static_cast<ClassicIoTable*>(mem_alloc(sizeof(ClassicIoTable)));
    if (ld->classic_io == nullptr) {
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  *ld->classic_io = table;
  return 0;
}

// Options that read or write through the value pointer need one; a null
// value is refused instead of being dereferenced.
bool needs_value_to_set(int option) noexcept {
  switch (option) {
    case LDAP_OPT_DEREF:
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_X_THREAD_FUNCTIONS:
    case LDAP_OPT_X_IO_FUNCTIONS:
    case LDAP_OPT_X_CACHE_FUNCTIONS:
    case LDAP_OPT_X_CACHE_STRATEGY:
    case LDAP_OPT_X_CACHE_ENABLE:
    case LDAP_OPT_X_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_PROTOCOL_VERSION:
    case LDAP_OPT_X_KEEPALIVE_IDLE:
    case LDAP_OPT_X_KEEPALIVE_PROBES:
    case LDAP_OPT_X_KEEPALIVE_INTERVAL:
    case LDAP_OPT_ERROR_NUMBER:
    case LDAP_OPT_X_DNS_FUNCTIONS:
    case LDAP_OPT_X_MEMALLOC_FUNCTIONS:
    case LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS:
    case LDAP_OPT_X_EXTIO_FUNCTIONS:
    case LDAP_OPT_X_CONNECT_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// Reads an option kept in a plain field of the handle (a flag, a number, a
// string or a control list) into *rc. False when the option is not one.
bool get_field_option(LDAP* ld, int option, void* out, int* rc) noexcept {
  *rc = 0;
  if (const FlagOption* f = find_flag(option)) {
    *static_cast<int*>(out) = (ld->option_flags & f->bit) != 0 ? 1 : 0;
    return true;
  }
  if (int32_t* field = int_field(ld, option)) {
    *static_cast<int*>(out) = *field;
    return true;
  }
  if (char** field = string_field(ld, option)) {
    if (!copy_out(*field, out)) {
      record_error(ld, LDAP_NO_MEMORY);
      *rc = -1;
    }
    return true;
  }
  if (LDAPControl*** field = control_field(ld, option)) {
    auto** dest = static_cast<LDAPControl***>(out);
    *dest = nullptr;
    *rc = copy_controls(ld, dest, *field);
    return true;
  }
  return false;
}

// Reads the other options: tables of functions, the error state, the
// handle's Sockbuf and what it holds.
int get_other_option(LDAP* ld, int option, void* out) noexcept {
  switch (option) {
    case LDAP_OPT_X_DESCRIPTOR: {
      // Programs pass an int, so the descriptor is narrowed to one.
      LBER_SOCKET descriptor = -1;
      if (ld->sockbuf == nullptr ||
          ber_sockbuf_get_option(ld->sockbuf, SOCKBUF_OPTION_DESCRIPTOR, &descriptor) != 0) {
        record_error(ld, LDAP_LOCAL_ERROR);
        return -1;
      }
      *static_cast<int*>(out) = static_cast<int>(descriptor);
      return 0;
    }
    case LDAP_OPT_X_THREAD_FUNCTIONS:
      *static_cast<ThreadFunctions*>(out) = ld->thread_fns;
      return 0;
    case LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS:
      *static_cast<ExtraThreadFunctions*>(out) = ld->extra_thread_fns;
      return 0;
    case LDAP_OPT_X_REBIND_FUNCTION:
      *static_cast<LDAP_REBINDPROC_CALLBACK**>(out) = ld->rebind_fn;
      return 0;
    case LDAP_OPT_X_REBIND_ARGUMENT:
      *static_cast<void**>(out) = ld->rebind_arg;
      return 0;
    case LDAP_OPT_X_IO_FUNCTIONS:
      if (ld->classic_io != nullptr) {
        *static_cast<ClassicIoTable*>(out) = *ld->classic_io;
      } else {
        *static_cast<ClassicIoTable*>(out) = ClassicIoTable{};
      }
      return 0;
    case LDAP_OPT_X_CACHE_FUNCTIONS:
      *static_cast<LegacyCacheTable*>(out) = ld->cache_fns;
      return 0;
    case LDAP_OPT_X_DNS_FUNCTIONS:
      *static_cast<DnsTable*>(out) = ld->dns_fns;
      return 0;
    case LDAP_OPT_API_FEATURE_INFO: {
      int rc = fill_feature_info(static_cast<LDAPAPIFeatureInfo*>(out));
      if (rc != LDAP_SUCCESS) {
        record_error(ld, rc);
        return -1;
      }
      return 0;
    }
    case LDAP_OPT_ERROR_NUMBER:
    case LDAP_OPT_ERROR_STRING:
    case LDAP_OPT_MATCHED_DN:
      return get_error_part(ld, option, out);
    case LDAP_OPT_X_EXTIO_FUNCTIONS:
      return get_ext_io(ld, out);
    case LDAP_OPT_X_SOCKET_ARGUMENT:
      if (ld->sockbuf == nullptr || ber_sockbuf_get_option(ld->sockbuf, SOCKBUF_OPTION_IO_ARGUMENT, out) != 0) {
        record_error(ld, LDAP_LOCAL_ERROR);
        return -1;
      }
      return 0;
    case LDAP_OPT_X_SOCKBUF:
      *static_cast<Sockbuf**>(out) = ld->sockbuf;
      return 0;
    case LDAP_OPT_X_RECOVERY_COUNT:
      *static_cast<int*>(out) = recovery_count(ld);
      return 0;
    default:
      record_error(ld, LDAP_PARAM_ERROR);
      return -1;
  }
}

int get_option(LDAP* ld, int option, void* out) noexcept {
  if (is_sasl_option(option)) return get_sasl_option(ld, option, out);
  if (is_common_option(option)) return get_common_option(ld, option, out);
  int rc = 0;
  if (get_field_option(ld, option, out, &rc)) return rc;
  return get_other_option(ld, option, out);
}

// Sets a number option; a negative keepalive setting is refused.
int set_int_field(LDAP* ld, int option, int32_t* field, const void* value) noexcept {
  const int v = *static_cast<const int*>(value);
  if (v < 0 && (option == LDAP_OPT_X_KEEPALIVE_IDLE || option == LDAP_OPT_X_KEEPALIVE_PROBES ||
                option == LDAP_OPT_X_KEEPALIVE_INTERVAL)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  *field = v;
  if (option == LDAP_OPT_PROTOCOL_VERSION && ld->default_connection != nullptr) {
    ld->default_connection->protocol_version = *field;
    note_default_connection_version(ld, *field);
  }
  return 0;
}

// Sets a string option to a copy of value (null clears it).
int set_string_field(LDAP* ld, int option, char** field, const void* value) noexcept {
  char* copy = duplicate_string(static_cast<const char*>(value));
  if (value != nullptr && copy == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  mem_free(*field);
  *field = copy;
  if (option == LDAP_OPT_HOST_NAME) {
    // The servers are no longer those of a URL list.
    mem_free(ld->uri);
    ld->uri = nullptr;
  }
  return 0;
}

// Sets an option kept in a plain field of the handle, with the result in
// *rc. False when the option is not one.
bool set_field_option(LDAP* ld, int option, const void* value, int* rc) noexcept {
  if (const FlagOption* f = find_flag(option)) {
    if (value != nullptr) {
      ld->option_flags |= f->bit;
    } else {
      ld->option_flags &= ~f->bit;
      // A password kept for recovery goes as soon as it may no longer be kept.
      if (f->bit == OPTION_KEEP_PASSWORD) forget_kept_password(ld);
    }
    *rc = 0;
    return true;
  }
  if (int32_t* field = int_field(ld, option)) {
    *rc = set_int_field(ld, option, field, value);
    return true;
  }
  if (char** field = string_field(ld, option)) {
    *rc = set_string_field(ld, option, field, value);
    return true;
  }
  if (LDAPControl*** field = control_field(ld, option)) {
    *rc = copy_controls(ld, field, static_cast<LDAPControl**>(const_cast<void*>(value)));
    return true;
  }
  return false;
}

// Sets the other options: tables of functions, the error state, the
// Sockbuf's I/O argument.
int set_other_option(LDAP* ld, int option, const void* value) noexcept {
  switch (option) {
    case LDAP_OPT_X_REBIND_FUNCTION:
      ld->rebind_fn = reinterpret_cast<LDAP_REBINDPROC_CALLBACK*>(const_cast<void*>(value));
      return 0;
    case LDAP_OPT_X_REBIND_ARGUMENT:
      ld->rebind_arg = const_cast<void*>(value);
      return 0;
    case LDAP_OPT_X_IO_FUNCTIONS:
      return set_classic_io(ld, *static_cast<const ClassicIoTable*>(value));
    case LDAP_OPT_X_CACHE_FUNCTIONS:
      ld->cache_fns = *static_cast<const LegacyCacheTable*>(value);
      return 0;
    case LDAP_OPT_X_DNS_FUNCTIONS:
      ld->dns_fns = *static_cast<const DnsTable*>(value);
      return 0;
    case LDAP_OPT_ERROR_NUMBER:
    case LDAP_OPT_ERROR_STRING:
    case LDAP_OPT_MATCHED_DN:
      return set_error_part(ld, option, value);
    case LDAP_OPT_X_EXTIO_FUNCTIONS:
      return set_ext_io(ld, value);
    case LDAP_OPT_X_SOCKET_ARGUMENT:
      if (ld->sockbuf == nullptr ||
          ber_sockbuf_set_option(ld->sockbuf, SOCKBUF_OPTION_IO_ARGUMENT, const_cast<void*>(value)) != 0) {
        record_error(ld, LDAP_LOCAL_ERROR);
        return -1;
      }
      return 0;
    default:
      record_error(ld, LDAP_PARAM_ERROR);
      return -1;
  }
}

int set_option(LDAP* ld, int option, const void* value) noexcept {
  if (is_sasl_option(option)) return set_sasl_option(ld, option, value);
  if (is_common_option(option)) return set_common_option(ld, option, value);
  if (value == nullptr && needs_value_to_set(option)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  int rc = 0;
  if (set_field_option(ld, option, value, &rc)) return rc;
  return set_other_option(ld, option, value);
}

int set_memory_hooks(const void* value) noexcept {
  const auto* fns = static_cast<const struct ldap_memalloc_fns*>(value);
  set_memory_functions(MemoryFunctions{fns->ldapmem_malloc, fns->ldapmem_calloc, fns->ldapmem_realloc,
                                       fns->ldapmem_free});
  lber_memalloc_fns ber_fns{fns->ldapmem_malloc, fns->ldapmem_calloc, fns->ldapmem_realloc, fns->ldapmem_free};
  return ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &ber_fns) == 0 ? 0 : -1;
}

}  // namespace

}  // namespace almanac

using almanac::handle_defaults;

namespace almanac {
namespace {

// Reads the options that belong to the process rather than to a handle
// into *rc. False for any other option.
bool get_process_option(LDAP* ld, int option, void* out, int* rc) noexcept {
  *rc = 0;
  switch (option) {
    case LDAP_OPT_X_MEMALLOC_FUNCTIONS: {
      MemoryFunctions fns = get_memory_functions();
      *static_cast<struct ldap_memalloc_fns*>(out) =
          ldap_memalloc_fns{fns.malloc_fn, fns.calloc_fn, fns.realloc_fn, fns.free_fn};
      return true;
    }
    case LDAP_OPT_API_INFO: {
      int filled = fill_api_info(static_cast<LDAPAPIInfo*>(out));
      if (filled != LDAP_SUCCESS) {
        if (ld != nullptr) record_error(ld, filled);
        *rc = -1;
      }
      return true;
    }
    case LDAP_OPT_X_IGNORED:
      return true;
    default:
      return false;
  }
}

// The TLS session state of the default connection. The session belongs to
// that connection, whose lock comes before the option lock.
int get_session_tls_option(LDAP* ld, int option, void* out) noexcept {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  ServerConnection* c = ld->default_connection;
  Sockbuf* sb = c != nullptr && c->status == CONNECTION_CONNECTED ? c->sockbuf : nullptr;
  return get_tls_session_option(ld, sb, option, out);
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_get_option(LDAP* ld, int option, void* optdata) {
  almanac::ensure_initialised();
  if (optdata == nullptr) return LDAP_PARAM_ERROR;
  int rc = 0;
  if (almanac::get_process_option(ld, option, optdata, &rc)) return rc;
  // An application that reads the descriptor may wait on the socket
  // itself: its connections must report every byte that arrives.
  if (option == LDAP_OPT_X_DESCRIPTOR && ld != nullptr) almanac::stop_batching_for_application_polls(ld);
  LDAP* target = ld != nullptr ? ld : handle_defaults();
  if (almanac::is_tls_session_option(option)) {
    if (ld == nullptr) return almanac::record_error(target, LDAP_PARAM_ERROR), -1;
    return almanac::get_session_tls_option(ld, option, optdata);
  }
  almanac::OptionLock guard(target);
  if (almanac::is_tls_option(option)) return almanac::get_tls_option(target, option, optdata);
  if (almanac::is_trace_option(option)) return almanac::get_trace_option(target, option, optdata);
  return almanac::get_option(target, option, optdata);
}

extern "C" int LDAP_CALL ldap_set_option(LDAP* ld, int option, const void* optdata) {
  if (ld == nullptr) almanac::ensure_initialised();
  LDAP* target = ld != nullptr ? ld : handle_defaults();
  switch (option) {
    case LDAP_OPT_X_MEMALLOC_FUNCTIONS:
      if (optdata == nullptr) {
        almanac::record_error(target, LDAP_PARAM_ERROR);
        return -1;
      }
      return almanac::set_memory_hooks(optdata);
    case LDAP_OPT_X_IGNORED:
      return 0;
    case LDAP_OPT_X_THREAD_FUNCTIONS:
    case LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS:
      // These replace the lock machinery itself, so they cannot be done
      // under a lock; applications install them before sharing a handle.
      if (optdata == nullptr) {
        almanac::record_error(target, LDAP_PARAM_ERROR);
        return -1;
      }
      if (option == LDAP_OPT_X_THREAD_FUNCTIONS) {
        return almanac::install_thread_functions(target, *static_cast<const ThreadFunctions*>(optdata));
      }
      return almanac::install_extra_thread_functions(target, *static_cast<const ExtraThreadFunctions*>(optdata));
    default:
      break;
  }
  almanac::OptionLock guard(target);
  if (almanac::is_tls_option(option)) return almanac::set_tls_option(target, option, optdata);
  if (almanac::is_trace_option(option)) return almanac::set_trace_option(target, option, optdata);
  return almanac::set_option(target, option, optdata);
}

extern "C" void LDAP_CALL ldap_set_rebind_proc(LDAP* ld, LDAP_REBINDPROC_CALLBACK* rebindproc, void* arg) {
  if (ld == nullptr) almanac::ensure_initialised();
  LDAP* target = ld != nullptr ? ld : handle_defaults();
  almanac::OptionLock guard(target);
  target->rebind_fn = rebindproc;
  target->rebind_arg = arg;
}
