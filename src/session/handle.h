// A handle's life: ldap_init (session/handle.cc) gives a handle its own
// copies of the defaults' values, a Sockbuf and its locks; free_handle
// takes them back. The unbind family (session/teardown.h) ends in it.
#ifndef ALMANAC_SESSION_HANDLE_H
#define ALMANAC_SESSION_HANDLE_H

#include "core/handle.h"

namespace almanac {

// Frees the values a handle owns that are also found in the defaults
// (host, controls, preferred language, classic I/O copy, prefix, error
// strings). Leaves the pointers null.
void release_owned_settings(LDAP* ld) noexcept;

// Frees everything the defaults own (strings, controls, TLS settings and
// their context, tables) and marks the process uninitialised, so that the
// next entry point initialises again. For the library's unloading: no
// thread may be using the library. False when it was not initialised.
bool release_defaults() noexcept;

// Frees what the core frame gave a handle in ldap_init (its owned
// settings, Sockbuf, locks and lock array) and the record itself. The
// unbind worker (teardown_handle) calls it last, after releasing
// connections, requests, responses and the other subsystems' fields. Null is ignored; the
// defaults are never freed.
void free_handle(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_HANDLE_H
