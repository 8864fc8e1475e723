// Composing pieces of formatted output: growth beyond the work buffer and
// the HTML and URL escapes.

#include "utilities/format_piece.h"

#include <climits>
#include <cstring>

#include "core/memory.h"

namespace almanac {

// Frees the block only when the piece has grown out of the work buffer; the work buffer itself
// belongs to the caller or to a WorkBuffer.
Piece::~Piece() {
  if (owned_) mem_free(data_);
}

// Doubles the capacity until more bytes fit: with 8000 of 8192 bytes used, 500 more gives 16384. A
// capacity past half of SIZE_MAX, or a failed allocation, sets failed_. It stays set, so every
// later append is dropped and write reports LDAP_NO_MEMORY.
bool Piece::reserve(size_t more) noexcept {
  if (failed_) return false;
  if (capacity_ - size_ >= more) return true;
  size_t capacity = capacity_;
  while (capacity - size_ < more) {
    if (capacity > (SIZE_MAX >> 1)) {
      failed_ = true;
      return false;
    }
    capacity *= 2;
  }
  // The first growth leaves the work buffer for a fresh block, so the bytes so far are copied;
  // later growth reallocates the block already owned.
  char* grown = static_cast<char*>(owned_ ? mem_realloc(data_, capacity) : mem_alloc(capacity));
  if (grown == nullptr) {
    failed_ = true;
    return false;
  }
  if (!owned_) std::memcpy(grown, data_, size_);
  data_ = grown;
  capacity_ = capacity;
  owned_ = true;
  return true;
}

void Piece::append(const char* text, size_t n) noexcept {
  if (n == 0 || !reserve(n)) return;
  std::memcpy(data_ + size_, text, n);
  size_ += n;
}

void Piece::append(const char* text) noexcept {
  if (text != nullptr) append(text, std::strlen(text));
}

void Piece::append_blanks(long n) noexcept {
  if (n <= 0 || !reserve(static_cast<size_t>(n))) return;
  std::memset(data_ + size_, ' ', static_cast<size_t>(n));
  size_ += static_cast<size_t>(n);
}

// Copies each run of ordinary bytes in one append and each special byte as its reference: "a<b"
// becomes "a", "&lt;", "b".
void Piece::append_html(const char* text, size_t n) noexcept {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* ref = nullptr;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&quot;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      default:
        continue;
    }
    append(text + start, i - start);
    append(ref);
    start = i + 1;
  }
  append(text + start, n - start);
}

void Piece::append_html(const char* text) noexcept {
  if (text != nullptr) append_html(text, std::strlen(text));
}

void Piece::append_url_escaped(const char* text) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  if (text == nullptr) return;
  // Bytes are read unsigned so c >> 4 stays within kHex; a blank becomes %20, a byte 0xC3 becomes
  // %C3.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    unsigned char c = *p;
    bool plain = c == '-' || c == '.' || c == '/' || c == '@' || c == '_' ||
                 (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
      char ch = static_cast<char>(c);
      append(&ch, 1);
    } else {
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      append(esc, 3);
    }
  }
}

int Piece::write(LDAP_WRITE_CALLBACK* proc, void* parm) noexcept {
  if (failed_) return LDAP_NO_MEMORY;
  // The write procedure takes an int length; a piece never reaches that.
  int len = size_ > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size_);
  return proc(parm, data_, len);
}

// Allocates only when the caller gives no buffer; if that allocation fails, get() returns null and
// nothing is freed.
WorkBuffer::WorkBuffer(char* callers) noexcept : buffer_(callers), owned_(false) {
  if (buffer_ == nullptr) {
    buffer_ = static_cast<char*>(mem_alloc(kWorkBufferSize));
    owned_ = buffer_ != nullptr;
  }
}

WorkBuffer::~WorkBuffer() {
  if (owned_) mem_free(buffer_);
}

}  // namespace almanac
