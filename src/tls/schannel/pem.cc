// Reading PEM files and finding their blocks (see pem.h).
#include "tls/schannel/pem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace almanac::tls_schannel {
namespace {

// The first place of needle in text[from, size), or size.
size_t find(const char* text, size_t size, size_t from, const char* needle, size_t length) {
  // An empty needle and a text shorter than the needle both report no match as size, so callers
  // test a single value.
  if (length == 0 || size < length) return size;
  for (size_t i = from; i + length <= size; ++i) {
    // memchr scans only the starts where the whole needle still fits: with size 10, length 3 and i
    // 0 it looks at 8 bytes, positions 0 to 7.
    const void* hit = std::memchr(text + i, needle[0], size - length + 1 - i);
    if (hit == nullptr) return size;
    // When the full compare below fails, the loop's ++i steps past this first-byte hit.
    i = static_cast<size_t>(static_cast<const char*>(hit) - text);
    if (std::memcmp(text + i, needle, length) == 0) return i;
  }
  return size;
}

}  // namespace

char* read_text_file(const char* path, size_t* size) noexcept {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  // Starts at 16 KiB and doubles; one byte more is always allocated so the '\0' after the last
  // byte read has room.
  size_t cap = 16 * 1024;
  size_t n = 0;
  auto* data = static_cast<char*>(std::malloc(cap + 1));
  while (data != nullptr) {
    n += std::fread(data + n, 1, cap - n, f);
    // A short read means end of file or an error. A full buffer may hide more, so it grows and
    // reads again: a file of exactly 16384 bytes costs one realloc and a read of zero bytes.
    if (n < cap) break;
    cap *= 2;
    auto* bigger = static_cast<char*>(std::realloc(data, cap + 1));
    // When growing fails, the old block is freed here and the null ends the loop, leading to the
    // failure path below.
    if (bigger == nullptr) std::free(data);
    data = bigger;
  }
  // The error flag is read before fclose ends the stream; a read error drops whatever was read.
  const bool error = std::ferror(f) != 0;
  std::fclose(f);
  if (data == nullptr || error) {
    std::free(data);
    return nullptr;
  }
  data[n] = '\0';
  *size = n;
  return data;
}

bool next_pem_block(const char* text, size_t size, const char* label, size_t* position,
                    PemBlock* block) noexcept {
  char begin[80];
  char end[80];
  const int b = std::snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
  const int e = std::snprintf(end, sizeof end, "-----END %s-----", label);
  // A label long enough to cut either line short is refused, as is a position beyond the text.
  if (b <= 0 || e <= 0 || static_cast<size_t>(b) >= sizeof begin ||
      static_cast<size_t>(e) >= sizeof end || *position > size) {
    return false;
  }
  const size_t first = find(text, size, *position, begin, static_cast<size_t>(b));
  if (first == size) return false;
  // The END line is sought only after the whole BEGIN line. With "CERTIFICATE" the lines are 27
  // and 25 bytes, so a BEGIN at 0 and an END at 100 give a block of 125 bytes, and the position
  // moves to 125.
  const size_t last = find(text, size, first + static_cast<size_t>(b), end, static_cast<size_t>(e));
  if (last == size) return false;
  block->text = text + first;
  block->size = last + static_cast<size_t>(e) - first;
  *position = last + static_cast<size_t>(e);
  return true;
}

}  // namespace almanac::tls_schannel
