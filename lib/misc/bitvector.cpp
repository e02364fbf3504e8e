#include "lib/misc/bitvector.h"

#include <cstdlib>

#include "quillet/system/Panic.h"

BitVector* BitVector_Alloc(uint64_t numBits) {
    uint64_t words64 = numBits / 64 + (numBits % 64 != 0);
    if (words64 == 0) words64 = 1;
    // The word count is 32 bits wide; larger vectors cannot be described.
    if (numBits / 32 + 1 > UINT32_MAX) return nullptr;
    size_t size = sizeof(BitVector) + words64 * sizeof(uint64_t);
    BitVector* bv = static_cast<BitVector*>(std::calloc(1, size));
    if (bv == nullptr) return nullptr;
    bv->numBits = numBits;
    bv->numWords = static_cast<uint32_t>((numBits + 31) / 32);
    return bv;
}

BitVector* BitVector_SafeAlloc(uint64_t numBits) {
    BitVector* bv = BitVector_Alloc(numBits);
    QEL_VERIFY(bv != nullptr);
    return bv;
}

void BitVector_Free(BitVector* bv) {
    std::free(bv);
}

bool BitVector_NextBit(const BitVector* bv, uint64_t start, bool set, uint64_t* index) {
    if (start >= bv->numBits) {
        *index = bv->numBits;
        return false;
    }
    uint32_t flip = set ? 0 : ~0u;
    uint64_t w = start / 32;
    uint32_t word = (bv->vector[w] ^ flip) & (~0u << (start % 32));
    while (word == 0) {
        if (++w >= bv->numWords) {
            *index = bv->numBits;
            return false;
        }
        word = bv->vector[w] ^ flip;
    }
    uint64_t found = w * 32 + static_cast<uint64_t>(__builtin_ctz(word));
    // A clear bit past the end of the last word is not a bit of the vector.
    *index = found;
    return found < bv->numBits;
}

bool BitVector_NextBit32(const BitVector* bv, uint32_t start, bool set, uint32_t* index) {
    uint64_t i = 0;
    bool found = BitVector_NextBit(bv, start, set, &i);
    *index = static_cast<uint32_t>(i);
    return found;
}
