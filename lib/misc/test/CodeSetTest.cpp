/*
 * Checks the code-set converters, the DynBuf growth rules and the hex escaping that sit beside
 * them. Most conversion tests are tables of byte strings sent through RunConversion, which calls
 * one converter, checks its output contract, copies the result into a std::string and frees the
 * buffer. Convert adapts the general converter to that same path, so it can also act as a
 * reference for the validator and the direct UTF-8 and UTF-16LE routines. The current-name tests
 * need a new process per case, because the name depends on environment variables that must be set
 * before it is first asked for.
 */
#include "lib/misc/codeset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/dynbuf.h"
#include "lib/misc/escape.h"

namespace {

// Runs a conversion; on success checks the four zero bytes after the output.
struct Converted {
    bool ok;
    std::string bytes;
};

// Fn is any callable taking input pointer, input length, output pointer and output length, so the
// direct converters can be passed as they are and the general one through a lambda. A successful
// call hands over a buffer that is freed here, so callers hold nothing but the copied bytes.
template <typename Fn>
Converted RunConversion(Fn fn, const std::string& in) {
    char* out = reinterpret_cast<char*>(0x1);  // must stay untouched on failure
    // A marker no table row produces as a length; a converter that zeroes the length before
    // failing is caught too.
    size_t len = 12345;
    bool ok = fn(in.data(), in.size(), &out, &len);
    // Nothing is freed on this path: out must still hold the marker address, which is not a heap
    // block.
    if (!ok) {
        EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
        EXPECT_EQ(12345u, len);
        return {false, ""};
    }
    std::string bytes(out, len);
    // Reads past len on purpose, so the buffer must be at least len + 4 bytes. Four zero bytes are
    // enough to terminate text in units of one, two or four bytes.
    EXPECT_EQ(0, std::memcmp(out + len, "\0\0\0\0", 4));
    std::free(out);
    return {true, bytes};
}

// Binds the two code-set names and the mode, leaving the four-argument shape RunConversion calls.
// Capturing by reference is enough because the lambda is used up before this function returns.
Converted Convert(const char* from, const std::string& in, const char* to, int mode) {
    return RunConversion(
        [&](const char* b, size_t n, char** o, size_t* l) {
            return CodeSet_Convert(from, b, n, to, mode, o, l);
        },
        in);
}

// Validity and decodability are separate columns because the decoder is looser: it returns a
// length for surrogates and for values above U+10FFFF, both of which the validators reject.
TEST(CodeSetTest, Utf8Validity) {
    struct Case {
        const char* bytes;
        bool valid;      // RFC 3629
        int decodeLen;   // CodeSet_DecodeUtf8Char of the first sequence
    } cases[] = {
        {"A", true, 1},
        {"\xC3\xA9", true, 2},
        {"\xE2\x82\xAC", true, 3},
        {"\xF0\x9F\x98\x80", true, 4},
        {"\xF4\x8F\xBF\xBF", true, 4},   // U+10FFFF
        {"\xC0\x80", false, 0},          // overlong NUL
        {"\xC1\xBF", false, 0},
        {"\xE0\x80\x80", false, 0},      // overlong
        {"\xF0\x80\x80\x80", false, 0},  // overlong
        {"\xED\xA0\x80", false, 3},      // a surrogate: decodes, but is not UTF-8
        {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF: decodes, but is not UTF-8
        {"\xF5\x80\x80\x80", false, 0},
        {"\xE2\x82", false, 0},          // truncated
        {"\x80", false, 0},              // stray continuation
        {"\xC3\x28", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        // strlen gives the full length because no row holds a zero byte; the overlong NUL is the
        // two bytes C0 80.
        size_t n = std::strlen(c.bytes);
        EXPECT_EQ(c.valid, CodeSet_IsValidUtf8(c.bytes));
        EXPECT_EQ(c.valid, CodeSet_IsValidUtf8Buffer(c.bytes, n));
        EXPECT_EQ(c.decodeLen, CodeSet_DecodeUtf8Char(c.bytes, c.bytes + n, nullptr));
        // Each row is one sequence, so the count is 1 or the error value -1. It follows the
        // decoder and not the validator: ED A0 80 counts as 1 although it is not valid UTF-8.
        EXPECT_EQ(c.decodeLen == 0 ? -1 : 1, CodeSet_CountUtf8CodePoints(c.bytes));
        // The validator must agree with the system converter's strict UTF-8.
        EXPECT_EQ(c.valid, Convert("UTF-8", c.bytes, "UTF-16LE", CODESET_STRICT).ok);
    }
    // A sequence that would run past the end of the buffer.
    const char* euro = "\xE2\x82\xAC";
    // The third byte is there in memory, but the end pointer excludes it, so the decoder has to go
    // by the bound and not by what it could read.
    EXPECT_EQ(0, CodeSet_DecodeUtf8Char(euro, euro + 2, nullptr));
    EXPECT_FALSE(CodeSet_IsValidUtf8Buffer(euro, 2));
    uint32_t cp = 0;
    EXPECT_EQ(3, CodeSet_DecodeUtf8Char(euro, euro + 3, &cp));
    // E2 82 AC carries the bits 2, 02 and 2C: 0x2000 + (0x02 << 6) + 0x2C = 0x20AC.
    EXPECT_EQ(0x20ACu, cp);
    EXPECT_TRUE(CodeSet_IsValidUtf8(""));
}

// Surrogates must come in pairs, high before low. The bytes 3D D8 00 DE are the units D83D and
// DE00, giving 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
TEST(CodeSetTest, Utf16leToUtf8) {
    struct Case {
        // A std::string with an explicit length, since UTF-16LE text contains zero bytes that
        // would end a C string early.
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {std::string("A\0", 2), true, "A"},
        {"", true, ""},
        {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},  // U+1F600
        {std::string("\xE9\x00\xAC\x20", 4), true, "\xC3\xA9\xE2\x82\xAC"},
        {std::string("A\0B", 3), false, ""},                  // odd length
        {std::string("\x00\xD8\x41\x00", 4), false, ""},      // high surrogate, then 'A'
        {std::string("\x00\xD8", 2), false, ""},              // high surrogate at the end
        {std::string("\x00\xDC\x41\x00", 4), false, ""},      // lone low surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Converted r = RunConversion(CodeSet_Utf16leToUtf8, c.in);
        EXPECT_EQ(c.ok, r.ok);
        if (c.ok) {
            EXPECT_EQ(c.out, r.bytes);
        }
    }
}

// A sequence that merely decodes is not enough here: ED A0 80 and F4 90 80 80 have a decode length
// of 3 and 4, yet the conversion must refuse them.
TEST(CodeSetTest, Utf8ToUtf16le) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"A", true, std::string("A\0", 2)},
        {"\xF0\x9F\x98\x80", true, std::string("\x3D\xD8\x00\xDE", 4)},
        {"\xED\xA0\x80", false, ""},      // an encoded surrogate
        {"\xF4\x90\x80\x80", false, ""},  // above U+10FFFF
        {"\xC0\x80", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Converted r = RunConversion(CodeSet_Utf8ToUtf16le, c.in);
        EXPECT_EQ(c.ok, r.ok);
        if (c.ok) {
            EXPECT_EQ(c.out, r.bytes);
        }
    }
    // Every range of code points, against the system converter.
    std::string text = "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xEE\x80\x80\xF0\x90\x80\x80"
                       "\xF4\x8F\xBF\xBF";
    // The text holds the edges of the UTF-8 lengths: U+007F, U+0080, U+07FF, U+0800, U+10000 and
    // U+10FFFF, plus U+E000, the first value after the surrogates.
    Converted ours = RunConversion(CodeSet_Utf8ToUtf16le, text);
    Converted theirs = Convert("UTF-8", text, "UTF-16LE", CODESET_STRICT);
    // Has to stop the test: two failed conversions would both yield empty bytes and compare equal
    // below.
    ASSERT_TRUE(ours.ok && theirs.ok);
    EXPECT_EQ(theirs.bytes, ours.bytes);
    Converted back = RunConversion(CodeSet_Utf16leToUtf8, ours.bytes);
    // Also covers a failed way back, because that would leave back.bytes empty.
    EXPECT_EQ(text, back.bytes);
}

// Each row is a full call: source set, input, target set, mode. Failing rows leave the expected
// output empty, and it is not compared.
TEST(CodeSetTest, ConvertThroughTheSystemConverter) {
    struct Case {
        const char* from;
        std::string in;
        const char* to;
        int mode;
        bool ok;
        std::string out;
    } cases[] = {
        {"ISO-8859-1", "caf\xE9", "UTF-8", CODESET_STRICT, true, "caf\xC3\xA9"},
        {"UTF-8", "caf\xC3\xA9", "windows-1252", CODESET_STRICT, true, "caf\xE9"},
        {"UTF-8", "", "UTF-16LE", CODESET_STRICT, true, ""},
        // Not representable: strict fails, transliterating finds a stand-in.
        {"UTF-8", "5\xE2\x82\xAC", "ASCII", CODESET_STRICT, false, ""},
        {"UTF-8", "5\xE2\x82\xAC", "ASCII", CODESET_TRANSLIT, true, "5EUR"},
        // Invalid input fails in both modes instead of handing out a prefix.
        {"UTF-8", "ok\xC0\x80tail", "UTF-16LE", CODESET_STRICT, false, ""},
        {"UTF-8", "ok\xC0\x80tail", "ISO-8859-1", CODESET_TRANSLIT, false, ""},
        {"UTF-8", "ok\xE2\x82", "ISO-8859-1", CODESET_TRANSLIT, false, ""},  // truncated
        // A stateful target ends in its initial shift state.
        {"UTF-8", "\xE6\x97\xA5" "a", "ISO-2022-JP", CODESET_STRICT, true,
         "\x1B$BF|\x1B(Ba"},
        {"UTF-8", "\xE6\x97\xA5", "ISO-2022-JP", CODESET_STRICT, true, "\x1B$BF|\x1B(B"},
        {"no-such-code-set", "a", "UTF-8", CODESET_STRICT, false, ""},
        {"UTF-8", "a", "no-such-code-set", CODESET_TRANSLIT, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + testing::PrintToString(c.in));
        Converted r = Convert(c.from, c.in, c.to, c.mode);
        EXPECT_EQ(c.ok, r.ok);
        if (c.ok) {
            EXPECT_EQ(c.out, r.bytes);
        }
    }
}

// The output is twice the input, 100000 bytes becoming 200000, so a buffer sized from the input
// length alone would be too small.
TEST(CodeSetTest, ConvertGrowsItsBufferForLongInput) {
    std::string in;
    for (int i = 0; i < 100000; ++i) in += "\xE9";
    Converted r = Convert("ISO-8859-1", in, "UTF-8", CODESET_STRICT);
    // Both assertions must hold before the substr below, which throws when its start lies beyond
    // the end.
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(200000u, r.bytes.size());
    // The last two bytes show that the final character arrived whole.
    EXPECT_EQ("\xC3\xA9", r.bytes.substr(199998));
}

// These two functions work on zero-terminated arrays and report no length, so the terminator is
// checked as a fourth element.
TEST(CodeSetTest, Utf32) {
    uint32_t* cps = nullptr;
    ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xC3\xA9\xF0\x9F\x98\x80", &cps));
    EXPECT_EQ(0x61u, cps[0]);
    EXPECT_EQ(0xE9u, cps[1]);
    EXPECT_EQ(0x1F600u, cps[2]);
    EXPECT_EQ(0u, cps[3]);
    char* back = nullptr;
    ASSERT_TRUE(CodeSet_Utf32ToUtf8(cps, &back));
    EXPECT_STREQ("a\xC3\xA9\xF0\x9F\x98\x80", back);
    std::free(back);
    std::free(cps);

    // A non-null marker, so the check below proves that failure sets the output to null. This
    // differs from the byte converters, which leave it alone. The earlier array has been freed
    // already.
    cps = reinterpret_cast<uint32_t*>(0x1);
    EXPECT_FALSE(CodeSet_Utf8ToUtf32("a\xC0\x80", &cps));
    EXPECT_EQ(nullptr, cps);
    EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &cps));
    EXPECT_EQ(nullptr, cps);
    // 0x110000 is one above the highest code point; the valid 0x41 before it must not lead to a
    // partial result.
    const uint32_t tooBig[] = {0x41, 0x110000, 0};
    EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooBig, &back));
    // back still held the address freed above, so null here means the failing call wrote it.
    EXPECT_EQ(nullptr, back);
}

