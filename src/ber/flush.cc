// ber_flush: writing an encoded element through a Sockbuf, resumably. A
// write that cannot complete leaves transfer_position at the first unsent
// byte so that a later call continues there.

#include <cstring>

#include "ber/element.h"
#include "ber/sockbuf.h"
#include "platform/socket_io.h"

using namespace almanac::ber;

namespace {

void copy_out(Sockbuf* sb, const unsigned char* bytes, ber_len_t n) {
  if (n > 0) almanac::platform::descriptor_write(static_cast<int>(sb->copy_descriptor), bytes, n);
}

// A complete write forgets its progress, so that flushing the element
// again sends the whole message again instead of nothing.
void finish(BerElement* ber, int free_element) {
  if (free_element != 0) {
    ber_free(ber, 1);
  } else {
    ber->transfer_position = nullptr;
  }
}

}  // namespace

extern "C" int LDAP_CALL ber_flush(Sockbuf* sb, BerElement* ber, int free_element) {
  if (sb == nullptr || ber == nullptr || ber->buffer == nullptr) return -1;
  if (ber->transfer_position == nullptr) ber->transfer_position = ber->buffer;
  if (ber->transfer_position >= ber->end || ber->transfer_position > ber->position) return -1;
  ber_len_t r = span(ber->transfer_position, ber->position);

  // Under stream layers the bytes must pass through them; the gather-write
  // function sits below them, at the transport.
  if (sb->io_functions.gather_write != nullptr && sb->layers == nullptr) {
    // The gather list carries the bytes still to be sent, so that an
    // application's gather-write function receives the message itself.
    std::memset(ber->gather_list, 0, sizeof(ber->gather_list));
    ber->gather_list[0].base = reinterpret_cast<char*>(ber->transfer_position);
    ber->gather_list[0].length = r;
    ber_len_t total = 0;
    for (const BerGatherEntry& e : ber->gather_list) {
      if (e.base != nullptr) total += e.length;
    }
    int result = sb->io_functions.gather_write(static_cast<int>(sb->descriptor), ber->gather_list,
                                               BER_GATHER_LIST_LENGTH, sb->io_functions.argument);
    if (result < 0) return result;
    ber_len_t sent = static_cast<ber_len_t>(result) < total ? static_cast<ber_len_t>(result) : total;
    if ((sb->sockbuf_flags & kSockbufCopyOutput) != 0) copy_out(sb, ber->transfer_position, sent);
    ber->transfer_position += sent;
    ber_len_t left = total - sent;
    // The element is released only once every byte is out; until then it
    // stays the caller's so that the write can be resumed.
    if (left == 0) finish(ber, free_element);
    return static_cast<int>(left);
  }

  if ((sb->sockbuf_flags & kSockbufCopyOutputOnly) != 0) {
    long written = almanac::platform::descriptor_write(static_cast<int>(sb->copy_descriptor), ber->transfer_position, r);
    if (written > 0) ber->transfer_position += written;
    if (free_element != 0 && written >= 0 && static_cast<ber_len_t>(written) == r) ber_free(ber, 1);
    return static_cast<int>(written);
  }

  while (r > 0) {
    long n = sockbuf_write(sb, ber->transfer_position, r);
    if (n <= 0) return -1;
    ber_len_t sent = static_cast<ber_len_t>(n) < r ? static_cast<ber_len_t>(n) : r;
    // The copy receives exactly the bytes that went to the connection, so
    // a resumed flush does not copy anything twice.
    if ((sb->sockbuf_flags & kSockbufCopyOutput) != 0) copy_out(sb, ber->transfer_position, sent);
    ber->transfer_position += sent;
    r -= sent;
  }
  finish(ber, free_element);
  return 0;
}
