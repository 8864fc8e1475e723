// Allocation hooks of the LDAP layer and the exported ldap_x_* and
// ldap_memfree entry points. The exported allocators are the same choke
// point as the internal helpers, so a block from either may be released
// with the other.

#include "core/memory.h"

#include <cstdlib>
#include <cstring>

#include "ldap.h"

namespace almanac {

namespace {
MemoryFunctions g_hooks = {nullptr, nullptr, nullptr, nullptr};
}  // namespace

MemoryFunctions get_memory_functions() noexcept { return g_hooks; }

void set_memory_functions(const MemoryFunctions& fns) noexcept { g_hooks = fns; }

void* mem_alloc(size_t size) noexcept {
  return g_hooks.malloc_fn != nullptr ? g_hooks.malloc_fn(size) : std::malloc(size);
}

void* mem_calloc(size_t count, size_t size) noexcept {
  return g_hooks.calloc_fn != nullptr ? g_hooks.calloc_fn(count, size) : std::calloc(count, size);
}

void* mem_realloc(void* ptr, size_t size) noexcept {
  return g_hooks.realloc_fn != nullptr ? g_hooks.realloc_fn(ptr, size) : std::realloc(ptr, size);
}

void mem_free(void* ptr) noexcept {
  if (g_hooks.free_fn != nullptr) {
    g_hooks.free_fn(ptr);
  } else {
    std::free(ptr);
  }
}

char* duplicate_string(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  return duplicate_bytes(text, std::strlen(text));
}

char* duplicate_bytes(const char* bytes, size_t len) noexcept {
  char* copy = static_cast<char*>(mem_alloc(len + 1));
  if (copy == nullptr) return nullptr;
  if (len != 0) std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace almanac

extern "C" void* LDAP_CALL ldap_x_malloc(size_t size) { return almanac::mem_alloc(size); }

extern "C" void* LDAP_CALL ldap_x_calloc(size_t nelem, size_t elsize) { return almanac::mem_calloc(nelem, elsize); }

extern "C" void* LDAP_CALL ldap_x_realloc(void* ptr, size_t size) { return almanac::mem_realloc(ptr, size); }

extern "C" void LDAP_CALL ldap_x_free(void* ptr) { almanac::mem_free(ptr); }

extern "C" void LDAP_CALL ldap_memfree(void* ptr) {
  if (ptr != nullptr) almanac::mem_free(ptr);
}

extern "C" void LDAP_CALL ldap_memvfree(void** vec) {
  if (vec == nullptr) return;
  for (void** p = vec; *p != nullptr; ++p) almanac::mem_free(*p);
  almanac::mem_free(vec);
}
