// What the library releases when it is unloaded (dlclose, FreeLibrary, or
// the end of the process): the defaults' strings, controls and TLS
// settings, the per-thread error slot, the TLS layer's BIO method and the
// SASL library's start. A program such as a PAM module loads and unloads
// the library for every session; without this, each cycle would leave
// these behind. Everything is made again on next use, so loading the
// library again (or calling it after this ran at exit) works.
#include "session/handle.h"
#include "core/thread_functions.h"
#include "sasl/cyrus.h"
#include "tls/tls.h"

namespace almanac {
namespace {

void release_process_state() noexcept {
  const bool was_initialised = release_defaults();
  release_tls_process_state();
#ifdef ALMANAC_HAVE_SASL
  stop_sasl_library();
#endif
  if (was_initialised) release_thread_error_slot();
}

}  // namespace
}  // namespace almanac

#if defined(__GNUC__) || defined(__clang__)
// Runs when the shared library is unloaded, or at the end of the process
// for a program that links the static library.
__attribute__((destructor)) static void almanac_unload() { almanac::release_process_state(); }
#endif
