// One piece of formatted entry output, composed before it goes to the
// application's write procedure.
//
// Pieces are composed in the work buffer (the caller's, or one the
// formatter allocates), but a long DN or value can make a piece longer
// than any fixed buffer. Rather than write past the buffer or cut the
// piece, a piece that outgrows it moves into a larger block from the
// allocation hooks for as long as it is being built. Everything that
// comes from outside (values, labels, names) is appended through the
// escaping forms in HTML output, so it stays text in the page.
#ifndef ALMANAC_UTILITIES_FORMAT_PIECE_H
#define ALMANAC_UTILITIES_FORMAT_PIECE_H

#include <cstddef>

#include "ldap.h"

namespace almanac {

// The size of a work buffer: the library allocates one of this size when
// the caller gives none, and a caller's buffer must hold at least this.
inline constexpr size_t kWorkBufferSize = 8192;

class Piece {
 public:
  // buffer: the work buffer of kWorkBufferSize bytes.
  explicit Piece(char* buffer) noexcept : data_(buffer), capacity_(kWorkBufferSize) {}
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  ~Piece();

  // Starts a new piece (keeping a larger block if one was taken).
  void clear() noexcept { size_ = 0; }

  void append(const char* text, size_t n) noexcept;
  void append(const char* text) noexcept;
  // n blanks (none for n <= 0).
  void append_blanks(long n) noexcept;
  // text with &, <, >, " and ' written as character references.
  void append_html(const char* text) noexcept;
  void append_html(const char* text, size_t n) noexcept;
  // text with every byte but the hyphen, full stop, slash, digits, the at
  // sign, letters and the underscore written as %XX.
  void append_url_escaped(const char* text) noexcept;

  // False once memory ran out while the piece grew; what was appended
  // after that is lost.
  bool ok() const noexcept { return !failed_; }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

  // Hands the piece to the write procedure; returns its answer (or
  // LDAP_NO_MEMORY without calling it when the piece is incomplete).
  int write(LDAP_WRITE_CALLBACK* proc, void* parm) noexcept;

 private:
  bool reserve(size_t more) noexcept;

  char* data_;
  size_t capacity_;
  size_t size_ = 0;
  bool owned_ = false;
  bool failed_ = false;
};

// The work buffer of one formatting call: the caller's, or one allocated
// for the call and freed with it.
class WorkBuffer {
 public:
  explicit WorkBuffer(char* callers) noexcept;
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  ~WorkBuffer();
  char* get() const noexcept { return buffer_; }

 private:
  char* buffer_;
  bool owned_;
};

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_FORMAT_PIECE_H
