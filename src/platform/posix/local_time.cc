// Local-time texts through localtime_r and the C library's ctime layout.

#include "platform/local_time.h"

#include <cstdio>
#include <ctime>

namespace almanac::platform {

// Checks everything before writing, so a failure always leaves out empty: a buffer under 26 bytes,
// an instant that changes when narrowed to time_t and back, or a failed conversion.
bool local_time_text(int64_t utc_seconds, char* out, size_t size) noexcept {
  if (size > 0) out[0] = '\0';
  time_t t = static_cast<time_t>(utc_seconds);
  struct tm tm;
  if (size < 26 || static_cast<int64_t>(t) != utc_seconds || localtime_r(&t, &tm) == nullptr)
    return false;
  static const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Keeps the table lookups in range and the year at four digits, so the text fits 26 bytes.
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
      tm.tm_year + 1900 > 9999)
    return false;
  // %3d right-aligns the day in three places, so day 5 gives "Jan  5"; the line feed matches
  // ctime's layout.
  std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return true;
}

}  // namespace almanac::platform