// The current code-set name is computed once per process, so each case runs
// in a fresh child process.
class CodeSetCurrentNameTest : public testing::Test {
protected:
    // In this style the child runs the test binary again from the start instead of continuing a
    // fork, so it cannot inherit a name already computed in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // A null argument leaves that variable unset, which is distinct from setting it to an empty
    // string. The environment changes happen in the child alone. The printed name is wrapped in
    // brackets so that a longer name containing the expected one does not match.
    static void ExpectName(const char* fileEncoding, const char* broken, const char* expected) {
        EXPECT_EXIT(
            {
                ::unsetenv("G_FILENAME_ENCODING");
                ::unsetenv("G_BROKEN_FILENAMES");
                ::setenv("LC_ALL", "C", 1);
                if (fileEncoding) ::setenv("G_FILENAME_ENCODING", fileEncoding, 1);
                if (broken) ::setenv("G_BROKEN_FILENAMES", broken, 1);
                std::fprintf(stderr, "[%s]", CodeSet_CurrentName());
                std::exit(0);
            },
            testing::ExitedWithCode(0), std::string("\\[") + expected + "\\]");
    }
};

TEST_F(CodeSetCurrentNameTest, FromTheEnvironment) {
    // The variable holds a comma-separated list and its first entry wins.
    ExpectName("ISO-8859-1,UTF-8", nullptr, "ISO-8859-1");
    // With neither variable set the answer is UTF-8 even though LC_ALL=C; the locale counts when
    // one of the variables asks for it.
    ExpectName(nullptr, nullptr, "UTF-8");
    ExpectName("", nullptr, "UTF-8");
    // The locale's code set; LC_ALL=C makes that ASCII.
    ExpectName("@locale", nullptr, "ANSI_X3.4-1968");
    ExpectName(nullptr, "1", "ANSI_X3.4-1968");
}

