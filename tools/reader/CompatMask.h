#pragma once

#include <cstddef>
#include <cstdio>

namespace Krellum {

// Writes `length` bytes of `text` to `out` with the base64 mask of every
// "<compatMask>...</compatMask>" element replaced by the indices of its set bits.
// Zero bytes inside the text are copied like any other byte.
void ExpandCompatMasks(const char* text, std::size_t length, std::FILE* out);

// Writes the indices of the set bits of `mask` (bit i is bit i mod 8 of byte
// i div 8) in increasing order, separated by ",".
void WriteSetBits(const unsigned char* mask, std::size_t length, std::FILE* out);

}  // namespace Krellum
