// The C run time's errno, and texts for both its numbers and the socket
// library's (10000 and above), which the library also stores there.

#include "platform/error_number.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace almanac::platform {

const int kErrorInvalidArgument = EINVAL;

int get_error_number() noexcept { return errno; }

void set_error_number(int e) noexcept { errno = e; }

namespace {

constexpr int kFirstSocketError = 10000;

bool copy_text(const char* text, size_t n, char* buf, size_t size) {
  // System messages end in a line break and often a full stop.
  while (n > 0 &&
         (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
    --n;
  if (n == 0) return false;
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return true;
}

}  // namespace

bool error_number_text(int e, char* buf, size_t size) noexcept {
  if (size == 0) return false;
  buf[0] = '\0';
  int saved = errno;
  DWORD saved_last = GetLastError();
  char local[256];
  local[0] = '\0';
  bool ok = false;
  if (e >= kFirstSocketError) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(e), 0, local, sizeof local, nullptr);
    ok = n > 0 && copy_text(local, n, buf, size);
  } else if (strerror_s(local, sizeof local, e) == 0) {
    ok = copy_text(local, std::strlen(local), buf, size);
  }
  errno = saved;
  SetLastError(saved_last);
  if (!ok) buf[0] = '\0';
  return ok;
}

}  // namespace almanac::platform
