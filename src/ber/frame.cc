// Framing: cutting whole BER elements (one LDAP message each) out of a byte
// stream, from a Sockbuf (ber_get_next) or from memory the caller supplies
// (ber_get_next_buffer_ext), which share the reading of the length
// (take_length). Both keep their progress in the element, so a
// message arriving one byte at a time, or many messages in one read, frame
// identically. The contents buffer grows as bytes arrive: an announced
// length is never trusted for an allocation larger than what has been
// received justifies.

#include <cstring>

#include "ber/element.h"
#include "ber/memory.h"
#include "ber/sockbuf.h"
#include "platform/socket_io.h"

using namespace almanac::ber;

namespace {

// The most a framing buffer is given before the bytes to fill it arrive.
constexpr ber_len_t kFirstChunk = 64 * 1024;

constexpr ber_len_t kMaxLengthOctets = 4;

ber_len_t capacity_of(const BerElement* ber) noexcept {
  return ber->buffer == nullptr ? 0 : span(ber->buffer, ber->end);
}

// Makes the framing buffer of the message being framed (content_length
// bytes) hold at least `wanted` bytes, keeping the bytes already filled.
// It grows to at least twice its old capacity (and at least min_step), but
// never beyond the message's length, so the memory held stays within a
// small factor of the bytes actually received. Returns false when memory
// runs out, leaving the buffer as it was.
bool ensure_frame_room(BerElement* ber, ber_len_t wanted, ber_len_t min_step) noexcept {
  ber_len_t capacity = capacity_of(ber);
  if (wanted <= capacity && ber->buffer != nullptr) return true;
  ber_len_t step = capacity > min_step ? capacity : min_step;
  ber_len_t target = ber->content_length - capacity < step ? ber->content_length : capacity + step;
  if (target < wanted) target = wanted;
  if (target == 0) target = 1;
  ber_len_t filled = ber->transfer_position == nullptr ? 0 : span(ber->buffer, ber->transfer_position);
  auto* fresh = static_cast<unsigned char*>(mem_calloc(1, target));
  if (fresh == nullptr) return false;
  if (filled > 0) std::memcpy(fresh, ber->buffer, filled);
  if ((ber->flags & kFlagBufferNotOwned) == 0) mem_free(ber->buffer);
  ber->flags &= ~kFlagBufferNotOwned;
  ber->buffer = fresh;
  ber->end = fresh + target;
  ber->position = fresh;
  ber->transfer_position = fresh + filled;
  return true;
}

ber_len_t assemble_length(const unsigned char* octets, ber_len_t n) noexcept {
  ber_len_t value = 0;
  for (ber_len_t i = 0; i < n; ++i) value = (value << 8) | octets[i];
  return value;
}

bool read_one(Sockbuf* sb, unsigned char* out) noexcept { return sockbuf_read(sb, out, 1) == 1; }

enum class LengthStep {
  kComplete,       // *length holds the contents' length
  kTooManyOctets,  // a long form of more than four octets
  kNeedMore,       // the source ran dry; the octets held so far stay held
};

// The length of the element being framed, the step both framers share. The
// first length octet is in length_octets[0]; a long form's further octets
// are taken from next_octet into length_octets[1..] and counted in
// header_progress, which stands at first_held once only the first octet is
// held (each framer counts its header in its own way). For the short form,
// *octets is 1; for the long form, 1 + the number of further octets.
template <typename NextOctet>
LengthStep take_length(BerElement* ber, int first_held, NextOctet next_octet, ber_len_t* length,
                       ber_len_t* octets) noexcept {
  const unsigned char first = ber->length_octets[0];
  if (first < 0x80) {
    *length = first;
    *octets = 1;
    return LengthStep::kComplete;
  }
  const ber_len_t n = first & 0x7fU;
  if (n > kMaxLengthOctets) return LengthStep::kTooManyOctets;
  while (static_cast<ber_len_t>(ber->header_progress - first_held) < n) {
    unsigned char octet;
    if (!next_octet(&octet)) return LengthStep::kNeedMore;
    ber->length_octets[1 + (ber->header_progress - first_held)] = octet;
    ++ber->header_progress;
  }
  *length = assemble_length(ber->length_octets + 1, n);
  *octets = n + 1;
  return LengthStep::kComplete;
}

}  // namespace

