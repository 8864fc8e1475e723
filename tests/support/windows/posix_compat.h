// The few POSIX C library calls the test sources use that the Windows C
// run time names differently. Forced into every test source of the
// Windows build, so the tests themselves stay in one dialect.
#ifndef ALMANAC_TEST_SUPPORT_WINDOWS_POSIX_COMPAT_H
#define ALMANAC_TEST_SUPPORT_WINDOWS_POSIX_COMPAT_H

#include <stdlib.h>

static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

static inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif  // ALMANAC_TEST_SUPPORT_WINDOWS_POSIX_COMPAT_H
