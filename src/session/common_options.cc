// LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT, LDAP_OPT_URI and
// LDAP_OPT_DEFBASE. The time-outs travel as struct timeval: set from a
// const struct timeval * (null: no limit), read into a struct timeval **
// that receives a new copy (ldap_memfree), or null when there is no limit,
// which is how programs written for other libraries pass them.
#include "session/common_options.h"

#include <climits>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "utilities/server_list.h"

namespace almanac {
namespace {

// A caller's time-out in microseconds; false for negative fields.
bool to_microseconds(const struct timeval* tv, int64_t* us) {
  if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) return false;
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000 - 1;
  int64_t sec = static_cast<int64_t>(tv->tv_sec) > kMaxSeconds ? kMaxSeconds : static_cast<int64_t>(tv->tv_sec);
  *us = sec * 1000000 + static_cast<int64_t>(tv->tv_usec);
  return true;
}

// Hands out a copy of a time-out, or null for none. False when memory runs
// out.
bool copy_out_timeout(int64_t us, void* out) {
  auto** dest = static_cast<struct timeval**>(out);
  *dest = nullptr;
  if (us < 0) return true;
  auto* tv = static_cast<struct timeval*>(mem_alloc(sizeof(struct timeval)));
  if (tv == nullptr) return false;
  tv->tv_sec = static_cast<decltype(tv->tv_sec)>(us / 1000000);
  tv->tv_usec = static_cast<decltype(tv->tv_usec)>(us % 1000000);
  *dest = tv;
  return true;
}

int copy_out_string(LDAP* ld, const char* value, void* out) {
  char* copy = duplicate_string(value);
  if (value != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  *static_cast<char**>(out) = copy;
  return 0;
}

}  // namespace

bool is_common_option(int option) noexcept {
  return option == LDAP_OPT_TIMEOUT || option == LDAP_OPT_NETWORK_TIMEOUT || option == LDAP_OPT_URI ||
         option == LDAP_OPT_DEFBASE;
}

int get_common_option(LDAP* ld, int option, void* out) noexcept {
  switch (option) {
    case LDAP_OPT_TIMEOUT:
    case LDAP_OPT_NETWORK_TIMEOUT: {
      int64_t us = option == LDAP_OPT_TIMEOUT
                       ? ld->sync_timeout_us
                       : (ld->connect_timeout < 0 ? -1 : static_cast<int64_t>(ld->connect_timeout) * 1000);
      if (!copy_out_timeout(us, out)) return record_error(ld, LDAP_NO_MEMORY), -1;
      return 0;
    }
    case LDAP_OPT_URI:
      return copy_out_string(ld, ld->uri, out);
    default:  // LDAP_OPT_DEFBASE
      return copy_out_string(ld, ld->default_base, out);
  }
}

int set_common_option(LDAP* ld, int option, const void* value) noexcept {
  switch (option) {
    case LDAP_OPT_TIMEOUT:
    case LDAP_OPT_NETWORK_TIMEOUT: {
      int64_t us = -1;
      if (value != nullptr && !to_microseconds(static_cast<const struct timeval*>(value), &us)) {
        return record_error(ld, LDAP_PARAM_ERROR), -1;
      }
      if (option == LDAP_OPT_TIMEOUT) {
        ld->sync_timeout_us = us;
      } else {
        // Milliseconds, rounded up so that a short wait never becomes none.
        int64_t ms = us < 0 ? -1 : (us + 999) / 1000;
        ld->connect_timeout = static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
      }
      return 0;
    }
    case LDAP_OPT_URI: {
      if (value == nullptr) {
        // Back to the local host, in the clear.
        mem_free(ld->uri);
        ld->uri = nullptr;
        mem_free(ld->default_host);
        ld->default_host = nullptr;
        ld->default_port = LDAP_PORT;
        ld->option_flags &= ~OPTION_SECURE;
        return 0;
      }
      int rc = apply_server_list(ld, static_cast<const char*>(value));
      if (rc != LDAP_SUCCESS) return record_error(ld, rc), -1;
      return 0;
    }
    default: {  // LDAP_OPT_DEFBASE
      char* copy = duplicate_string(static_cast<const char*>(value));
      if (value != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
      mem_free(ld->default_base);
      ld->default_base = copy;
      return 0;
    }
  }
}

}  // namespace almanac
