// The stack of stream layers of a Sockbuf: pushing, finding and closing
// layers, and reading and writing through them down to the transport.
#include "ber/stream_layer.h"

#include "ber/memory.h"
#include "ber/sockbuf.h"

namespace almanac::ber {

void push_layer(Sockbuf* sb, StreamLayer* layer) noexcept {
  layer->sockbuf = sb;
  layer->below = sb->layers;
  sb->layers = layer;
}

StreamLayer* find_layer(const Sockbuf* sb, int kind) noexcept {
  for (StreamLayer* l = sb->layers; l != nullptr; l = l->below) {
    if (l->kind == kind) return l;
  }
  return nullptr;
}

void close_layers(Sockbuf* sb, bool clean) noexcept {
  while (sb->layers != nullptr) {
    StreamLayer* top = sb->layers;
    // The layer may still write through the ones below while it closes, so
    // it leaves the stack only afterwards.
    top->ops->close(top, clean);
    sb->layers = top->below;
    mem_free(top);
  }
}

long read_below(StreamLayer* layer, unsigned char* dst, ber_len_t n) noexcept {
  if (layer->below != nullptr) return layer->below->ops->read(layer->below, dst, n);
  return transport_read(layer->sockbuf, dst, n);
}

long write_below(StreamLayer* layer, const unsigned char* src, ber_len_t n) noexcept {
  if (layer->below != nullptr) return layer->below->ops->write(layer->below, src, n);
  return transport_write(layer->sockbuf, src, n);
}

long stack_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept {
  if (sb->layers != nullptr) return sb->layers->ops->read(sb->layers, dst, n);
  return transport_read(sb, dst, n);
}

long stack_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept {
  if (sb->layers != nullptr) return sb->layers->ops->write(sb->layers, src, n);
  return transport_write(sb, src, n);
}

bool has_pending_input(const Sockbuf* sb) noexcept {
  const BerElement& ra = sb->read_ahead;
  if (ra.buffer != nullptr && ra.end > ra.position) return true;
  for (const StreamLayer* l = sb->layers; l != nullptr; l = l->below) {
    if (l->ops->pending(l)) return true;
  }
  return false;
}

}  // namespace almanac::ber
