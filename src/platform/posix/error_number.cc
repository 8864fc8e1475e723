// The C run time's errno and strerror texts.

#include "platform/error_number.h"

#include <cerrno>
#include <cstring>

namespace almanac::platform {

const int kErrorInvalidArgument = EINVAL;

int get_error_number() noexcept { return errno; }

void set_error_number(int e) noexcept { errno = e; }

namespace {
// strerror_r comes in two flavours (XSI returns int, GNU returns a
// pointer); these overloads accept whichever the C library provides.
[[maybe_unused]] const char* pick_text(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick_text(const char* text, const char*) { return text; }
}  // namespace

bool error_number_text(int e, char* buf, size_t size) noexcept {
  if (size == 0) return false;
  buf[0] = '\0';
  char local[256];
  local[0] = '\0';
  int saved = errno;
  const char* text = pick_text(strerror_r(e, local, sizeof local), local);
  errno = saved;
  if (text == nullptr || text[0] == '\0') {
    buf[0] = '\0';
    return false;
  }
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return true;
}

}  // namespace almanac::platform
