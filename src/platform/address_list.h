// What each port gives the platform-neutral address-list code
// (address_list.cc), which builds lists from a host entry and frees lists
// for every platform. Used only inside this folder.
#ifndef ALMANAC_PLATFORM_ADDRESS_LIST_H
#define ALMANAC_PLATFORM_ADDRESS_LIST_H

#include "platform/socket.h"

namespace almanac::platform {

// The null-terminated list of 4-byte IPv4 addresses of a host entry (the
// system's struct hostent), or null when it has none.
[[nodiscard]] char* const* host_entry_addresses(const void* host_entry) noexcept;
// Makes next follow tail in a list.
void link_address(SocketAddress* tail, SocketAddress* next) noexcept;
// True for a list the library built itself (make_ipv4_address,
// make_local_address: chains of single C run-time blocks), false for the
// resolver's.
[[nodiscard]] bool is_own_address_list(const SocketAddress* list) noexcept;
// Releases a list the resolver made.
void free_resolver_list(SocketAddress* list) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_ADDRESS_LIST_H
