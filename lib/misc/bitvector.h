#pragma once
// A fixed-size set of bits with a search for the next set or clear bit.
//
// Bit i is bit (i % 32) of vector[i / 32]; storage comes in 64-bit units, so
// on this little-endian host bit i is also bit (i % 64) of 64-bit word i / 64.
// Bits past numBits in the last word stay clear.

#include <cstddef>
#include <cstdint>

struct BitVector {
    uint64_t numBits;
    uint32_t numWords;  // 32-bit words in use: (numBits + 31) / 32
    alignas(8) uint32_t vector[];
};

// A new vector with every bit clear; null when memory is short.
BitVector* BitVector_Alloc(uint64_t numBits);
// As BitVector_Alloc; stops the process when memory is short.
BitVector* BitVector_SafeAlloc(uint64_t numBits);
void BitVector_Free(BitVector* bv);

// Index of the first bit at or after start whose value is 'set'. False, with
// numBits as the index, when there is none or start is not below numBits.
bool BitVector_NextBit(const BitVector* bv, uint64_t start, bool set, uint64_t* index);
bool BitVector_NextBit32(const BitVector* bv, uint32_t start, bool set, uint32_t* index);

inline void BitVector_Set(BitVector* bv, uint64_t i) {
    bv->vector[i / 32] |= 1u << (i % 32);
}
inline void BitVector_Clear(BitVector* bv, uint64_t i) {
    bv->vector[i / 32] &= ~(1u << (i % 32));
}
inline bool BitVector_Test(const BitVector* bv, uint64_t i) {
    return (bv->vector[i / 32] >> (i % 32)) & 1u;
}