// A minimum of 0 asks for the next step: 128 to 256 and 256 KiB to 512 KiB double, while 512 KiB
// grows by 256 KiB to 768 KiB. A larger minimum overrides the step, as 1000 does for an empty
// buffer.
TEST(DynBufTest, EnlargeGrowthSteps) {
    struct Case {
        size_t capacity;
        size_t minimum;
        size_t expected;
    } cases[] = {
        {0, 0, 128},
        {0, 1000, 1000},
        {128, 0, 256},
        {256 * 1024, 0, 512 * 1024},
        {512 * 1024, 0, 768 * 1024},
        {512 * 1024, 2 * 1024 * 1024, 2 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        DynBuf b;
        DynBuf_Init(&b);
        if (c.capacity) {
            ASSERT_TRUE(DynBuf_Enlarge(&b, c.capacity));
        }
        // The first Enlarge starts from nothing, so the requested capacity is met exactly once it
        // reaches the smallest step of 128.
        ASSERT_EQ(c.capacity ? std::max<size_t>(c.capacity, 128) : 0, b.allocated);
        ASSERT_TRUE(DynBuf_Enlarge(&b, c.minimum));
        EXPECT_EQ(c.expected, b.allocated);
        DynBuf_Destroy(&b);
        EXPECT_EQ(nullptr, b.data);
        EXPECT_EQ(0u, b.allocated);
    }
    DynBuf b;
    DynBuf_Init(&b);
    // A failed enlargement leaves the buffer empty, so there is nothing to destroy afterwards.
    EXPECT_FALSE(DynBuf_Enlarge(&b, SIZE_MAX));
    EXPECT_EQ(0u, b.allocated);
}

TEST(DynBufTest, AppendTrimDetach) {
    DynBuf b;
    DynBuf_Init(&b);
    // Appending zero bytes succeeds without allocating, so data can be null after a successful
    // append.
    EXPECT_TRUE(DynBuf_Append(&b, "", 0));
    EXPECT_EQ(nullptr, b.data);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(DynBuf_Append(&b, "xy", 2));
    EXPECT_EQ(600u, b.size);
    EXPECT_GE(b.allocated, 600u);
    // 600 + SIZE_MAX wraps round to 599, which would seem to fit the allocation. The overflow must
    // be noticed before copying, since the source holds far fewer bytes.
    EXPECT_FALSE(DynBuf_Append(&b, "x", SIZE_MAX));  // size + length overflows
    EXPECT_EQ(600u, b.size);
    EXPECT_TRUE(DynBuf_Trim(&b));
    EXPECT_EQ(600u, b.allocated);
    // Ownership moves to the caller, who frees the block; the emptied DynBuf then needs no
    // destroy.
    char* data = static_cast<char*>(DynBuf_Detach(&b));
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.allocated);
    // The length is given because trimming to exactly 600 bytes left no room for a terminator.
    EXPECT_EQ("xyxy", std::string(data, 4));
    std::free(data);
}

// A flagged byte becomes the escape prefix and two upper-case hex digits, so the newline turns
// into <>0A. The table is indexed by the unsigned byte value; E9 would be a negative index where
// char is signed.
TEST(EscapeTest, FlaggedBytesBecomeHex) {
    int flags[256] = {};
    flags['\n'] = flags[0xE9] = flags['%'] = 1;
    const char in[] = "a\nb%\xE9";
    size_t len = 0;
    char* out = Escape_WithString("<>", flags, in, sizeof in - 1, &len);
    EXPECT_STREQ("a<>0Ab<>25<>E9", out);
    EXPECT_EQ(std::strlen(out), len);
    std::free(out);
    // The length pointer may be null. Text with nothing flagged still comes back as a buffer for
    // the caller to free.
    out = Escape_WithChar('#', flags, "plain", 5, nullptr);
    EXPECT_STREQ("plain", out);
    std::free(out);
}

}  // namespace
