// Frames arbitrary bytes delivered in arbitrary splits and checks the
// result against framing the same bytes whole; aborts on any mismatch.
// Covers memory framing (ber_get_next_buffer_ext) and connection framing
// (ber_get_next through a scripted read function that also pauses, as a
// non-blocking socket would).
//
// Input: byte 0 seeds the split sizes, byte 1 selects the Sockbuf limits
// (valid tag, maximum message size, read-exact), the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ber/element.h"
#include "ber/sockbuf.h"
#include "lber.h"

namespace {

struct Framed {
  ber_tag_t tag;
  std::vector<unsigned char> contents;
  bool operator==(const Framed& o) const { return tag == o.tag && contents == o.contents; }
};

struct Outcome {
  std::vector<Framed> messages;
  ber_tag_t last = 0;
  bool operator==(const Outcome& o) const { return messages == o.messages && last == o.last; }
};

// Split sizes from a seed: a small deterministic generator.
struct Splitter {
  uint32_t state;
  size_t next() {
    state = state * 1103515245u + 12345u;
    uint32_t r = (state >> 16) & 0x7fff;
    switch (r % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + r % 7;
      case 2:
        return 1 + r % 300;
      default:
        return 1 + r % 70000;
    }
  }
};

Sockbuf* make_sockbuf(uint8_t mode) {
  Sockbuf* sb = ber_sockbuf_alloc();
  if (sb == nullptr) abort();
  if ((mode & 1) != 0) {
    ber_tag_t valid = 0x30;
    ber_sockbuf_set_option(sb, SOCKBUF_OPTION_VALID_TAG, &valid);
  }
  if ((mode & 2) != 0) {
    ber_len_t limit = 64u << (mode >> 4);
    ber_sockbuf_set_option(sb, SOCKBUF_OPTION_MAX_INCOMING, &limit);
  }
  if ((mode & 4) != 0) ber_sockbuf_set_option(sb, SOCKBUF_OPTION_READ_EXACT, sb);
  return sb;
}

Framed take(BerElement* ber, ber_tag_t tag) {
  return Framed{tag, std::vector<unsigned char>(ber->position, ber->end)};
}

// Memory framing: pieces of the given sizes (0 = all at once).
Outcome frame_memory(const uint8_t* data, size_t size, Sockbuf* sb, Splitter* split) {
  Outcome out;
  BerElement* ber = ber_alloc();
  size_t at = 0;
  size_t fed = 0;
  int stalls = 0;
  while (at < size && stalls < 4) {
    size_t step = split == nullptr ? size : split->next();
    fed = fed < at ? at : fed;
    fed = size - fed < step ? size : fed + step;
    ber_len_t len = 0;
    int consumed = 0;
    ber_tag_t tag = ber_get_next_buffer_ext(data + at, static_cast<int>(fed - at), &len, ber, &consumed, sb);
    if (consumed < 0 || static_cast<size_t>(consumed) > fed - at) abort();
    at += static_cast<size_t>(consumed);
    if (tag != LBER_DEFAULT && tag != LBER_TOO_LARGE) {
      if (len != static_cast<ber_len_t>(ber->end - ber->position)) abort();
      out.messages.push_back(take(ber, tag));
      out.last = 0;
      ber_free(ber, 1);
      ber = ber_alloc();
      stalls = 0;
      continue;
    }
    out.last = tag;
    // A refusal consumes nothing; with all the data fed and nothing taken,
    // the stream can go no further.
    if (consumed == 0 && fed == size) ++stalls;
    if (tag == LBER_TOO_LARGE) break;
  }
  ber_free(ber, 1);
  return out;
}

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at;
  Splitter* split;
  size_t chunk_left;
  bool paused;
};

int LDAP_CALLBACK script_read(LBER_SOCKET descriptor, void* buffer, int length) {
  auto* s = reinterpret_cast<Script*>(static_cast<intptr_t>(descriptor));
  if (s->at == s->size) return 0;
  if (s->split != nullptr && s->chunk_left == 0) {
    if (!s->paused && s->at > 0) {
      s->paused = true;
      return -1;
    }
    s->paused = false;
    s->chunk_left = s->split->next();
  }
  size_t n = s->size - s->at;
  if (n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
  if (s->split != nullptr && n > s->chunk_left) n = s->chunk_left;
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  if (s->split != nullptr) s->chunk_left -= n;
  return static_cast<int>(n);
}

Outcome frame_connection(const uint8_t* data, size_t size, uint8_t mode, Splitter* split) {
  Outcome out;
  Script script{data, size, 0, split, 0, false};
  Sockbuf* sb = make_sockbuf(mode);
  LBER_SOCKET d = static_cast<LBER_SOCKET>(reinterpret_cast<intptr_t>(&script));
  ber_sockbuf_set_option(sb, SOCKBUF_OPTION_DESCRIPTOR, &d);
  ber_sockbuf_set_option(sb, SOCKBUF_OPTION_READ_FUNCTION, reinterpret_cast<void*>(script_read));
  BerElement* ber = ber_alloc();
  size_t guard = 4 * size + 64;
  for (size_t calls = 0; calls < guard; ++calls) {
    ber_len_t len = 0;
    ber_tag_t tag = ber_get_next(sb, &len, ber);
    if (tag != LBER_DEFAULT) {
      out.messages.push_back(take(ber, tag));
      ber_free(ber, 1);
      ber = ber_alloc();
      continue;
    }
    // Once everything has been delivered, keep going only while the
    // read-ahead still holds bytes (a refused octet leaves the rest
    // there); a refusal that sticks ends at the guard.
    if (script.at == script.size && !script.paused && sb->read_ahead.position == sb->read_ahead.end) break;
  }
  ber_free(ber, 1);
  ber_sockbuf_free(sb);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0];
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;

  Sockbuf* sb = (mode & 3) != 0 ? make_sockbuf(mode) : nullptr;
  Outcome whole = frame_memory(data, size, sb, nullptr);
  Splitter split{seed};
  Outcome pieces = frame_memory(data, size, sb, &split);
  if (!(whole == pieces)) abort();
  ber_sockbuf_free(sb);

  Outcome conn_whole = frame_connection(data, size, mode, nullptr);
  Splitter split2{seed ^ 0x5a5a};
  Outcome conn_pieces = frame_connection(data, size, mode, &split2);
  if (!(conn_whole.messages == conn_pieces.messages)) abort();
  return 0;
}
