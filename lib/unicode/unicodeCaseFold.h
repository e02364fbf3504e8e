#pragma once
// Simple case folding of the Basic Multilingual Plane (Unicode 5.0): one entry
// per high byte of a 16-bit unit, null or 256 folded units.

#include <cstdint>

extern const uint16_t* const kUnicodeCaseFold[256];
