// Thread-local slots on TlsAlloc indexes. Windows slots have no destructor
// of their own, so the library keeps its keys' destructors here and runs
// them from a TLS callback, which the loader calls in every thread that
// ends (in the DLL and in programs linking the static library alike).

#include "platform/thread_local.h"

#include <windows.h>

#include <atomic>

namespace almanac::platform {

namespace {

struct KeyDestructor {
  DWORD index;
  void (*destructor)(void*);
};

// The library allocates one key; a few more leave room for tests.
constexpr int kMaxDestructors = 8;
KeyDestructor g_destructors[kMaxDestructors];
std::atomic<int> g_destructor_count{0};

void NTAPI run_thread_destructors(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH) return;
  int n = g_destructor_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const KeyDestructor& d = g_destructors[i];
    if (d.destructor == nullptr) continue;  // a released key
    void* value = TlsGetValue(d.index);
    if (value == nullptr) continue;
    TlsSetValue(d.index, nullptr);
    d.destructor(value);
  }
}

}  // namespace

// The loader runs every pointer in the .CRT$XL? sections at thread start
// and end; "used" keeps this one when nothing refers to it.
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK almanac_tls_callback = run_thread_destructors;

bool tls_allocate(TlsKey* key, void (*destructor)(void*)) noexcept {
  static SRWLOCK registering = SRWLOCK_INIT;
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  if (destructor != nullptr) {
    AcquireSRWLockExclusive(&registering);
    int n = g_destructor_count.load(std::memory_order_relaxed);
    if (n < kMaxDestructors) {
      g_destructors[n] = KeyDestructor{index, destructor};
      g_destructor_count.store(n + 1, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&registering);
    if (n >= kMaxDestructors) {
      TlsFree(index);
      return false;
    }
  }
  key->value = static_cast<uintptr_t>(index);
  return true;
}

void tls_release(TlsKey key) noexcept {
  const auto index = static_cast<DWORD>(key.value);
  int n = g_destructor_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_destructors[i].index == index) g_destructors[i].destructor = nullptr;
  }
  TlsFree(index);
}

void* tls_get(TlsKey key) noexcept {
  // TlsGetValue clears the thread's last error on success; keep it.
  DWORD saved = GetLastError();
  void* value = TlsGetValue(static_cast<DWORD>(key.value));
  SetLastError(saved);
  return value;
}
bool tls_set(TlsKey key, void* value) noexcept {
  return TlsSetValue(static_cast<DWORD>(key.value), value) != 0;
}

}  // namespace almanac::platform
