// Sockbuf records: creation, options, and the buffered read and plain
// write every framing and flushing call goes through.

#include "ber/sockbuf.h"

#include <climits>
#include <cstring>
#include <new>

#include "ber/memory.h"
#include "platform/socket.h"
#include "platform/socket_io.h"

using namespace almanac::ber;

namespace {

// Adapters that let the plain read and write functions (options 64 and
// 128) sit in the I/O-function record; the Sockbuf is their argument.
int LDAP_CALLBACK plain_read_adapter(int, void* buffer, int length, void* argument) {
  // The descriptor from the I/O-function record is ignored and the Sockbuf's own descriptor goes
  // to the plain function. A Sockbuf with only a write function set gets -1 from every read here.
  auto* sb = static_cast<Sockbuf*>(argument);
  if (sb->read_function == nullptr) return -1;
  return sb->read_function(sb->descriptor, buffer, length);
}

int LDAP_CALLBACK plain_write_adapter(int, const void* buffer, int length, void* argument) {
  auto* sb = static_cast<Sockbuf*>(argument);
  if (sb->write_function == nullptr) return -1;
  return sb->write_function(sb->descriptor, buffer, length);
}

// Replaces the whole I/O-function record, so functions installed earlier through the I/O-functions
// option are dropped. Its argument points at the Sockbuf, which is how transport_read and
// transport_write hand the adapters this record.
void install_adapters(Sockbuf* sb) {
  sb->io_functions.size = SOCKBUF_IO_FUNCTIONS_SIZE;
  sb->io_functions.read = plain_read_adapter;
  sb->io_functions.write = plain_write_adapter;
  sb->io_functions.argument = sb;
  sb->io_functions.gather_write = nullptr;
}

void set_flag(Sockbuf* sb, int bit, bool on) {
  if (on) {
    sb->sockbuf_flags |= bit;
  } else {
    sb->sockbuf_flags &= ~bit;
  }
}

// Leaves the element empty, so sockbuf_read allocates a fresh buffer when it next needs one. A
// buffer marked kFlagBufferNotOwned is not freed here.
void release_read_ahead(Sockbuf* sb) {
  BerElement& ra = sb->read_ahead;
  if (ra.buffer != nullptr && (ra.flags & kFlagBufferNotOwned) == 0) mem_free(ra.buffer);
  ra.buffer = ra.position = ra.end = nullptr;
  ra.flags = 0;
}

// Anything below kReadAheadSize, 0 included, gives kReadAheadSize: 0 gives 8192, and 65536 gives
// 65536.
ber_len_t read_ahead_size(const Sockbuf* sb) {
  return sb->read_ahead_capacity > kReadAheadSize ? sb->read_ahead_capacity : kReadAheadSize;
}

}  // namespace

