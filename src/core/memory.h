// The LDAP layer's one allocation choke point. Every block the library
// hands out, and every internal allocation, goes through these helpers,
// which call the application's installed hooks or the C run time. Nothing
// else in the LDAP layer calls malloc, free or global new. (The BER codec
// keeps its own hooks; the memory-functions option installs both.)
#ifndef ALMANAC_CORE_MEMORY_H
#define ALMANAC_CORE_MEMORY_H

#include <cstddef>
#include <new>
#include <utility>

namespace almanac {

// The four process-wide hooks, malloc/calloc/realloc/free style. Null
// entries mean "use the C run time".
struct MemoryFunctions {
  void* (*malloc_fn)(size_t size);
  void* (*calloc_fn)(size_t count, size_t size);
  void* (*realloc_fn)(void* ptr, size_t size);
  void (*free_fn)(void* ptr);
};

// Reads and replaces the LDAP layer's hooks (no locking: set them up before
// threads share the library).
MemoryFunctions get_memory_functions() noexcept;
void set_memory_functions(const MemoryFunctions& fns) noexcept;

[[nodiscard]] void* mem_alloc(size_t size) noexcept;
[[nodiscard]] void* mem_calloc(size_t count, size_t size) noexcept;
[[nodiscard]] void* mem_realloc(void* ptr, size_t size) noexcept;
void mem_free(void* ptr) noexcept;

// Copies a NUL-terminated string through the hooks; null gives null, and
// null is returned when allocation fails.
[[nodiscard]] char* duplicate_string(const char* text) noexcept;
// Copies len bytes and appends a NUL.
[[nodiscard]] char* duplicate_bytes(const char* bytes, size_t len) noexcept;

// Typed helpers: construct a T in memory from the hooks (null on failure)
// and destroy it again.
template <typename T, typename... Args>
[[nodiscard]] T* mem_new(Args&&... args) noexcept {
  void* p = mem_alloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void mem_delete(T* p) noexcept {
  if (p == nullptr) return;
  p->~T();
  mem_free(p);
}

// Owns one block from the hooks and frees it on scope exit, for
// temporaries on error paths.
class MemBlock {
 public:
  MemBlock() noexcept = default;
  explicit MemBlock(void* p) noexcept : p_(p) {}
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  ~MemBlock() { mem_free(p_); }
  void* get() const noexcept { return p_; }
  void* release() noexcept {
    void* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  void* p_ = nullptr;
};

}  // namespace almanac

#endif  // ALMANAC_CORE_MEMORY_H
