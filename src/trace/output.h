// The trace's plumbing shared by its files: the process-wide lock under
// which settings are read and lines delivered, and a fixed-size line
// builder that never allocates (a trace must not add failure paths, nor
// fail when memory runs out) and that escapes whatever a server sends, so
// that no byte can break a line or forge one.
#ifndef ALMANAC_TRACE_OUTPUT_H
#define ALMANAC_TRACE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ldap.h"

namespace almanac::trace_detail {

// Taken around every delivery and every change of a handle's settings.
// Recursive, so that a line written while another is being built (a
// callback tracing another handle) does not deadlock.
std::recursive_mutex& trace_lock() noexcept;

// The longest line delivered; longer texts are cut and end in "...".
inline constexpr size_t kLineMax = 2048;

class Line {
 public:
  // Starts a line with the handle's prefix ("ldap 0x...: ").
  explicit Line(const LDAP* ld) noexcept;
  void text(const char* s) noexcept;
  void format(const char* fmt, ...) noexcept
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Bytes from the wire or the caller, quoted: printable ASCII and UTF-8
  // as they are, '"' and '\' and control bytes as \xx. At most max bytes
  // are shown, then "...".
  void quoted(const unsigned char* s, size_t n, size_t max = 512) noexcept;
  void quoted(const char* s) noexcept;
  // An assertion value as a search filter writes it: '*', '(', ')', '\'
  // and bytes that are not printable as \xx.
  void filter_value(const unsigned char* s, size_t n, size_t max = 128) noexcept;
  void hidden(size_t n) noexcept { format("(%zu bytes hidden)", n); }
  // Milliseconds since a monotonic time in nanoseconds.
  void elapsed_since(int64_t start_ns) noexcept;
  // Hands the line to the handle's receiver. REQUIRES: trace_lock() held.
  void deliver(LDAP* ld) noexcept;
  size_t length() const noexcept { return length_; }

 private:
  void put(char c) noexcept;
  char buffer_[kLineMax + 8];
  size_t length_ = 0;
  bool cut_ = false;
};

}  // namespace almanac::trace_detail

#endif  // ALMANAC_TRACE_OUTPUT_H
