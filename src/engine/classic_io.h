// The application's classic I/O functions (socket, connect, select, read,
// write, close and an optional secure-enable), adapted to the extended
// I/O interface the engine works through, and the host-list walk they
// share with the built-in connect.
#ifndef ALMANAC_ENGINE_CLASSIC_IO_H
#define ALMANAC_ENGINE_CLASSIC_IO_H

#include <cstdint>

#include "core/handle.h"
#include "ldap.h"
#include "platform/socket.h"

namespace almanac {

// The three steps of connecting one address: make a socket (secure asks
// for a secure one), connect it, close it after a failure.
struct HostConnector {
  platform::SocketHandle (*open)(LDAP* ld, const platform::SocketAddress* a, bool secure, void* context);
  int (*connect)(LDAP* ld, platform::SocketHandle s, const platform::SocketAddress* a, void* context);
  void (*close)(LDAP* ld, platform::SocketHandle s, void* context);
  void* context;
};
extern const HostConnector kBuiltinConnector;

// True when host names a local (Unix-domain) socket: an absolute path, as
// an ldapi:// URL or ldap_init gives it.
[[nodiscard]] bool is_local_socket_path(const char* host) noexcept;

// Walks host_list (default port) and returns the descriptor of the first
// address that connects, or -1 with the error recorded. A name that cannot
// be resolved, or a socket that cannot be made, ends the walk. A list that
// is a local socket path connects to that socket alone. When
// connected_host is given it receives the host that answered (a new
// string, mem_free), for checking a certificate against it, and
// connected_port its port (0 for a local socket).
[[nodiscard]] int64_t connect_to_host_list(LDAP* ld, const char* host_list, int port, bool secure,
                                           const HostConnector& connector,
                                           char** connected_host = nullptr,
                                           int* connected_port = nullptr) noexcept;

// Installs a classic I/O table on a handle: keeps a copy, points the
// extended I/O entries at adapters over it and hands the adapters to the
// handle's Sockbuf. Returns 0, LDAP_NO_MEMORY or LDAP_LOCAL_ERROR (the
// Sockbuf refused the functions). For ldap_set_option with
// LDAP_OPT_X_IO_FUNCTIONS on a handle (not the defaults).
[[nodiscard]] int install_classic_io(LDAP* ld, const ClassicIoTable& table) noexcept;

// Frees what install_classic_io made besides the table copy (the adapters'
// context). Called by the unbind worker.
void free_classic_io_context(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_CLASSIC_IO_H
