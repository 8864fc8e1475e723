// Attribute walk elements and the hints they leave on their entries.

#include "parsing/attribute_hint.h"

#include <cstring>

#include "ber/header.h"
#include "ber/memory.h"
#include "parsing/entry.h"

namespace almanac {
namespace {

AttributeWalk* walk_record(BerElement* walk) noexcept {
  if ((walk->flags & ber::kFlagTrailer) == 0) return nullptr;
  return reinterpret_cast<AttributeWalk*>(walk + 1);
}

// The filter bit of a type (0-255), the same for every spelling that
// compares equal without regard to case: the length and up to eight
// octets from each end, with the case bit of every octet set.
unsigned type_bit(const char* type, size_t len) noexcept {
  uint64_t head = 0;
  uint64_t tail = 0;
  if (len >= 8) {
    std::memcpy(&head, type, 8);
    std::memcpy(&tail, type + len - 8, 8);
  } else {
    for (size_t i = 0; i < len; ++i) head = (head << 8) | static_cast<unsigned char>(type[i]);
  }
  constexpr uint64_t kCaseBits = 0x2020202020202020ULL;
  uint64_t h = ((head | kCaseBits) * 0x9e3779b97f4a7c15ULL) ^ ((tail | kCaseBits) + len);
  h *= 0xff51afd7ed558ccdULL;
  return static_cast<unsigned>(h >> 56);
}

// Whether an attribute between from and to has the type (len bytes),
// without regard to case, reading headers as a lookup does. The walk has
// already read these attributes this way.
bool type_among(const unsigned char* from, const unsigned char* to, const char* type, size_t len) noexcept {
  BerElement reader;
  reader.buffer = const_cast<unsigned char*>(from);
  reader.position = const_cast<unsigned char*>(from);
  reader.end = const_cast<unsigned char*>(to);
  while (reader.position < reader.end) {
    ber_len_t n = 0;
    if (ber::read_header(&reader, &n) == LBER_ERROR || ber::read_header(&reader, &n) == LBER_ERROR ||
        n > ber::bytes_left(&reader)) {
      return true;  // cannot tell: treat as seen
    }
    if (n == len && equal_nocase(reinterpret_cast<const char*>(reader.position), type, len)) return true;
    reader.position += n;
    if (ber::read_header(&reader, &n) == LBER_ERROR || n > ber::bytes_left(&reader)) {
      return true;
    }
    reader.position += n;
  }
  return false;
}

}  // namespace

BerElement* new_attribute_walk(const LDAPMessage* entry) noexcept {
  static_assert(sizeof(BerElement) % alignof(AttributeWalk) == 0);
  void* block = ber::mem_malloc(sizeof(BerElement) + sizeof(AttributeWalk));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(BerElement) + sizeof(AttributeWalk));
  auto* walk = static_cast<BerElement*>(block);
  // The walk reads the entry's own bytes and owns none of them, so it is
  // released with ldap_ber_free(ber, 0).
  BerElement reader = message_reader(entry);
  std::memcpy(block, static_cast<const void*>(&reader), ber::kReaderRecordSize);
  walk->flags |= ber::kFlagTrailer;
  return walk;
}

void start_walk(BerElement* walk) noexcept {
  AttributeWalk* w = walk_record(walk);
  if (w != nullptr) w->list_start = w->next = walk->position;
}

void note_walk_step(LDAPMessage* entry, BerElement* walk, const unsigned char* start, const char* type,
                    size_t len) noexcept {
  if (walk->buffer != message_buffer(entry) || start <= walk->buffer) return;
  auto offset = static_cast<size_t>(start - walk->buffer);
  if (offset > kHintOffsetMask) return;
  uint32_t hint = static_cast<uint32_t>(offset);
  AttributeWalk* w = walk_record(walk);
  if (w != nullptr && w->next != nullptr) {
    if (w->next != start) {
      // The element was moved by other means: attributes were passed
      // that the walk has not seen.
      w->next = nullptr;
    } else {
      unsigned bit = type_bit(type, len);
      uint64_t& word = w->seen[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      // A type the filter may have seen is compared with the attributes
      // before it; one seen before is the only kind left unverified.
      if ((word & mask) == 0 || !type_among(w->list_start, start, type, len)) hint |= kHintVerified;
      word |= mask;
      w->next = walk->position;
    }
  }
  std::atomic_ref<uint32_t>(entry->attribute_hint).store(hint, std::memory_order_relaxed);
}

}  // namespace almanac
