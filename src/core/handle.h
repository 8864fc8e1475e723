// The LDAP handle record and the process-wide defaults it is copied from.
//
// A handle is a plain record allocated through the allocation hooks and
// owned by the application from ldap_init to the unbind family. The
// subsystems share it: each field says which lock guards it (see locks.h).
// Records owned by other subsystems are only forward-declared here and held
// by pointer. The embedded function tables have the same layout as the
// public records in ldap.h, so the option code copies between them byte for
// byte; their entries are kept as untyped function pointers and each user
// casts an entry to the signature it calls.
#ifndef ALMANAC_CORE_HANDLE_H
#define ALMANAC_CORE_HANDLE_H

#include <cstdint>

#include "lber.h"
#include "ldap.h"

struct ldapmsg;  // LDAPMessage, owned by the engine.

namespace almanac {

struct OutstandingRequest;  // engine: one request awaiting its result.
struct ServerConnection;    // engine: one connection to a server.
struct IoStatus;            // engine: the polling record.
struct IdMap;               // engine: a map from message IDs to records.
struct SaslSettings;        // sasl: SASL settings and what a bind negotiated.
struct TlsSettings;         // tls: the LDAP_OPT_X_TLS_* settings.
struct TraceSettings;       // trace: where the protocol trace goes and what it hides.
struct RecoveryState;       // engine: the last bind and lost hosts, for recovery.
}  // namespace almanac

struct LDAPMemoryCache;  // cache: a search-result cache shared by handles.

namespace almanac {

// An entry of a function table whose exact signature belongs to the
// subsystem that calls it.
using AnyFunction = void (*)();

// The extended I/O table: a size word and nine entries (80 bytes; an
// older 72-byte form lacks gather_write).
struct ExtIoTable {
  int32_t size;
  AnyFunction connect;
  AnyFunction close;
  AnyFunction read;
  AnyFunction write;
  AnyFunction poll;
  AnyFunction new_handle;
  AnyFunction dispose_handle;
  void* context;
  AnyFunction gather_write;
};

// The classic I/O table: eight entries. A handle holds its own copy.
struct ClassicIoTable {
  AnyFunction read;
  AnyFunction write;
  AnyFunction select;
  AnyFunction socket;
  AnyFunction ioctl;
  AnyFunction connect;
  AnyFunction close;
  AnyFunction secure_enable;
};

// The DNS table: five pointer-sized slots; the buffer size is a 32-bit
// value kept in the second slot.
struct DnsTable {
  void* extra_argument;
  intptr_t buffer_size;
  AnyFunction lookup;
  AnyFunction spare1;
  AnyFunction spare2;
};

// The legacy cache hooks: eleven slots (slot 0 is only stored and
// reported back).
struct LegacyCacheTable {
  void* stored;
  AnyFunction bind;
  AnyFunction unbind;
  AnyFunction search;
  AnyFunction compare;
  AnyFunction add;
  AnyFunction remove;
  AnyFunction modify;
  AnyFunction rename;
  AnyFunction result;
  AnyFunction flush;
};

static_assert(sizeof(ExtIoTable) == 80, "extended I/O table layout");
static_assert(sizeof(ClassicIoTable) == 8 * sizeof(void*), "classic I/O table layout");
static_assert(sizeof(DnsTable) == 5 * sizeof(void*), "DNS table layout");
static_assert(sizeof(LegacyCacheTable) == 11 * sizeof(void*), "legacy cache table layout");

// Number of locks of a handle (see locks.h for what each guards).
inline constexpr int LOCK_COUNT = 14;

// Bits of option_flags. No other bit is used.
inline constexpr uint32_t OPTION_REFERRALS = 0x80000000u;  // chase referrals
inline constexpr uint32_t OPTION_SECURE = 0x40000000u;     // secure default connection
inline constexpr uint32_t OPTION_RESTART = 0x10000000u;    // restart interrupted polls
inline constexpr uint32_t OPTION_RECONNECT = 0x08000000u;  // reconnect only on bind
inline constexpr uint32_t OPTION_SPARE = 0x02000000u;      // stored and reported only
inline constexpr uint32_t OPTION_RECOVERY = 0x04000000u;   // reconnect a lost default connection
inline constexpr uint32_t OPTION_KEEP_PASSWORD = 0x01000000u;  // keep a simple bind's password for that

// Defaults installed at process initialisation.
inline constexpr int32_t DEFAULT_PROTOCOL_VERSION = 3;
inline constexpr int8_t DEFAULT_BER_OPTIONS = 4;
inline constexpr int32_t DEFAULT_HOP_LIMIT = 5;
inline constexpr int32_t DEFAULT_CONNECT_TIMEOUT = -1;

}  // namespace almanac

// The handle (the opaque LDAP of ldap.h). Fields in declaration order.
struct ldap {
  Sockbuf* sockbuf;          // own Sockbuf; the default connection uses it
  int32_t protocol_version;  // LOCK_OPTIONS
  int8_t ber_options;        // LOCK_OPTIONS; given to ber_alloc_t
  int32_t deref;             // LOCK_OPTIONS
  int32_t time_limit;        // LOCK_OPTIONS, seconds
  int32_t size_limit;        // LOCK_OPTIONS
  void* ufn_filter_config;   // filter configuration for user-friendly names
  char* ufn_prefix;

  // The handle's own error state, used only when the thread table has no
  // set-lderrno entry. LOCK_ERROR.
  int32_t error_code;
  char* error_text;
  char* matched_dn;

