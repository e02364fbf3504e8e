#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/base64.h"

namespace {

std::string Encode(const std::string& bytes) {
    std::vector<char> buf(Base64_EncodedLength(nullptr, bytes.size()));
    size_t n = 99;
    EXPECT_TRUE(Base64_Encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                              bytes.size(), buf.data(), buf.size(), &n));
    EXPECT_EQ(n, std::strlen(buf.data()));
    return std::string(buf.data(), n);
}

// Decodes into a buffer of the given capacity; nullopt-like flag on failure.
bool Decode(const char* text, size_t capacity, std::string* out) {
    std::vector<uint8_t> buf(capacity + 1);
    size_t n = 0;
    if (!Base64_Decode(text, buf.data(), capacity, &n)) return false;
    out->assign(reinterpret_cast<char*>(buf.data()), n);
    return true;
}

}  // namespace

TEST(Base64Test, EncodesKnownTexts) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
}

TEST(Base64Test, EncodeChecksCapacityIncludingNul) {
    const uint8_t src[] = {'a', 'b', 'c'};
    char buf[8];
    size_t n = 7;
    EXPECT_FALSE(Base64_Encode(src, 3, buf, 4, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Base64_Encode(src, 3, buf, 5, &n));
    EXPECT_STREQ(buf, "YWJj");
    EXPECT_FALSE(Base64_Encode(src, 0, buf, 0, &n));
    EXPECT_TRUE(Base64_Encode(src, 0, buf, 1, &n));
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(Base64_Encode(src, SIZE_MAX, buf, sizeof buf, &n));
    EXPECT_FALSE(Base64_Encode(src, SIZE_MAX - 1, buf, sizeof buf, &n));
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int len = 0; len < 300; ++len) {
        std::string text = Encode(bytes);
        EXPECT_EQ(text.size(), Base64_EncodedLength(nullptr, bytes.size()) - 1);
        EXPECT_EQ(Base64_DecodedLength(text.c_str(), text.size()), bytes.size());
        std::string back;
        ASSERT_TRUE(Decode(text.c_str(), bytes.size(), &back)) << len;
        EXPECT_EQ(back, bytes);
        bytes.push_back(static_cast<char>(len * 37 + 11));
    }
}

TEST(Base64Test, DecodeAcceptsAndRefuses) {
    struct Case {
        const char* text;
        size_t capacity;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"YWJj", 3, true, "abc"},
        {"YW Jj\n", 3, true, "abc"},
        {"\tY\rW\vJ\fj", 3, true, "abc"},
        {"YQ==", 1, true, "a"},
        {"YQ", 1, true, "a"},       // unpadded
        {"YQ=", 1, true, "a"},      // the amount of padding is not checked
        {"YQ== \n", 1, true, "a"},  // white space after padding
        {"", 0, true, ""},
        {"YQ*", 4, false, ""},       // byte outside the alphabet
        {"YQ==YWJj", 8, false, ""},  // data after padding
        {"YQ==x", 8, false, ""},
        {"YQ== =Y", 8, false, ""},
        {"YW-j", 8, false, ""},  // the URL-safe alphabet is not this one
        {"YWJj", 2, false, ""},  // destination too small
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Decode(c.text, c.capacity, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(Base64Test, DecodedLength) {
    struct Case {
        const char* text;
        size_t length;
    } cases[] = {{"", 0},     {"YQ", 0},   {"YQ==", 1},
                 {"YWI=", 2}, {"YWJj", 3}, {"YWJjZA==", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(Base64_DecodedLength(c.text, std::strlen(c.text)), c.length) << c.text;
}

TEST(Base64Test, EasyForms) {
    char* text = nullptr;
    ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t*>("abcd"), 4, &text));
    EXPECT_STREQ(text, "YWJjZA==");
    std::free(text);

    uint8_t* bytes = nullptr;
    size_t n = 0;
    ASSERT_TRUE(Base64_EasyDecode("YWJjZA==", &bytes, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), "abcd");
    std::free(bytes);

    // Unpadded text: the computed size (3) is too small for its four bytes.
    bytes = reinterpret_cast<uint8_t*>(1);
    n = 5;
    EXPECT_FALSE(Base64_EasyDecode("QUJDRA", &bytes, &n));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(Base64_EasyDecode("YQ==!", &bytes, &n));
    EXPECT_EQ(bytes, nullptr);
}
