// Building trace lines and handing them to the application's function or
// to the standard error stream.
#include "trace/output.h"

#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trace/trace.h"

namespace almanac {

namespace trace_detail {

std::recursive_mutex& trace_lock() noexcept {
  static std::recursive_mutex lock;
  return lock;
}

// The handle is written as 0x and hexadecimal digits on every platform
// (%p has no "0x" on Windows).
Line::Line(const LDAP* ld) noexcept {
  format("ldap 0x%llx: ", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ld)));
}

void Line::put(char c) noexcept {
  if (length_ < kLineMax) {
    buffer_[length_++] = c;
  } else {
    cut_ = true;
  }
}

void Line::text(const char* s) noexcept {
  if (s == nullptr) s = "(null)";
  for (; *s != '\0' && !cut_; ++s) put(*s);
}

void Line::format(const char* fmt, ...) noexcept {
  char piece[kLineMax];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(piece, sizeof piece, fmt, args);
  va_end(args);
  if (n < 0) return;
  // Formatted pieces are the library's own text, but may hold names given
  // by the application: control bytes still must not break the line.
  for (const char* p = piece; *p != '\0' && !cut_; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%02x", c);
      for (const char* e = esc; *e != '\0'; ++e) put(*e);
    } else {
      put(*p);
    }
  }
  if (static_cast<size_t>(n) >= sizeof piece) cut_ = true;
}

void Line::quoted(const unsigned char* s, size_t n, size_t max) noexcept {
  put('"');
  size_t shown = n < max ? n : max;
  for (size_t i = 0; i < shown && !cut_; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%02x", c);
      for (const char* e = esc; *e != '\0'; ++e) put(*e);
    } else {
      put(static_cast<char>(c));
    }
  }
  if (shown < n) text("...");
  put('"');
}

void Line::filter_value(const unsigned char* s, size_t n, size_t max) noexcept {
  size_t shown = n < max ? n : max;
  for (size_t i = 0; i < shown && !cut_; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f || c == '*' || c == '(' || c == ')' || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%02x", c);
      for (const char* e = esc; *e != '\0'; ++e) put(*e);
    } else {
      put(static_cast<char>(c));
    }
  }
  if (shown < n) text("...");
}

void Line::quoted(const char* s) noexcept {
  if (s == nullptr) {
    text("(none)");
    return;
  }
  quoted(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
}

void Line::elapsed_since(int64_t start_ns) noexcept {
  int64_t ns = trace_clock_ns() - start_ns;
  if (ns < 0) ns = 0;
  format("%lld.%03lld ms", static_cast<long long>(ns / 1000000),
         static_cast<long long>(ns / 1000 % 1000));
}

void Line::deliver(LDAP* ld) noexcept {
  if (cut_) {
    length_ = length_ > kLineMax - 3 ? kLineMax - 3 : length_;
    std::memcpy(buffer_ + length_, "...", 3);
    length_ += 3;
  }
  const TraceSettings* s = ld != nullptr ? ld->trace : nullptr;
  if (s != nullptr && s->function != nullptr) {
    buffer_[length_] = '\0';
    s->function(ld, buffer_, s->argument);
    return;
  }
  // One write per line: stderr is unbuffered, and the lock keeps the
  // library's own lines apart.
  buffer_[length_] = '\n';
  (void)std::fwrite(buffer_, 1, length_ + 1, stderr);
}

}  // namespace trace_detail

int64_t trace_clock_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void trace_event(LDAP* ld, const char* format, ...) noexcept {
  char text[trace_detail::kLineMax];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  std::lock_guard<std::recursive_mutex> guard(trace_detail::trace_lock());
  trace_detail::Line line(ld);
  line.format("%s", text);
  line.deliver(ld);
}

}  // namespace almanac
