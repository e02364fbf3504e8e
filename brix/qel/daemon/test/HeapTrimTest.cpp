// The heap trim: when a burst's growth of the resident size is given back,
// over tables of readings, and the trimmer's checks over a fake reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brix/qel/daemon/HeapTrim.h"

namespace {

using Brix::HeapTrimmer;
using Brix::HeapTrimRule;

constexpr int64_t kKb = 1024;
constexpr int64_t kMb = 1024 * 1024;

TEST(HeapTrim, TheRuleTrimsOnceAGrowthOfAMegabyteHasStoppedGrowing) {
    struct Reading {
        int64_t kb;
        bool due;
    };
    struct Case {
        const char* name;
        int64_t first;
        std::vector<Reading> readings;
    } cases[] = {
        {"growth under a megabyte", 40 * 1024, {{40 * 1024 + 500, false}, {41 * 1024 - 1, false}}},
        {"a megabyte, then no more", 40 * 1024, {{41 * 1024, false}, {41 * 1024, true}}},
        {"a burst waits for its end", 40 * 1024,
         {{44 * 1024, false}, {45 * 1024, false}, {45 * 1024 + 200, true}}},
        {"a slow climb is trimmed on the way", 40 * 1024,
         {{40 * 1024 + 600, false}, {41 * 1024 + 200, true}}},
        {"a fall lowers the base", 40 * 1024,
         {{38 * 1024, false}, {38 * 1024 + 900, false}, {39 * 1024 + 100, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapTrimRule rule(c.first * kKb);
        for (size_t i = 0; i < c.readings.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rule.Due(c.readings[i].kb * kKb), c.readings[i].due);
        }
    }
}

TEST(HeapTrim, TheTrimmedSizeIsTheNextBase) {
    HeapTrimRule rule(40 * kMb);
    EXPECT_FALSE(rule.Due(50 * kMb));
    EXPECT_TRUE(rule.Due(50 * kMb));
    rule.Trimmed(47 * kMb);
    EXPECT_FALSE(rule.Due(47 * kMb + 900 * kKb));  // under a megabyte above the trim
    EXPECT_FALSE(rule.Due(47 * kMb + 900 * kKb));
    EXPECT_TRUE(rule.Due(48 * kMb + 100 * kKb));
}

TEST(HeapTrim, TheTrimmerTrimsWhenDueAndReadsAgainAfter) {
    int64_t resident = 30 * kMb;
    int trims = 0;
    std::vector<std::string> order;
    Quillet::Ref<HeapTrimmer> trimmer(new HeapTrimmer(
        [&] {
            order.push_back("read");
            return resident;
        },
        [&] {
            order.push_back("trim");
            ++trims;
            resident -= 2 * kMb;
        }));
    order.clear();
    resident = 40 * kMb;  // the burst
    EXPECT_FALSE(trimmer->Check());
    EXPECT_TRUE(trimmer->Check());  // it ended
    EXPECT_EQ(order, (std::vector<std::string>{"read", "read", "trim", "read"}));
    // The trimmed size is the base: nothing more until the next growth.
    EXPECT_FALSE(trimmer->Check());
    resident += kMb;
    EXPECT_FALSE(trimmer->Check());
    EXPECT_TRUE(trimmer->Check());
    EXPECT_EQ(trims, 2);

    // A size that cannot be read trims nothing.
    resident = -1;
    EXPECT_FALSE(trimmer->Check());
    EXPECT_EQ(trims, 2);
}

TEST(HeapTrim, TheProcesssPrivateResidentSizeIsRead) {
    const int64_t before = Brix::PrivateResidentBytes();
    ASSERT_GT(before, 0);
    // Touched pages of a block of its own count in it.
    std::vector<char> block(16 * kMb, 1);
    EXPECT_GE(Brix::PrivateResidentBytes(), before + 8 * kMb);
    EXPECT_EQ(block[12345], 1);
}

}  // namespace
