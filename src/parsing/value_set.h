// Decoding an attribute's SET of values straight into the array the
// application receives: the values are counted first, so the array is
// allocated once in its final size, and each value is read where it lies.
#ifndef ALMANAC_PARSING_VALUE_SET_H
#define ALMANAC_PARSING_VALUE_SET_H

#include "ber/element.h"

namespace almanac {

// Reads the SET at the element's position into a null-terminated array of
// NUL-terminated strings (as_berval false) or of berval pointers (true),
// every block from the codec's allocation. The element's position moves
// past the set. An empty set gives a null array. Returns false, with
// nothing left allocated, when the set is malformed (a value that ends
// outside the set or the element) or memory runs out.
[[nodiscard]] bool read_value_set(BerElement* ber, bool as_berval, void** out) noexcept;

}  // namespace almanac

#endif  // ALMANAC_PARSING_VALUE_SET_H
