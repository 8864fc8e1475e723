// The BER codec's own allocation choke point. The codec never calls the
// LDAP layer's hooks: it has four of its own, installed process-wide with
// ber_set_option(NULL, BER_OPTION_MEMORY_FUNCTIONS, ...), which the LDAP
// layer's memory option calls with the same four functions. Nothing else in
// src/ber calls malloc, calloc, realloc or free.
#ifndef ALMANAC_BER_MEMORY_H
#define ALMANAC_BER_MEMORY_H

#include <cstddef>

#include "lber.h"

namespace almanac::ber {

// Reads and replaces the hooks (no locking: set them up before threads
// share the library).
lber_memalloc_fns get_memory_functions() noexcept;
void set_memory_functions(const lber_memalloc_fns& fns) noexcept;

[[nodiscard]] void* mem_malloc(size_t size) noexcept;
[[nodiscard]] void* mem_calloc(size_t count, size_t size) noexcept;
[[nodiscard]] void* mem_realloc(void* ptr, size_t size) noexcept;
void mem_free(void* ptr) noexcept;

// Copies len bytes into a new block and appends a NUL; null on failure.
[[nodiscard]] char* copy_bytes(const void* bytes, size_t len) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_MEMORY_H