extern "C" ber_tag_t LDAP_CALL ber_get_next(Sockbuf* sb, ber_len_t* len, BerElement* ber) {
  if (sb == nullptr || len == nullptr || ber == nullptr) return LBER_DEFAULT;
  const bool check_tag = (sb->sockbuf_flags & kSockbufValidTag) != 0;
  if (ber->transfer_position == nullptr) {
    ber_len_t header_read = 0;
    if (ber->header_progress == 0) {
      unsigned char octet;
      // Tags of several octets never start an LDAP message and are not
      // accepted here.
      if (!read_one(sb, &octet) || (octet & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) {
        ber->tag = LBER_DEFAULT;
        *len = 0;
        return LBER_DEFAULT;
      }
      ber->tag_octets[0] = octet;
      ber->gather_list[0].length = 1;
      ber->tag = octet;
      ber->header_progress = 1;
      header_read = 1;
    }
    // A refused tag stays refused on every later call, so the rest of a
    // foreign message is never framed.
    if (check_tag && ber->tag != sb->valid_tag) {
      *len = header_read;
      return LBER_DEFAULT;
    }
    if (ber->header_progress == 1) {
      unsigned char octet;
      if (!read_one(sb, &octet)) {
        *len = header_read;
        return LBER_DEFAULT;
      }
      ber->length_octets[0] = octet;
      ber->header_progress = 2;
      ++header_read;
    }
    ber_len_t length = 0;
    ber_len_t length_size = 0;
    auto next_octet = [&](unsigned char* octet) {
      if (!read_one(sb, octet)) return false;
      ++header_read;
      return true;
    };
    if (take_length(ber, 2, next_octet, &length, &length_size) != LengthStep::kComplete) {
      *len = header_read;
      return LBER_DEFAULT;
    }
    ber->gather_list[1].length = length_size;
    if ((sb->sockbuf_flags & kSockbufMaxIncoming) != 0 && length > sb->max_incoming) return LBER_DEFAULT;
    // Reuse the element's buffer when the message fits; otherwise start a
    // buffer that grows as the contents arrive.
    ber->content_length = length;
    if (ber->buffer == nullptr || capacity_of(ber) < length) {
      ber_len_t first_chunk = length < kFirstChunk ? length : kFirstChunk;
      if (ber->buffer == nullptr || capacity_of(ber) < first_chunk) {
        if ((ber->flags & kFlagBufferNotOwned) == 0) mem_free(ber->buffer);
        ber->buffer = ber->position = ber->end = nullptr;
        ber->flags &= ~kFlagBufferNotOwned;
        ber->transfer_position = nullptr;
        if (first_chunk == 0) first_chunk = 1;
        auto* fresh = static_cast<unsigned char*>(mem_calloc(1, first_chunk));
        if (fresh == nullptr) return LBER_DEFAULT;
        ber->buffer = fresh;
        ber->end = fresh + first_chunk;
      }
    } else {
      ber->end = ber->buffer + length;
    }
    ber->header_progress = 0;
    ber->position = ber->buffer;
    ber->transfer_position = ber->buffer;
  }

  // Contents.
  ber_len_t content_read = 0;
  for (;;) {
    ber_len_t filled = span(ber->buffer, ber->transfer_position);
    if (filled >= ber->content_length) break;
    if (!ensure_frame_room(ber, filled + 1, kFirstChunk)) {
      *len = content_read;
      return LBER_DEFAULT;
    }
    ber_len_t room = span(ber->transfer_position, ber->end);
    ber_len_t want = ber->content_length - filled;
    if (want > room) want = room;
    long got = sockbuf_read(sb, ber->transfer_position, want);
    if (got <= 0) {
      *len = content_read;
      return LBER_DEFAULT;
    }
    ber->transfer_position += got;
    content_read += static_cast<ber_len_t>(got);
  }
  *len = content_read;
  ber->transfer_position = nullptr;
  ber->gather_list[3].length = ber->content_length;
  ber->position = ber->buffer;
  ber->end = ber->buffer + ber->content_length;
  return ber->tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_next_buffer_ext(const void* data, int size, ber_len_t* len, BerElement* ber,
                                                       int* consumed, Sockbuf* sb) {
  if (len == nullptr || ber == nullptr || consumed == nullptr || (data == nullptr && size > 0)) return LBER_DEFAULT;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const ber_len_t available = size > 0 ? static_cast<ber_len_t>(size) : 0;
  ber_len_t used = 0;
  *consumed = 0;
  if (ber->transfer_position == nullptr) {
    if (ber->tag == LBER_DEFAULT) {
      // The tag, up to four octets; octets of a tag split across calls
      // are held in the element and the tag is completed by the next call.
      for (;;) {
        int held = ber->tag_progress;
        bool complete = held > 0 && (held == 1 ? (ber->tag_octets[0] & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK
                                               : (ber->tag_octets[held - 1] & LBER_MORE_TAG_MASK) == 0);
        if (complete) break;
        if (held == 4) {
          almanac::platform::set_socket_error(almanac::platform::error_invalid_argument());
          *consumed = static_cast<int>(used);
          return LBER_DEFAULT;
        }
        if (used == available) {
          *consumed = static_cast<int>(used);
          return LBER_DEFAULT;
        }
        ber->tag_octets[ber->tag_progress++] = bytes[used++];
      }
      ber_tag_t tag = 0;
      for (int i = 0; i < ber->tag_progress; ++i) tag = (tag << 8) | ber->tag_octets[i];
      ber->tag = tag;
      ber->tag_progress = 0;
    }
    if (sb != nullptr && (sb->sockbuf_flags & kSockbufValidTag) != 0 && ber->tag != sb->valid_tag) {
      almanac::platform::set_socket_error(almanac::platform::error_invalid_argument());
      *consumed = 0;
      return LBER_DEFAULT;
    }
    *len = 0;
    // header_progress counts the length octets held, the first included.
    if (ber->header_progress == 0) {
      if (used == available) {
        *consumed = static_cast<int>(used);
        return LBER_DEFAULT;
      }
      ber->length_octets[0] = bytes[used++];
      ber->header_progress = 1;
    }
    ber_len_t length = 0;
    ber_len_t length_size = 0;
    auto next_octet = [&](unsigned char* octet) {
      if (used == available) return false;
      *octet = bytes[used++];
      return true;
    };
    switch (take_length(ber, 1, next_octet, &length, &length_size)) {
      case LengthStep::kComplete:
        break;
      case LengthStep::kTooManyOctets:
        almanac::platform::set_socket_error(almanac::platform::error_message_too_long());
        *consumed = 0;
        return LBER_TOO_LARGE;
      case LengthStep::kNeedMore:
        *consumed = static_cast<int>(used);
        return LBER_DEFAULT;
    }
    *len = length;
    if (sb != nullptr && (sb->sockbuf_flags & kSockbufMaxIncoming) != 0 && length > sb->max_incoming) {
      almanac::platform::set_socket_error(almanac::platform::error_message_too_long());
      *consumed = 0;
      return LBER_TOO_LARGE;
    }
    ber->content_length = length;
    // An element without a buffer gets one sized by the bytes at hand;
    // it grows below as more arrive. A failure leaves the header held,
    // so the next call retries.
    if (ber->buffer == nullptr) {
      ber_len_t here = available - used;
      if (!ensure_frame_room(ber, length < here ? length : here, 0)) {
        *consumed = static_cast<int>(used);
        return LBER_DEFAULT;
      }
    }
    ber->header_progress = 0;
    ber->position = ber->buffer;
    ber->transfer_position = ber->buffer;
  }

  // Contents: take what this call's data holds, growing the buffer only
  // for bytes that are actually here.
  ber_len_t filled = span(ber->buffer, ber->transfer_position);
  ber_len_t want = ber->content_length - filled;
  ber_len_t here = available - used;
  ber_len_t take = want < here ? want : here;
  if (take > 0) {
    if (!ensure_frame_room(ber, filled + take, 0)) {
      *consumed = static_cast<int>(used);
      return LBER_DEFAULT;
    }
    std::memcpy(ber->transfer_position, bytes + used, take);
    ber->transfer_position += take;
    used += take;
  }
  *consumed = static_cast<int>(used);
  if (filled + take < ber->content_length) return LBER_DEFAULT;
  *len = ber->content_length;
  ber->position = ber->buffer;
  ber->end = ber->buffer + ber->content_length;
  return ber->tag;
}

extern "C" ber_tag_t LDAP_CALL ber_get_next_buffer(const void* data, int size, ber_len_t* len, BerElement* ber,
                                                   int* consumed) {
  return ber_get_next_buffer_ext(data, size, len, ber, consumed, nullptr);
}
