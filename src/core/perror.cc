// ldap_perror: prints the error state to the standard error stream
// through the codec's error printer.

#include <cstdarg>
#include <cstdio>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/thread_functions.h"
#include "platform/error_number.h"

namespace {

// Formats one piece into a 1024-character buffer (longer output is cut)
// and hands it to the codec's printer.
[[gnu::format(printf, 1, 2)]] void print_piece(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ber_err_print(line);
}

// The system's text for an error number, or "unknown error".
const char* system_text(int e, char* buf, size_t size) {
  return almanac::platform::error_number_text(e, buf, size) ? buf : "unknown error";
}

}  // namespace

extern "C" void LDAP_CALL ldap_perror(LDAP* ld, const char* s) {
  const char* prefix = s != nullptr ? s : "";
  const char* separator = s != nullptr ? ": " : "";
  char text_buf[256];
  if (ld == nullptr) {
    int e = almanac::platform::get_error_number();
    print_piece("%s%s%s", prefix, separator, system_text(e, text_buf, sizeof text_buf));
    return;
  }
  almanac::HandleLock guard(ld, almanac::LOCK_ERROR);
  char* matched = nullptr;
  char* text = nullptr;
  int code;
  if (ld->thread_fns.ltf_get_lderrno != nullptr) {
    code = ld->thread_fns.ltf_get_lderrno(&matched, &text, ld->thread_fns.ltf_lderrno_arg);
  } else {
    code = ld->error_code;
    matched = ld->matched_dn;
    text = ld->error_text;
  }
  if (!almanac::is_known_error(code)) {
    print_piece("%s%sNot an LDAP errno %d\n", prefix, separator, code);
    return;
  }
  print_piece("%s%s%s", prefix, separator, almanac::error_message(code));
  if (code == LDAP_CONNECT_ERROR) {
    int e = almanac::handle_get_errno(ld);
    print_piece(" - %s", system_text(e, text_buf, sizeof text_buf));
  }
  print_piece("\n");
  if (matched != nullptr && matched[0] != '\0') print_piece("%s%smatched: %s\n", prefix, separator, matched);
  if (text != nullptr && text[0] != '\0') print_piece("%s%sadditional info: %s\n", prefix, separator, text);
}
