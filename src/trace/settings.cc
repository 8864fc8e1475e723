// The trace options of a handle or of the defaults, and the list of
// attributes whose values are never shown.
#include <cstring>

#include "core/ascii.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "core/trace_level.h"
#include "trace/output.h"
#include "trace/trace.h"

namespace almanac {

namespace {

using trace_detail::trace_lock;

// Password attributes, by name and by OID.
constexpr const char* kBuiltinSecrets[] = {
    "userPassword", "2.5.4.35",                // RFC 4519
    "unicodePwd",   "1.2.840.113556.1.4.90",   // Active Directory
    "authPassword", "1.3.6.1.4.1.4203.1.3.4",  // RFC 3112
};

// Frees each string and then the array itself; a null list does nothing. The scan stops at the
// first null slot, so a list that copy_list only partly filled is freed correctly.
void free_list(char** list) noexcept {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) mem_free(*p);
  mem_free(list);
}

// A copy of a null-terminated list (null stays null). False when memory
// runs out.
bool copy_list(char** from, char*** out) noexcept {
  *out = nullptr;
  if (from == nullptr) return true;
  size_t n = 0;
  while (from[n] != nullptr) ++n;
  // The n + 1 slots start zeroed, so the list is null-terminated at every step. For example, three
  // names get four slots; if the second copy fails, free_list stops at the still-null second slot.
  auto** list = static_cast<char**>(mem_calloc(n + 1, sizeof(char*)));
  if (list == nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    list[i] = duplicate_string(from[i]);
    if (list[i] == nullptr) {
      free_list(list);
      return false;
    }
  }
  *out = list;
  return true;
}

// The handle's block, made on first use. REQUIRES: trace_lock() held.
TraceSettings* settings_of(LDAP* ld) noexcept {
  // The zeroed block means no function (lines go to the standard error stream), a null argument
  // and no extra secrets. It stays null when memory runs out, and callers check for that.
  if (ld->trace == nullptr) {
    ld->trace = static_cast<TraceSettings*>(mem_calloc(1, sizeof(TraceSettings)));
  }
  return ld->trace;
}

}  // namespace

bool is_trace_option(int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_TRACE_LEVEL:
    case LDAP_OPT_X_TRACE_FUNCTION:
    case LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES:
    case LDAP_OPT_X_TRACE_ARGUMENT:
      return true;
    default:
      return false;
  }
}

// The level is read through trace_level's atomic load, not from the block. Every other value is
// read under the lock because set_trace_option changes the block under it.
int get_trace_option(LDAP* ld, int option, void* out) noexcept {
  std::lock_guard<std::recursive_mutex> guard(trace_lock());
  const TraceSettings* s = ld->trace;
  switch (option) {
    case LDAP_OPT_X_TRACE_LEVEL:
      *static_cast<int*>(out) = trace_level(ld);
      return 0;
    case LDAP_OPT_X_TRACE_FUNCTION:
      *static_cast<LDAP_TRACE_CALLBACK**>(out) = s != nullptr ? s->function : nullptr;
      return 0;
    case LDAP_OPT_X_TRACE_ARGUMENT:
      *static_cast<void**>(out) = s != nullptr ? s->argument : nullptr;
      return 0;
    // The caller owns the returned list, a fresh copy, or null when the application set none.
    default:  // LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES
      if (!copy_list(s != nullptr ? s->secret_attributes : nullptr, static_cast<char***>(out))) {
        record_error(ld, LDAP_NO_MEMORY);
        return -1;
      }
      return 0;
  }
}

int set_trace_option(LDAP* ld, int option, const void* value) noexcept {
  if (option == LDAP_OPT_X_TRACE_LEVEL) {
    // A null value counts as -1 and is refused. Levels above kHighestTraceLevel are clamped. The
    // store is atomic and outside the lock, matching the single relaxed load in tracing().
    int level = value != nullptr ? *static_cast<const int*>(value) : -1;
    if (level < 0) {
      record_error(ld, LDAP_PARAM_ERROR, nullptr, "the trace level must be 0 or more");
      return -1;
    }
    if (level > kHighestTraceLevel) level = kHighestTraceLevel;
    std::atomic_ref<int32_t>(ld->trace_level).store(level, std::memory_order_relaxed);
    return 0;
  }
  // The list is copied before the lock is taken, so if memory runs out the settings are left
  // unchanged.
  char** copy = nullptr;
  if (option == LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES &&
      !copy_list(static_cast<char**>(const_cast<void*>(value)), &copy)) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> guard(trace_lock());
  TraceSettings* s = settings_of(ld);
  if (s == nullptr) {
    // The copy would leak otherwise, since no block exists to hold it.
    free_list(copy);
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  switch (option) {
    case LDAP_OPT_X_TRACE_FUNCTION:
      s->function = reinterpret_cast<LDAP_TRACE_CALLBACK*>(const_cast<void*>(value));
      break;
    case LDAP_OPT_X_TRACE_ARGUMENT:
      s->argument = const_cast<void*>(value);
      break;
    default:  // LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES
      // Setting a null list clears the application's additions, because copy_list turns null into
      // null. The built-in secrets stay in effect.
      free_list(s->secret_attributes);
      s->secret_attributes = copy;
      break;
  }
  return 0;
}

bool copy_trace_settings(LDAP* to, const LDAP* from) noexcept {
  // Cleared first, so on any failure the new handle has no block and free_trace_settings on it
  // does nothing. The function and argument pointers are shared, and only the list is deep-copied.
  to->trace = nullptr;
  std::lock_guard<std::recursive_mutex> guard(trace_lock());
  const TraceSettings* s = from->trace;
  if (s == nullptr) return true;
  auto* copy = static_cast<TraceSettings*>(mem_calloc(1, sizeof(TraceSettings)));
  if (copy == nullptr) return false;
  copy->function = s->function;
  copy->argument = s->argument;
  if (!copy_list(s->secret_attributes, &copy->secret_attributes)) {
    mem_free(copy);
    return false;
  }
  to->trace = copy;
  return true;
}

void free_trace_settings(LDAP* ld) noexcept {
  std::lock_guard<std::recursive_mutex> guard(trace_lock());
  if (ld->trace == nullptr) return;
  free_list(ld->trace->secret_attributes);
  mem_free(ld->trace);
  // Reset so a second call finds nothing to free.
  ld->trace = nullptr;
}

// Only the part before the first ';' is compared, so "userPassword;binary" (length 19) is cut to
// 12 and matches. Built-ins are checked first and apply even with a null handle.
bool is_secret_attribute(const LDAP* ld, const char* name, size_t length) noexcept {
  // Options (";binary", ";lang-en") do not change what the values are.
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == ';') {
      length = i;
      break;
    }
  }
  for (const char* s : kBuiltinSecrets) {
    if (equal_ignoring_ascii_case(name, length, s)) return true;
  }
  const TraceSettings* s = ld != nullptr ? ld->trace : nullptr;
  if (s == nullptr || s->secret_attributes == nullptr) return false;
  for (char** p = s->secret_attributes; *p != nullptr; ++p) {
    if (equal_ignoring_ascii_case(name, length, *p)) return true;
  }
  return false;
}

}  // namespace almanac