namespace almanac::ber {

// With no buffer yet, only the capacity is recorded, and sockbuf_read allocates that size later.
// With a buffer, the unread bytes move to the front of a new block of the new size, so shrinking
// works too when they fit. For example, 10000 unread bytes refuse a shrink to 8192 and leave
// everything as it was.
bool set_read_ahead_capacity(Sockbuf* sb, ber_len_t capacity) noexcept {
  if (capacity < kReadAheadSize) capacity = kReadAheadSize;
  if (capacity == read_ahead_size(sb)) return true;
  BerElement& ra = sb->read_ahead;
  if (ra.buffer != nullptr) {
    ber_len_t held = span(ra.position, ra.end);
    if (held > capacity) return false;
    auto* buffer = static_cast<unsigned char*>(mem_malloc(capacity));
    if (buffer == nullptr) return false;
    if (held > 0) std::memcpy(buffer, ra.position, held);
    // Runs after the copy because it frees the old block the bytes came from; it also clears the
    // element's flags.
    release_read_ahead(sb);
    ra.buffer = ra.position = buffer;
    ra.end = buffer + held;
  }
  sb->read_ahead_capacity = capacity;
  return true;
}

long sockbuf_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept {
  BerElement& ra = sb->read_ahead;
  ber_len_t copied = 0;
  const ber_len_t size = read_ahead_size(sb);
  // Each pass either serves buffered bytes or fills from the stack. The loop ends when n bytes are
  // copied, memory runs out, or a read returns 0 or less. Example with size 8192 and n 20000: a
  // direct read of 12000 leaves n at 8000, which is under size, so the next pass fills the buffer
  // and copies from it.
  while (n > 0) {
    ber_len_t held = ra.buffer == nullptr ? 0 : span(ra.position, ra.end);
    if (held > 0) {
      ber_len_t take = n < held ? n : held;
      std::memcpy(dst + copied, ra.position, take);
      ra.position += take;
      copied += take;
      n -= take;
      continue;
    }
    if (ra.buffer == nullptr) {
      ra.buffer = static_cast<unsigned char*>(mem_malloc(size));
      if (ra.buffer == nullptr) break;
      ra.flags = 0;
      ra.position = ra.end = ra.buffer;
    }
    // A request at least as large as the read-ahead buffer is read straight
    // into the destination: the bytes are not copied twice, and nothing
    // beyond what was asked for is taken from the connection.
    const bool direct = n >= size;
    unsigned char* into = direct ? dst + copied : ra.buffer;
    // A direct read is capped at 0x7fffffff. A buffered read asks for a whole buffer, or only for
    // n when read-exact is set.
    ber_len_t ask = direct ? (n > 0x7fffffffU ? 0x7fffffffU : n)
                           : ((sb->sockbuf_flags & kSockbufReadExact) != 0 && n < size ? n : size);
    long got = stack_read(sb, into, ask);
    // End of stream and -1 both stop the loop. Bytes already copied are still returned, so the
    // condition shows on the next call.
    if (got <= 0) break;
    if (direct) {
      // Here too a claimed count above ask is cut to ask, so copied never passes what dst was
      // offered.
      if (static_cast<unsigned long>(got) > ask) got = static_cast<long>(ask);
      copied += static_cast<ber_len_t>(got);
      n -= static_cast<ber_len_t>(got);
      continue;
    }
    // A function that claims more than it was given must not make us read
    // past the buffer.
    if (static_cast<unsigned long>(got) > ask) got = static_cast<long>(ask);
    ra.position = ra.buffer;
    ra.end = ra.buffer + got;
  }
  // An end of stream with nothing copied also gives -1, not 0.
  return copied > 0 ? static_cast<long>(copied) : -1;
}

long sockbuf_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept {
  return stack_write(sb, src, n);
}

long transport_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept {
  // The I/O functions take an int count, so larger requests are cut to INT_MAX and the caller gets
  // a short count.
  int count = n > static_cast<ber_len_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  if (sb->io_functions.read != nullptr) {
    return sb->io_functions.read(static_cast<int>(sb->descriptor), dst, count, sb->io_functions.argument);
  }
  if ((sb->sockbuf_flags & kSockbufReadAvailableOnly) != 0) {
    return almanac::platform::socket_receive_available(sb->descriptor, dst, static_cast<size_t>(count));
  }
  return almanac::platform::socket_receive(sb->descriptor, dst, static_cast<size_t>(count));
}

namespace {

long raw_transport_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept {
  // Function-based writes take an int count; larger messages go in pieces.
  int count = n > static_cast<ber_len_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  if (sb->io_functions.write != nullptr) {
    return sb->io_functions.write(static_cast<int>(sb->descriptor), src, count, sb->io_functions.argument);
  }
  return almanac::platform::socket_send(sb->descriptor, src, static_cast<size_t>(count));
}

bool would_block(int err) noexcept {
  return err == almanac::platform::error_number(almanac::platform::NetError::kWouldBlock) ||
         err == 11 /* EAGAIN on most systems */;
}

bool append_held(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept {
  // Growth starts at 1024 and doubles until the bytes fit. With 900 held in 1024 and n 3000, 2048
  // leaves only 1148, so 4096 is chosen. On failure the Sockbuf keeps its old block, size and
  // contents.
  if (n > sb->held_capacity - sb->held_length) {
    ber_len_t capacity = sb->held_capacity == 0 ? 1024 : sb->held_capacity * 2;
    while (capacity - sb->held_length < n) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(mem_realloc(sb->held_output, capacity));
    if (grown == nullptr) return false;
    sb->held_output = grown;
    sb->held_capacity = capacity;
  }
  std::memcpy(sb->held_output + sb->held_length, src, n);
  sb->held_length += n;
  return true;
}

}  // namespace

long transport_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept {
  // With no hold open and nothing held, the bytes go straight out and a partial count may come
  // back. Otherwise, once the bytes are appended, the full n is reported.
  if (sb->hold_depth == 0 && sb->held_length == 0) return raw_transport_write(sb, src, n);
  // Bytes go after those already held, in order. Without memory to hold
  // them, what is held goes first and these follow on their own.
  if (!append_held(sb, src, n)) {
    // If sending the held bytes fails, would-block included, -1 comes back and the new bytes were
    // neither held nor sent, so the caller repeats them.
    if (send_held_output(sb) != 0) return -1;
    return raw_transport_write(sb, src, n);
  }
  if (sb->hold_depth > 0) return static_cast<long>(n);
  // The bytes are taken: a refusal for want of room leaves them held until
  // the next write, or until the engine sends them before it waits.
  if (send_held_output(sb) != 0 && !would_block(almanac::platform::socket_error())) {
    return -1;
  }
  return static_cast<long>(n);
}

// Holds nest as a count, and closing one more than was opened leaves the count at zero. Closing
// the last hold sends nothing by itself.
void hold_output(Sockbuf* sb, bool on) noexcept {
  if (on) {
    ++sb->hold_depth;
  } else if (sb->hold_depth > 0) {
    --sb->hold_depth;
  }
}

int send_held_output(Sockbuf* sb) noexcept {
  ber_len_t sent = 0;
  int rc = 0;
  // A count above what was offered is clamped, so sent never exceeds held_length.
  while (sent < sb->held_length) {
    long n = raw_transport_write(sb, sb->held_output + sent, sb->held_length - sent);
    if (n <= 0) {
      rc = -1;
      break;
    }
    ber_len_t took = static_cast<ber_len_t>(n);
    sent += took < sb->held_length - sent ? took : sb->held_length - sent;
  }
  // Unsent bytes move to the front so that later appends follow them. Example: with 5000 held, a
  // write takes 3000 and the next one would block, so 2000 bytes stay at the front and -1 is
  // returned.
  if (sent > 0 && sent < sb->held_length) {
    std::memmove(sb->held_output, sb->held_output + sent, sb->held_length - sent);
  }
  sb->held_length -= sent;
  return rc;
}

}  // namespace almanac::ber

extern "C" Sockbuf* LDAP_CALL ber_sockbuf_alloc(void) {
  void* block = mem_calloc(1, sizeof(Sockbuf));
  if (block == nullptr) return nullptr;
  // The block is zeroed again after construction, so every field is zero whatever the constructor
  // sets. That means no layers, nothing held, no hold open, a read_ahead_capacity of 0
  // (kReadAheadSize) and no I/O functions (socket calls).
  auto* sb = new (block) Sockbuf;
  std::memset(static_cast<void*>(sb), 0, sizeof(*sb));
  return sb;
}

extern "C" void LDAP_CALL ber_sockbuf_free(Sockbuf* sb) {
  if (sb == nullptr) return;
  // Layers close first, without a clean close, while the read-ahead buffer, the held output and
  // the record they point back to still exist. Held bytes are then dropped, not sent.
  close_layers(sb, false);
  release_read_ahead(sb);
  mem_free(sb->held_output);
  mem_free(sb);
}

extern "C" void LDAP_CALL ber_sockbuf_free_data(Sockbuf* sb) {
  if (sb == nullptr) return;
  release_read_ahead(sb);
}

extern "C" int LDAP_CALL ber_sockbuf_set_option(Sockbuf* sb, int option, void* value) {
  if (sb == nullptr) return -1;
  switch (option) {
    case SOCKBUF_OPTION_COPY_OUTPUT:
    case SOCKBUF_OPTION_COPY_OUTPUT_ONLY:
    case SOCKBUF_OPTION_READ_EXACT:
      // The pointer itself is the switch; what it points to is not read.
      set_flag(sb, option, value != nullptr);
      return 0;
    case SOCKBUF_OPTION_MAX_INCOMING:
      // A non-null value points to the limit; null clears both the limit and the flag.
      if (value != nullptr) {
        sb->max_incoming = *static_cast<const ber_len_t*>(value);
        set_flag(sb, kSockbufMaxIncoming, true);
      } else {
        sb->max_incoming = 0;
        set_flag(sb, kSockbufMaxIncoming, false);
      }
      return 0;
    case SOCKBUF_OPTION_DESCRIPTOR:
      if (value == nullptr) return -1;
      sb->descriptor = *static_cast<const LBER_SOCKET*>(value);
      return 0;
    case SOCKBUF_OPTION_COPY_DESCRIPTOR:
      if (value == nullptr) return -1;
      sb->copy_descriptor = *static_cast<const LBER_SOCKET*>(value);
      return 0;
    // The pointer is taken as the function itself. Setting either function installs both adapters
    // over the I/O-function record.
    case SOCKBUF_OPTION_READ_FUNCTION:
      sb->read_function = reinterpret_cast<BERSockbufReadFunction>(value);
      install_adapters(sb);
      return 0;
    case SOCKBUF_OPTION_WRITE_FUNCTION:
      sb->write_function = reinterpret_cast<BERSockbufWriteFunction>(value);
      install_adapters(sb);
      return 0;
    case SOCKBUF_OPTION_IO_FUNCTIONS: {
      // Clearing the record makes reads and writes fall back to the socket.
      if (value == nullptr) {
        std::memset(&sb->io_functions, 0, sizeof(sb->io_functions));
        return 0;
      }
      const auto* fns = static_cast<const SockbufIoFunctions*>(value);
      // The caller's size field picks the layout. A full record is copied whole; a short one
      // supplies only read, write and argument, and gather_write is cleared. Any other size is
      // refused.
      if (fns->size == SOCKBUF_IO_FUNCTIONS_SIZE) {
        sb->io_functions = *fns;
        return 0;
      }
      if (fns->size == SOCKBUF_IO_FUNCTIONS_SIZE_SHORT) {
        sb->io_functions.size = SOCKBUF_IO_FUNCTIONS_SIZE;
        sb->io_functions.read = fns->read;
        sb->io_functions.write = fns->write;
        sb->io_functions.argument = fns->argument;
        sb->io_functions.gather_write = nullptr;
        return 0;
      }
      return -1;
    }
    case SOCKBUF_OPTION_VALID_TAG:
      if (value == nullptr) return -1;
      sb->valid_tag = *static_cast<const ber_tag_t*>(value);
      set_flag(sb, kSockbufValidTag, true);
      return 0;
    case SOCKBUF_OPTION_IO_ARGUMENT:
      if (value == nullptr) return -1;
      sb->io_functions.argument = value;
      return 0;
    default:
      return -1;
  }
}

extern "C" int LDAP_CALL ber_sockbuf_get_option(Sockbuf* sb, int option, void* value) {
  if (sb == nullptr || value == nullptr) return -1;
  switch (option) {
    case SOCKBUF_OPTION_COPY_OUTPUT:
    case SOCKBUF_OPTION_COPY_OUTPUT_ONLY:
    case SOCKBUF_OPTION_READ_EXACT:
      *static_cast<int*>(value) = sb->sockbuf_flags & option;
      return 0;
    case SOCKBUF_OPTION_MAX_INCOMING:
      *static_cast<int*>(value) = static_cast<int>(sb->max_incoming);
      return 0;
    case SOCKBUF_OPTION_DESCRIPTOR:
      *static_cast<LBER_SOCKET*>(value) = sb->descriptor;
      return 0;
    case SOCKBUF_OPTION_COPY_DESCRIPTOR:
      *static_cast<LBER_SOCKET*>(value) = sb->copy_descriptor;
      return 0;
    case SOCKBUF_OPTION_READ_FUNCTION:
      *static_cast<BERSockbufReadFunction*>(value) = sb->read_function;
      return 0;
    case SOCKBUF_OPTION_WRITE_FUNCTION:
      *static_cast<BERSockbufWriteFunction*>(value) = sb->write_function;
      return 0;
    case SOCKBUF_OPTION_IO_FUNCTIONS: {
      auto* fns = static_cast<SockbufIoFunctions*>(value);
      // As with set, the size in the caller's record picks the layout, and a short record receives
      // only the three fields it has.
      if (fns->size == SOCKBUF_IO_FUNCTIONS_SIZE) {
        *fns = sb->io_functions;
        fns->size = SOCKBUF_IO_FUNCTIONS_SIZE;
        return 0;
      }
      if (fns->size == SOCKBUF_IO_FUNCTIONS_SIZE_SHORT) {
        fns->read = sb->io_functions.read;
        fns->write = sb->io_functions.write;
        fns->argument = sb->io_functions.argument;
        return 0;
      }
      return -1;
    }
    case SOCKBUF_OPTION_VALID_TAG:
      *static_cast<int*>(value) = static_cast<int>(sb->valid_tag);
      return 0;
    case SOCKBUF_OPTION_IO_ARGUMENT:
      *static_cast<void**>(value) = sb->io_functions.argument;
      return 0;
    default:
      return -1;
  }
}
