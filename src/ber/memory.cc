// The codec's allocation hooks and the helpers over them.

#include "ber/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace almanac::ber {

namespace {

lber_memalloc_fns g_hooks = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

lber_memalloc_fns get_memory_functions() noexcept { return g_hooks; }

void set_memory_functions(const lber_memalloc_fns& fns) noexcept { g_hooks = fns; }

void* mem_malloc(size_t size) noexcept {
  if (g_hooks.lbermem_malloc != nullptr) return g_hooks.lbermem_malloc(size);
  return std::malloc(size == 0 ? 1 : size);
}

void* mem_calloc(size_t count, size_t size) noexcept {
  if (g_hooks.lbermem_calloc != nullptr) return g_hooks.lbermem_calloc(count, size);
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* mem_realloc(void* ptr, size_t size) noexcept {
  if (g_hooks.lbermem_realloc != nullptr) return g_hooks.lbermem_realloc(ptr, size);
  return std::realloc(ptr, size == 0 ? 1 : size);
}

void mem_free(void* ptr) noexcept {
  if (ptr == nullptr) return;
  // Releasing memory must not disturb the error number a socket call left
  // behind: callers read it after a failed framing or flush.
  int saved = errno;
  if (g_hooks.lbermem_free != nullptr) {
    g_hooks.lbermem_free(ptr);
  } else {
    std::free(ptr);
  }
  errno = saved;
}

char* copy_bytes(const void* bytes, size_t len) noexcept {
  if (len == SIZE_MAX) return nullptr;
  char* p = static_cast<char*>(mem_malloc(len + 1));
  if (p == nullptr) return nullptr;
  if (len > 0) std::memcpy(p, bytes, len);
  p[len] = '\0';
  return p;
}

}  // namespace almanac::ber
