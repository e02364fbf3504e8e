/*
 * Exercises bounded formatting, copying, searching, case mapping, tokenizing, number parsing and
 * allocation helpers. Each test builds its own buffers, so none depends on another having run.
 * Calls that must stop the process run under EXPECT_EXIT, which executes them in a child and
 * checks both the signal and the message on stderr. Strings handed out by the allocating helpers
 * belong to the test, which releases them with std::free.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

using testing::KilledBySignal;

TEST(StrTest, SnprintfAndSprintf) {
    char buf[10];
    EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s-%d", "ab", 12), 5);
    EXPECT_STREQ(buf, "ab-12");
    // Nine digits and the NUL fill the 10 bytes exactly, so this is the longest output that must
    // still succeed.
    EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%09d", 7), 9);
    EXPECT_STREQ(buf, "000000007");
}

TEST(StrDeathTest, SprintfStopsWhenTooSmall) {
    char buf[4];
    // Four characters need five bytes with the NUL, one more than buf has.
    EXPECT_EXIT(Str_Sprintf(buf, sizeof buf, "%s", "abcd"), KilledBySignal(SIGABRT),
                "lib/string/str:[0-9]+ Buffer too small");
}

TEST(StrTest, Asprintf) {
    size_t len = 0;
    char* s = Str_Asprintf(&len, "%s=%u", "key", 42u);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "key=42");
    // The reported length leaves out the NUL.
    EXPECT_EQ(len, 6u);
    std::free(s);
    // A null length pointer is accepted when the caller does not need the length.
    s = Str_SafeAsprintf(nullptr, "%c", 'z');
    EXPECT_STREQ(s, "z");
    std::free(s);
}

TEST(StrDeathTest, SafeAsprintfStopsOnFailure) {
    // %lc of a character the C locale cannot encode fails the engine.
    EXPECT_EXIT(Str_SafeAsprintf(nullptr, "%lc", static_cast<wint_t>(0xE9)),
                KilledBySignal(SIGABRT), "VERIFY lib/string/str:[0-9]+");
}

TEST(StrTest, CopiesThatFit) {
    char buf[10];
    EXPECT_EQ(Str_Strcpy(buf, "123456789", sizeof buf), buf);
    EXPECT_STREQ(buf, "123456789");
    Str_Strcpy(buf, "abcd", sizeof buf);
    // 4 + 5 characters plus the NUL come to exactly 10 bytes, the largest result that fits.
    EXPECT_STREQ(Str_Strcat(buf, "efghi", sizeof buf), "abcdefghi");
    Str_Strcpy(buf, "abcde", sizeof buf);
    // A bound of 5 over a 3-character source stops at the source's NUL, giving 5 + 3 = 8
    // characters.
    EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "xyz", 5), "abcdexyz");
    Str_Strcpy(buf, "abcde", sizeof buf);
    // n bounds the source: only "vwxy" is appended.
    EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "vwxyz", 4), "abcdevwxy");
}

TEST(StrDeathTest, CopiesThatDoNotFitStop) {
    char buf[10];
    Str_Strcpy(buf, "abcde", sizeof buf);
    // 5 + 5 characters plus the NUL need 11 bytes. The failing call runs in the child, so buf
    // still holds "abcde" here for the checks below.
    EXPECT_EXIT(Str_Strncat(buf, sizeof buf, "vwxyz", 5), KilledBySignal(SIGABRT),
                "lib/string/str:[0-9]+ Buffer too small");
    EXPECT_EXIT(Str_Strcpy(buf, "0123456789", sizeof buf), KilledBySignal(SIGABRT),
                "Buffer too small");
    EXPECT_EXIT(Str_Strcat(buf, "67890", sizeof buf), KilledBySignal(SIGABRT),
                "Buffer too small");
    // A destination with no NUL inside its size is refused, not overrun.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EXIT(Str_Strcat(full, "", sizeof full), KilledBySignal(SIGABRT),
                "Buffer too small");
}

TEST(StrTest, Utf8Boundary) {
    // cut is how many of the first len bytes can be kept without ending in a broken sequence. For
    // "a\xe2\x82\xac" with len 3, the lead byte asks for three bytes but two are there, so both
    // are dropped and 1 remains.
    struct Case {
        const char* bytes;
        size_t len;
        size_t cut;
    } cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"a\xc3\xa9", 3, 3},      // complete two-byte sequence
        {"a\xc3\xa9", 2, 1},      // lead byte alone
        {"a\xe2\x82\xac", 3, 1},  // three-byte sequence missing one
        {"a\xe2\x82\xac", 4, 4},
        {"\xf0\x9f\x98\x80", 3, 0},
        {"\xf0\x9f\x98\x80", 4, 4},
        {"\xc3\xa9\xa9", 3, 0},  // too many continuation bytes
        {"a\x80", 2, 2},         // stray continuation after ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(Str_Utf8Boundary(c.bytes, c.len), c.cut) << c.bytes;
}

TEST(StrTest, SearchAndCase) {
    const char* s = "hello world";
    EXPECT_EQ(Str_Strlen(s, 3), 3u);
    EXPECT_EQ(Str_Strlen(s, 100), 11u);
    EXPECT_EQ(Str_Strnstr(s, "world", 11), s + 6);
    // "world" occupies bytes 6 to 10, so a limit of 10 leaves out its last letter.
    EXPECT_EQ(Str_Strnstr(s, "world", 10), nullptr);  // would reach past n
    EXPECT_EQ(Str_Strnstr(s, "", 0), s);
    EXPECT_EQ(Str_Strnstr(s, "lo", 100), s + 3);
    EXPECT_EQ(Str_Strnstr("ab\0cd", "cd", 5), nullptr);  // not beyond the NUL
    // The two bytes of the accented letter must come through both calls unchanged; only the ASCII
    // letters switch case.
    char mixed[] = "AbC-\xc3\x89z";
    EXPECT_STREQ(Str_ToLower(mixed), "abc-\xc3\x89z");
    EXPECT_STREQ(Str_ToUpper(mixed), "ABC-\xc3\x89Z");
}

TEST(StrTest, GetNextToken) {
    const char* text = " a,b,, cd";
    size_t index = 0;
    const char* want[] = {"a", "b", "cd"};
    // The index carries the position from call to call. The leading space and the run ",, " are
    // skipped, so no empty tokens appear.
    for (const char* w : want) {
        char* tok = StrUtil_GetNextToken(&index, text, " ,");
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, w);
        // The index rests on the delimiter that ended the token, or on the final NUL: 2 after "a",
        // 4 after "b", 9 after "cd".
        EXPECT_TRUE(text[index] == '\0' || text[index] == ',');
        std::free(tok);
    }
    EXPECT_EQ(StrUtil_GetNextToken(&index, text, " ,"), nullptr);
}

TEST(StrTest, ReadUint32) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"0", true, 0, 1},           {"42abc", true, 42, 2},
        {"  7", true, 7, 3},         {"4294967295", true, 4294967295u, 10},
        {"4294967296", false, 0, 0}, {"99999999999999999999999", false, 0, 0},
        {"-1", false, 0, 0},         {"abc", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // 12345 is a marker: a failed read must leave it in place, and must leave the cursor at
        // the start. On success the cursor also passes leading blanks, so "  7" consumes 3.
        uint32_t v = 12345;
        const char* cursor = c.text;
        EXPECT_EQ(StrUtil_ReadUint32(&v, &cursor), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed) << c.text;
    }
}

TEST(SafeAllocTest, CopiesAndNulls) {
    EXPECT_EQ(Util_SafeStrdup(nullptr), nullptr);
    EXPECT_EQ(Util_SafeStrndup(nullptr, 3), nullptr);
    char* s = Util_SafeStrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    std::free(s);
    // A limit beyond the end of the source copies up to its NUL.
    s = Util_SafeStrndup("ab", 10);
    EXPECT_STREQ(s, "ab");
    std::free(s);
    int* zeros = static_cast<int*>(Util_SafeCalloc(4, sizeof(int)));
    EXPECT_EQ(zeros[0] | zeros[3], 0);
    std::free(zeros);
}

TEST(SafeAllocDeathTest, ExhaustionStops) {
    EXPECT_EXIT(Util_SafeMalloc(SIZE_MAX / 2), KilledBySignal(SIGABRT),
                "Unrecoverable memory allocation failure");
    // The product is just under SIZE_MAX / 2 and does not wrap, so it is the allocation itself
    // that fails, not an overflow in the multiplication.
    EXPECT_EXIT(Util_SafeCalloc(SIZE_MAX / 16, 8), KilledBySignal(SIGABRT),
                "Unrecoverable memory allocation failure");
}
