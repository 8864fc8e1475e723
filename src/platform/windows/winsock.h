// The socket library, bound by name on first use. The library never links
// the socket DLL: the first socket call of the process loads ws2_32.dll
// under a critical section, resolves every function below and starts it
// once. When the DLL is missing, lacks a function or will not start, every
// socket call fails softly with WSAENETDOWN and the next call tries again;
// once loaded, it stays loaded for the life of the process.
#ifndef ALMANAC_PLATFORM_WINDOWS_WINSOCK_H
#define ALMANAC_PLATFORM_WINDOWS_WINSOCK_H

#include <winsock2.h>
#include <ws2tcpip.h>

namespace almanac::platform {

// The bound functions, in the order they are resolved.
struct Winsock {
  int(WSAAPI* WSAStartup)(WORD, LPWSADATA);
  int(WSAAPI* WSAGetLastError)();
  void(WSAAPI* WSASetLastError)(int);
  SOCKET(WSAAPI* socket)(int, int, int);
  int(WSAAPI* closesocket)(SOCKET);
  int(WSAAPI* connect)(SOCKET, const struct sockaddr*, int);
  int(WSAAPI* getsockopt)(SOCKET, int, int, char*, int*);
  int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
  int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*);
  int(WSAAPI* recv)(SOCKET, char*, int, int);
  int(WSAAPI* send)(SOCKET, const char*, int, int);
  int(WSAAPI* WSASend)(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE);
  int(WSAAPI* select)(int, fd_set*, fd_set*, fd_set*, const struct timeval*);
  int(WSAAPI* WSAPoll)(LPWSAPOLLFD, ULONG, INT);
  int(WSAAPI* getaddrinfo)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
  void(WSAAPI* freeaddrinfo)(PADDRINFOA);
};

// The bound functions, loading the library first if this is the first
// call (or an earlier attempt failed). Null when the library cannot be
// used: the C run-time error number and the thread's last error are then
// WSAENETDOWN.
const Winsock* winsock() noexcept;

// Copies the socket library's last error into the C run-time error number,
// where the library reads error numbers, and returns it.
int record_socket_error(const Winsock* ws) noexcept;

// For tests: forget a loaded library (without unloading it) and load the
// named DLL instead at the next socket call.
void reload_socket_library_for_testing(const char* name) noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_WINDOWS_WINSOCK_H
