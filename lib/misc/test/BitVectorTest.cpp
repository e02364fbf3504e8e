#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "lib/misc/bitvector.h"

TEST(BitVectorTest, LayoutAndWords) {
    struct Case {
        uint64_t bits;
        uint32_t words;
    } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {40, 2}, {64, 2}, {65, 3}, {1000, 32}};
    for (const auto& c : cases) {
        BitVector* bv = BitVector_Alloc(c.bits);
        ASSERT_NE(bv, nullptr);
        EXPECT_EQ(bv->numBits, c.bits);
        EXPECT_EQ(bv->numWords, c.words);
        BitVector_Free(bv);
    }
    // Bit i is bit i % 64 of 64-bit word i / 64 on this host.
    BitVector* bv = BitVector_SafeAlloc(130);
    BitVector_Set(bv, 0);
    BitVector_Set(bv, 63);
    BitVector_Set(bv, 64);
    BitVector_Set(bv, 129);
    uint64_t words[3];
    std::memcpy(words, bv->vector, sizeof words);
    EXPECT_EQ(words[0], (uint64_t{1} << 63) | 1);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], 2u);
    BitVector_Clear(bv, 63);
    EXPECT_FALSE(BitVector_Test(bv, 63));
    EXPECT_TRUE(BitVector_Test(bv, 64));
    BitVector_Free(bv);
}

TEST(BitVectorTest, NextBit) {
    BitVector* bv = BitVector_SafeAlloc(100);
    const std::set<uint64_t> set = {3, 31, 32, 70, 99};
    for (uint64_t i : set) BitVector_Set(bv, i);
    // Every start, both searches, against a plain scan.
    for (uint64_t start = 0; start <= 101; ++start) {
        for (bool want : {true, false}) {
            uint64_t expect = 100;
            for (uint64_t i = start; i < 100; ++i) {
                if ((set.count(i) != 0) == want) {
                    expect = i;
                    break;
                }
            }
            uint64_t got = 12345;
            EXPECT_EQ(BitVector_NextBit(bv, start, want, &got), expect < 100)
                << start << want;
            EXPECT_EQ(got, expect) << start << want;
            uint32_t got32 = 12345;
            EXPECT_EQ(BitVector_NextBit32(bv, static_cast<uint32_t>(start), want, &got32),
                      expect < 100);
            EXPECT_EQ(got32, expect);
        }
    }
    BitVector_Free(bv);
}

TEST(BitVectorTest, ClearSearchStopsAtTheEnd) {
    BitVector* bv = BitVector_SafeAlloc(40);
    for (uint64_t i = 0; i < 40; ++i) BitVector_Set(bv, i);
    uint64_t index = 0;
    EXPECT_FALSE(BitVector_NextBit(bv, 39, false, &index));
    EXPECT_EQ(index, 40u);
    EXPECT_FALSE(BitVector_NextBit(bv, 0, false, &index));
    EXPECT_EQ(index, 40u);
    BitVector_Free(bv);

    bv = BitVector_SafeAlloc(0);
    EXPECT_FALSE(BitVector_NextBit(bv, 0, true, &index));
    EXPECT_EQ(index, 0u);
    BitVector_Free(bv);
}
