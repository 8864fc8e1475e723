// The per-element and process-wide options of the codec.

#include <cstdint>
#include <cstring>

#include "ber/element.h"
#include "ber/memory.h"

using namespace almanac::ber;

namespace {

// The smallest process-wide buffer size the codec accepts; smaller
// requests are ignored so that a new element always has room for a typical
// request.
constexpr size_t kMinimumBufferSize = 1024;

bool needs_element(int option) {
  switch (option) {
    case BER_OPTION_BYTES_LEFT:
    case BER_OPTION_TOTAL_LENGTH:
    case BER_OPTION_DER:
    case BER_OPTION_SPARE_FLAG:
    case BER_OPTION_POSITION:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LDAP_CALL ber_get_option(BerElement* ber, int option, void* value) {
  if (ber == nullptr && needs_element(option)) return -1;
  if (value == nullptr && option != BER_OPTION_RESERVED_64) return -1;
  switch (option) {
    case BER_OPTION_BYTES_LEFT:
      *static_cast<ber_len_t*>(value) = span(ber->position, ber->end);
      return 0;
    case BER_OPTION_TOTAL_LENGTH:
      *static_cast<ber_len_t*>(value) = span(ber->buffer, ber->end);
      return 0;
    case BER_OPTION_DER:
    case BER_OPTION_SPARE_FLAG:
      *static_cast<int*>(value) = ber->options & option;
      return 0;
    case BER_OPTION_POSITION:
      *static_cast<ber_len_t*>(value) = span(ber->buffer, ber->position);
      return 0;
    case BER_OPTION_MEMORY_FUNCTIONS:
      *static_cast<lber_memalloc_fns*>(value) = get_memory_functions();
      return 0;
    case BER_OPTION_RESERVED_64:
      return 0;
    case BER_OPTION_BUFFER_SIZE:
      *static_cast<size_t*>(value) = default_buffer_size();
      return 0;
    default:
      return -1;
  }
}

extern "C" int LDAP_CALL ber_set_option(BerElement* ber, int option, void* value) {
  if (ber == nullptr && needs_element(option)) return -1;
  switch (option) {
    case BER_OPTION_BYTES_LEFT:
      if (value == nullptr) return -1;
      ber->end = ber->position + *static_cast<const ber_len_t*>(value);
      return 0;
    case BER_OPTION_TOTAL_LENGTH:
      if (value == nullptr) return -1;
      ber->end = ber->buffer + *static_cast<const ber_len_t*>(value);
      return 0;
    case BER_OPTION_DER:
    case BER_OPTION_SPARE_FLAG:
      // The pointer itself is the switch; what it points to is not read.
      if (value != nullptr) {
        ber->options = static_cast<uint8_t>(ber->options | option);
      } else {
        ber->options = static_cast<uint8_t>(ber->options & ~option);
      }
      return 0;
    case BER_OPTION_POSITION:
      if (value == nullptr) return -1;
      ber->position = ber->buffer + *static_cast<const ber_len_t*>(value);
      return 0;
    case BER_OPTION_MEMORY_FUNCTIONS:
      if (value == nullptr) return -1;
      set_memory_functions(*static_cast<const lber_memalloc_fns*>(value));
      return 0;
    case BER_OPTION_RESERVED_64:
      return 0;
    case BER_OPTION_BUFFER_SIZE: {
      if (value == nullptr) return -1;
      size_t size = *static_cast<const size_t*>(value);
      // Buffer sizes are 32-bit inside the codec, so a larger unit could
      // never be allocated; it is ignored like one that is too small.
      if (size > kMinimumBufferSize && size <= UINT32_MAX / 16) set_default_buffer_size(size);
      return 0;
    }
    default:
      return -1;
  }
}
