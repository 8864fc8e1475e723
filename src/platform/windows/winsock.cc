// Loads the socket library by name on the first socket call and binds the
// functions the library uses. The loaded flag is read without a lock; the
// loading itself runs under a critical section that the first caller
// initialises (concurrent callers yield until it is ready), so two threads
// making their first socket call at once load the library once.

#include "platform/windows/winsock.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace almanac::platform {

namespace {

// Names in the order of the Winsock record's members.
constexpr const char* kFunctionNames[] = {
    "WSAStartup", "WSAGetLastError", "WSASetLastError", "socket",      "closesocket",
    "connect",    "getsockopt",      "setsockopt",      "ioctlsocket", "recv",
    "send",       "WSASend",         "select",          "WSAPoll",     "getaddrinfo",
    "freeaddrinfo",
};
constexpr size_t kFunctionCount = sizeof kFunctionNames / sizeof kFunctionNames[0];
static_assert(sizeof(Winsock) == kFunctionCount * sizeof(void*), "one name per bound function");

Winsock g_functions;
const char* g_library_name = "ws2_32.dll";
std::atomic<bool> g_loaded{false};

CRITICAL_SECTION g_loader_section;
std::atomic<bool> g_section_claimed{false};
std::atomic<bool> g_section_ready{false};

void ensure_loader_section() noexcept {
  if (g_section_ready.load(std::memory_order_acquire)) return;
  if (!g_section_claimed.exchange(true, std::memory_order_acq_rel)) {
    InitializeCriticalSection(&g_loader_section);
    g_section_ready.store(true, std::memory_order_release);
    return;
  }
  while (!g_section_ready.load(std::memory_order_acquire)) Sleep(0);
}

// Called with the loader's section held and the library not loaded.
void load_library() noexcept {
  g_functions = Winsock{};
  HMODULE module = LoadLibraryA(g_library_name);
  if (module == nullptr) return;
  FARPROC procs[kFunctionCount];
  for (size_t i = 0; i < kFunctionCount; ++i) {
    procs[i] = GetProcAddress(module, kFunctionNames[i]);
    if (procs[i] == nullptr) {
      // Without every function the library is unusable; a later call
      // tries again from the start.
      FreeLibrary(module);
      return;
    }
  }
  // Copied as bytes: the record's members are pointers of other types.
  Winsock bound;
  std::memcpy(&bound, procs, sizeof bound);
  WSADATA data;
  if (bound.WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    FreeLibrary(module);
    return;
  }
  g_functions = bound;
  g_loaded.store(true, std::memory_order_release);
}

}  // namespace

const Winsock* winsock() noexcept {
  if (!g_loaded.load(std::memory_order_acquire)) {
    ensure_loader_section();
    EnterCriticalSection(&g_loader_section);
    if (!g_loaded.load(std::memory_order_relaxed)) load_library();
    LeaveCriticalSection(&g_loader_section);
    if (!g_loaded.load(std::memory_order_acquire)) {
      SetLastError(WSAENETDOWN);
      errno = WSAENETDOWN;
      return nullptr;
    }
  }
  return &g_functions;
}

int record_socket_error(const Winsock* ws) noexcept {
  int e = ws->WSAGetLastError();
  errno = e;
  return e;
}

void reload_socket_library_for_testing(const char* name) noexcept {
  ensure_loader_section();
  EnterCriticalSection(&g_loader_section);
  // The old module stays loaded: sockets opened through it may still be in
  // use, and the library is never unloaded while the process runs.
  g_loaded.store(false, std::memory_order_release);
  g_library_name = name;
  LeaveCriticalSection(&g_loader_section);
}

}  // namespace almanac::platform
