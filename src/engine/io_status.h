// The connection layer's view of the network: connecting a connection's
// Sockbuf to the first reachable host of a host list, closing it, the
// polling record that tells the result loop which connections can be read,
// and the handle's error number (through its thread functions).
#ifndef ALMANAC_ENGINE_IO_STATUS_H
#define ALMANAC_ENGINE_IO_STATUS_H

#include <cstdint>

#include "core/handle.h"
#include "engine/request.h"
#include "ldap.h"

namespace almanac {

// The polling record of a handle: one entry per connection with read
// interest. Guarded by LOCK_IO_STATUS.
struct IoStatus {
  int32_t interest_count;  // entries with read interest
  LDAP_X_PollFD* entries;  // capacity entries; lpoll_fd -1 marks a free one
  int32_t capacity;
};

// The handle's error number: its get-errno / set-errno thread functions
// when installed, else the platform's.
[[nodiscard]] int get_io_errno(LDAP* ld) noexcept;
void set_io_errno(LDAP* ld, int value) noexcept;

// Connects c's Sockbuf to the first reachable host of host_list (through
// the extended connect function when one is installed). Returns 0, or -1
// with LDAP_CONNECT_ERROR recorded.
[[nodiscard]] int connect_connection(LDAP* ld, ServerConnection* c, const char* host_list, int port,
                                     bool secure) noexcept;
// Closes c's socket (the extended close function when installed).
void close_connection_socket(LDAP* ld, ServerConnection* c) noexcept;

// Read interest of a connection. add returns 0, or -1 with LDAP_NO_MEMORY
// recorded. Each takes LOCK_IO_STATUS.
[[nodiscard]] int add_read_interest(LDAP* ld, ServerConnection* c) noexcept;
void remove_interest(LDAP* ld, ServerConnection* c) noexcept;
[[nodiscard]] bool is_readable(LDAP* ld, ServerConnection* c) noexcept;

// Waits for readability of the connections with interest. timeout_ms -1
// means no limit. The wait itself runs without LOCK_IO_STATUS. Returns the number of ready connections, 0 on time-out
// (or at once when nothing has interest), -1 on error (the error number
// tells which).
[[nodiscard]] int poll_connections(LDAP* ld, int timeout_ms) noexcept;

// Frees the polling record (teardown).
void free_io_status(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_IO_STATUS_H
