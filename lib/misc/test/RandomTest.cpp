#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "lib/misc/random.h"

namespace {

// TT800 as first published: all 25 words are renewed at once, then handed
// out in turn. An independent formulation of the stepwise generator.
class BatchTT800 {
  public:
    explicit BatchTT800(uint32_t seed) {
        const uint32_t init[25] = {
            0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23,
            0x24a590ad, 0x69e4b5ef, 0xbf456141, 0x96bc1b7b, 0xa7bdf825,
            0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd, 0xffdc8a9f,
            0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9,
            0x512c0c03, 0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb};
        for (int i = 0; i < 25; ++i) x_[i] = init[i] ^ seed;
    }
    uint32_t Next() {
        const uint32_t mag[2] = {0, 0x8ebfd028};
        if (k_ == 25) {
            int kk = 0;
            for (; kk < 25 - 7; ++kk)
                x_[kk] = x_[kk + 7] ^ (x_[kk] >> 1) ^ mag[x_[kk] % 2];
            for (; kk < 25; ++kk)
                x_[kk] = x_[kk + 7 - 25] ^ (x_[kk] >> 1) ^ mag[x_[kk] % 2];
            k_ = 0;
        }
        uint32_t y = x_[k_++];
        y ^= (y << 7) & 0x2b5b2500;
        y ^= (y << 15) & 0xdb8b0000;
        y ^= y >> 16;
        return y;
    }

  private:
    uint32_t x_[25];
    int k_ = 25;
};

}  // namespace

TEST(RandomTest, QuickMatchesTheBatchFormulation) {
    for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
        rqContext* rs = Random_QuickSeed(seed);
        BatchTT800 ref(seed);
        for (int n = 0; n < 200; ++n)
            ASSERT_EQ(Random_Quick(rs), ref.Next()) << seed << " " << n;
        std::free(rs);
    }
    rqContext* a = Random_QuickSeed(0);
    rqContext* b = Random_QuickSeed(1);
    EXPECT_NE(Random_Quick(a), Random_Quick(b));
    std::free(a);
    std::free(b);
}

TEST(RandomTest, Pcg32KnownSequence) {
    // Seeded as the reference seeding does for initial state 42, sequence 54.
    const uint64_t inc = (54u << 1) | 1u;
    uint64_t state = 0;
    Random_PCG32(&state, inc);
    state += 42;
    Random_PCG32(&state, inc);
    const uint32_t want[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                             0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t w : want) EXPECT_EQ(Random_PCG32(&state, inc), w);
}

TEST(RandomTest, FastStreamIsPerStateObject) {
    uint64_t states[2] = {7, 7};
    uint32_t a = Random_FastStream(&states[0]);
    uint32_t b = Random_FastStream(&states[1]);
    EXPECT_EQ(a, b);                  // same old state, so the same first output
    EXPECT_NE(states[0], states[1]);  // but the streams part at once
    uint64_t copy = 7;
    EXPECT_EQ(Random_PCG32(&copy, reinterpret_cast<uintptr_t>(&states[0]) | 1), a);
}

TEST(RandomTest, SimpleIsMinimalStandard) {
    const int64_t m = 2147483647;
    EXPECT_EQ(Random_Simple(1), 16807);
    EXPECT_EQ(Random_Simple(static_cast<int>(m - 1)), m - 16807);
    EXPECT_EQ(Random_Simple(0), 1);
    for (int64_t x : {int64_t{2}, int64_t{16807}, int64_t{127773}, int64_t{127774},
                      int64_t{1043618065}, m / 2, m - 2}) {
        EXPECT_EQ(Random_Simple(static_cast<int>(x)), (x * 16807) % m) << x;
    }
    // The ten-thousandth value from 1 is the generator's published check value.
    int v = 1;
    for (int i = 0; i < 10000; ++i) v = Random_Simple(v);
    EXPECT_EQ(v, 1043618065);
}

TEST(RandomTest, ByteSources) {
    EXPECT_TRUE(RandomBytesPosix(0, nullptr));
    std::vector<uint8_t> a(64), b(64);
    ASSERT_TRUE(RandomBytesPosix(a.size(), a.data()));
    ASSERT_EQ(Random_CryptoBytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    std::vector<uint8_t> c(64);
    ASSERT_EQ(Random_CryptoBytes(c.data(), c.size()), 0);
    EXPECT_NE(b, c);
    // 512 random bytes take many distinct values.
    std::vector<uint8_t> big(512);
    ASSERT_EQ(Random_CryptoBytes(big.data(), big.size()), 0);
    EXPECT_GT(std::set<uint8_t>(big.begin(), big.end()).size(), 150u);
}

TEST(RandomTest, UsleepWaitsAtLeastTheTime) {
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
    };
    Util_Usleep(0);
    int64_t start = now();
    Util_Usleep(20000);
    EXPECT_GE(now() - start, 20000);
}
