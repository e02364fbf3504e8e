#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/uuid.h"

namespace {
const uint8_t kId[16] = {0x52, 0x01, 0xab, 0xff, 0x00, 0x10, 0x20, 0x30,
                         0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0x0b};
const char kPacked[] = "52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0 0b";
}  // namespace

TEST(UuidTest, PackParseAndCanonical) {
    char* text = UUID_PackText(kId);
    EXPECT_STREQ(text, kPacked);
    uint8_t back[16] = {};
    EXPECT_TRUE(UUID_ParsePacked(text, back));
    EXPECT_EQ(0, std::memcmp(back, kId, 16));
    std::free(text);

    char buf[37];
    EXPECT_EQ(UUID_ToCanonical(kPacked, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "5201abff-0010-2030-4050-60708090a00b");
}

TEST(UuidTest, ParseRefuses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {kPacked, true},
        {"52 1 AB ff 0 10 20 30-40 50 60 70 80 90 a0 b", true},  // as scanf reads hex
        {"52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0 0b ", true},
        {"52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0 0b x", false},  // anything after
        {"52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0 0bx", false},
        {"52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0 100", false},  // above ff
        {"52 01 ab ff 00 10 20 30 40 50 60 70 80 90 a0 0b", false},   // no dash
        {"52 01 ab ff 00 10 20 30-40 50 60 70 80 90 a0", false},      // 15 values
        {"", false},
        {"5201abff-0010-2030-4050-60708090a00b", false},  // canonical is not spaced
    };
    for (const auto& c : cases) {
        uint8_t id[16];
        EXPECT_EQ(UUID_ParsePacked(c.text, id), c.ok) << c.text;
        char buf[37];
        EXPECT_EQ(UUID_ToCanonical(c.text, buf, sizeof buf) != nullptr, c.ok) << c.text;
    }
}

TEST(UuidDeathTest, CanonicalNeedsRoom) {
    char buf[36];
    EXPECT_EXIT(UUID_ToCanonical(kPacked, buf, sizeof buf),
                testing::KilledBySignal(SIGABRT), "Buffer too small");
}