  int32_t last_msgid;                      // LOCK_MSGID
  almanac::OutstandingRequest* requests;   // LOCK_REQUESTS, oldest first
  almanac::OutstandingRequest* requests_tail;  // LOCK_REQUESTS, the newest
  almanac::IdMap* request_index;               // LOCK_REQUESTS, requests by ID, or null
  int32_t unindexed_requests;  // LOCK_REQUESTS: linked requests the index lacks
  int32_t lost_children;  // referral children lost and not yet folded: set under
                          // LOCK_REQUESTS, read atomically without it
  int32_t descriptor_handed_out;  // 1 once the application has read the descriptor
                                  // (it may poll the socket itself); set and read
                                  // atomically
  struct ldapmsg* responses;               // LOCK_RESPONSES
  almanac::IdMap* response_index;          // LOCK_RESPONSES, links to chains by ID, or null
  int32_t unindexed_chains;                // LOCK_RESPONSES: queued chains the index lacks
  int32_t* abandoned_ids;                  // LOCK_ABANDONED, ascending, ends with -1
  int32_t abandoned_count;                 // LOCK_ABANDONED, IDs before the -1
  int32_t abandoned_capacity;              // LOCK_ABANDONED, slots allocated
  uint32_t abandon_listings;               // LOCK_ABANDONED, IDs ever listed
  uint32_t purged_listings;                // LOCK_RESPONSES, abandon_listings at the last purge
  int32_t hop_limit;                       // LOCK_OPTIONS
  uint32_t option_flags;                   // LOCK_OPTIONS, OPTION_* bits
  char* default_host;                      // LOCK_OPTIONS, owned copy
  int32_t default_port;                    // LOCK_OPTIONS
  almanac::ServerConnection* default_connection;  // LOCK_CONNECTIONS
  // The default connection's protocol version (0 without one): written
  // with default_connection, read without a lock while requests are
  // encoded and results decoded.
  int32_t default_connection_version;
  almanac::ServerConnection* connections;         // LOCK_CONNECTIONS, newest first
  almanac::IoStatus* io_status;                   // LOCK_IO_STATUS
  LDAP_REBINDPROC_CALLBACK* rebind_fn;            // LOCK_OPTIONS
  void* rebind_arg;                               // LOCK_OPTIONS
  almanac::ExtIoTable ext_io;
  almanac::ClassicIoTable* classic_io;  // owned copy, or null
  almanac::DnsTable dns_fns;
  ThreadFunctions thread_fns;
  void** locks;  // LOCK_COUNT lock objects; null in the defaults
  int32_t cache_enabled;
  int32_t cache_strategy;
  almanac::LegacyCacheTable cache_fns;
  LDAPControl** server_controls;  // LOCK_CONTROLS / LOCK_OPTIONS, owned
  LDAPControl** client_controls;  // LOCK_OPTIONS, owned
  char* preferred_language;       // owned copy; only stored and reported
  LDAPMemoryCache* memory_cache;  // LOCK_MEMORY_CACHE
  ExtraThreadFunctions extra_thread_fns;
  int64_t lock_owner[almanac::LOCK_COUNT];  // -1 when not held
  int32_t lock_depth[almanac::LOCK_COUNT];
  int32_t connect_timeout;  // milliseconds, -1 for no limit
  // LOCK_OPTIONS: TCP keepalive for new connections (seconds or a count;
  // 0 keeps the system's value).
  int32_t keepalive_idle;
  int32_t keepalive_probes;
  int32_t keepalive_interval;
  // LOCK_OPTIONS; owned, or null (always null in the defaults).
  almanac::SaslSettings* sasl;
  almanac::TlsSettings* tls;  // LOCK_OPTIONS, owned; null: every TLS setting at its default
  char* uri;                  // LOCK_OPTIONS, owned: the LDAP_OPT_URI text, or null
  char* default_base;         // LOCK_OPTIONS, owned: LDAP_OPT_DEFBASE, kept for the application
  // LOCK_OPTIONS: the time-out of synchronous calls (LDAP_OPT_TIMEOUT) in
  // microseconds, -1 for none.
  int64_t sync_timeout_us;
  // The protocol trace (trace/trace.h): the level, written under
  // LOCK_OPTIONS and read atomically without it, so that a handle with the
  // trace off pays one load and one branch per event; and the trace's
  // receiver and hidden attributes (owned, or null for the defaults'),
  // guarded by the trace's own process-wide lock.
  int32_t trace_level;
  almanac::TraceSettings* trace;
  // LOCK_OPTIONS; owned, or null (always null in the defaults): what the
  // recovery of a lost default connection needs (engine/recovery.h).
  almanac::RecoveryState* recovery;
};

namespace almanac {

// The process-wide default record. Options with a null handle act on it;
// ldap_init copies it. Call ensure_initialised() first.
LDAP* handle_defaults() noexcept;

// Runs the one-time process initialisation exactly once, however many
// threads call it at the same time. Cheap after the first call.
void ensure_initialised() noexcept;

// How many times the one-time initialisation has completed in this
// process: 1 once any entry point has run it. For diagnostics and tests.
int initialisation_count() noexcept;

// True for the default record (which has no locks, no Sockbuf and no
// connections).
inline bool is_defaults(const LDAP* ld) noexcept { return ld == handle_defaults(); }

// Frees the defaults' values with release_values and marks the process
// uninitialised, under the one-time initialisation's mutex, so that the
// next entry point initialises again. False (and nothing released) when it
// was not initialised.
bool end_initialisation(void (*release_values)(LDAP*)) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_HANDLE_H
