// The address-list code every platform shares: a list built from an
// application's host entry, and the release of any list.
#include "platform/address_list.h"

#include <cstdlib>

namespace almanac::platform {

SocketAddress* addresses_from_host_entry(const void* host_entry, int port) noexcept {
  char* const* addresses = host_entry_addresses(host_entry);
  if (addresses == nullptr || addresses[0] == nullptr) return nullptr;
  SocketAddress* head = nullptr;
  SocketAddress* tail = nullptr;
  for (char* const* a = addresses; *a != nullptr; ++a) {
    SocketAddress* one = make_ipv4_address(reinterpret_cast<const unsigned char*>(*a), port);
    if (one == nullptr) {
      free_address_list(head);
      return nullptr;
    }
    if (tail == nullptr) {
      head = one;
    } else {
      link_address(tail, one);
    }
    tail = one;
  }
  return head;
}

void free_address_list(SocketAddress* list) noexcept {
  if (list == nullptr) return;
  if (is_own_address_list(list)) {
    // Our own lists are chains of single blocks.
    while (list != nullptr) {
      SocketAddress* next = next_address(list);
      std::free(list);
      list = next;
    }
  } else {
    free_resolver_list(list);
  }
}

}  // namespace almanac::platform
