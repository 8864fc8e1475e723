// The protocol trace: one line of text for each thing a handle does on the
// wire (connections, TLS, requests, responses, referral hops, rebinds, SASL
// steps), with a hex dump of every message at the higher level. It is off
// unless an application, the ALMANAC_TRACE variable or a tool's -d asks for
// it, and off it costs one relaxed load and one well-predicted branch at
// each event: every call site reads
//   if (tracing(ld)) trace_event(ld, "...", ...);
//
// Secrets never reach a line: passwords, SASL credentials, password modify
// values and the values of password attributes are found by decoding each
// message and are replaced by "(N bytes hidden)", in the dump as well.
//
// Lines go to the application's function or to the standard error stream,
// one whole line per call, under one process-wide lock, so that the lines
// of concurrent threads never mix and a message's dump stays together.
#ifndef ALMANAC_TRACE_TRACE_H
#define ALMANAC_TRACE_TRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "core/trace_level.h"
#include "ldap.h"

namespace almanac {

// Where a handle's lines go and which attributes it hides beyond the
// built-in ones. Guarded by the trace lock (not LOCK_OPTIONS), since lines
// are written from under the engine's locks.
struct TraceSettings {
  LDAP_TRACE_CALLBACK* function;  // null: the standard error stream
  void* argument;
  char** secret_attributes;  // the application's additions, or null
};

// What the trace remembers of one request, to report on its responses.
// Kept in the request record; untouched while the trace is off.
struct TraceMark {
  int64_t sent_ns;  // monotonic time of the write
  int32_t entries;
  int32_t references;
  int32_t hide_reply_value;  // 1: the response's value is a secret (password modify)
};

// The handle's level (0: off). One relaxed load.
[[nodiscard]] inline int trace_level(const LDAP* ld) noexcept {
  return std::atomic_ref<int32_t>(const_cast<LDAP*>(ld)->trace_level)
      .load(std::memory_order_relaxed);
}
[[nodiscard]] inline bool tracing(const LDAP* ld) noexcept {
  return trace_level(ld) != LDAP_TRACE_OFF;
}

// True for the LDAP_OPT_X_TRACE_* options.
[[nodiscard]] bool is_trace_option(int option) noexcept;
// ldap_get_option and ldap_set_option for them. REQUIRES: LOCK_OPTIONS held
// (for a real handle). Return 0, or -1 with the error recorded.
[[nodiscard]] int get_trace_option(LDAP* ld, int option, void* out) noexcept;
[[nodiscard]] int set_trace_option(LDAP* ld, int option, const void* value) noexcept;
// Gives a new handle its own copy of from's settings (ldap_init); false
// when memory runs out. Frees a handle's settings.
[[nodiscard]] bool copy_trace_settings(LDAP* to, const LDAP* from) noexcept;
void free_trace_settings(LDAP* ld) noexcept;

// Whether an attribute description names a password attribute for this
// handle (options such as ";binary" are ignored, case does not matter).
// REQUIRES: the trace lock held (trace_* functions below hold it).
[[nodiscard]] bool is_secret_attribute(const LDAP* ld, const char* name, size_t length) noexcept;

// Formats one line and delivers it. The text is cut at a few kilobytes.
void trace_event(LDAP* ld, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Describes one message: a request as written (bytes: the whole encoded
// message) or a response as framed (bytes: the contents of its outer
// SEQUENCE). host and port name the server (host null: the local host).
// mark: the request's record, or null for a message no request awaits.
// At level 2 the hex dump follows, with secrets left out.
void trace_request(LDAP* ld, const char* host, int port, const unsigned char* bytes, size_t length,
                   TraceMark* mark) noexcept;
void trace_response(LDAP* ld, const char* host, int port, const unsigned char* bytes, size_t length,
                    TraceMark* mark) noexcept;

// Monotonic nanoseconds, for the times the trace reports.
[[nodiscard]] int64_t trace_clock_ns() noexcept;

}  // namespace almanac

#endif  // ALMANAC_TRACE_TRACE_H
