// Describes arbitrary bytes as the trace would describe a message: the
// first byte picks a request (a whole message) or a response (a message's
// contents), the rest is the message. Every description must end without a
// crash or an over-read, and no line may hold a byte that breaks it. The
// level is the highest, so the hex dump with its hidden ranges runs too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "trace/trace.h"

namespace {

void LDAP_CALLBACK check_line(LDAP*, const char* line, void*) {
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') std::abort();
  }
}

LDAP* traced_handle() {
  static LDAP* ld = [] {
    LDAP* h = ldap_init("127.0.0.1", 389);
    int level = LDAP_TRACE_MESSAGES;
    ldap_set_option(h, LDAP_OPT_X_TRACE_LEVEL, &level);
    ldap_set_option(h, LDAP_OPT_X_TRACE_FUNCTION, reinterpret_cast<const void*>(&check_line));
    return h;
  }();
  return ld;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  LDAP* ld = traced_handle();
  if (ld == nullptr) return 0;
  // A copy of exactly the given length, so that any read past it is seen.
  auto* bytes = static_cast<unsigned char*>(std::malloc(size - 1 > 0 ? size - 1 : 1));
  if (bytes == nullptr) return 0;
  std::memcpy(bytes, data + 1, size - 1);
  almanac::TraceMark mark{};
  mark.hide_reply_value = data[0] & 2;
  if ((data[0] & 1) != 0) {
    almanac::trace_request(ld, "127.0.0.1", 389, bytes, size - 1, &mark);
  } else {
    almanac::trace_response(ld, "127.0.0.1", 389, bytes, size - 1,
                            (data[0] & 4) != 0 ? &mark : nullptr);
  }
  std::free(bytes);
  return 0;
}
