/*
 * Checks the encoding table, name lookup, conversion, validation, escaping and the code-point
 * string operations. Most tests walk a local table of cases under SCOPED_TRACE, so that a failure
 * tells which row it came from. Returned heap strings usually pass through Take, which copies and
 * frees them, while Logged gathers log text so that the lookup test can compare whole lines. Input
 * that must stop the process runs under EXPECT_DEATH in a child process.
 */
#include "lib/unicode/unicode.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/misc/Log.h"
#include "lib/unicode/unicodeTable.h"

namespace {

// Log lines of this process, from the first use on.
std::string& Logged() {
    // The initializer runs once, on the first call, and registers the output; later calls return
    // the same string. The string is never deleted, so the registered callback has a valid target
    // for as long as the process lives. The callback calls Logged() itself, so no line may reach
    // it before this initializer has finished: re-entering the initialization of a static is
    // undefined.
    static std::string* lines = [] {
        auto* s = new std::string;
        LogOutput* out = Log_NewCustomOutput(
            "unicodetest", [](int, const char* line) { Logged() += line; }, 24);
        if (!out || !Log_RegisterOutput(out)) std::abort();
        return s;
    }();
    return *lines;
}

std::string Take(char* s) {
    // Null becomes the text "<null>", since a std::string cannot be built from a null pointer;
    // this lets tests compare a refused conversion like any other result. The copy must be made
    // before the free.
    std::string out = s ? s : "<null>";
    std::free(s);
    return out;
}

TEST(UnicodeTableTest, RowsAndNumbers) {
    // One row more than there are numbers, because number 13 has two rows. The checks after the
    // loop find 324 distinct numbers with 0 as the lowest and 323 as the highest, which together
    // prove that the numbering has no gaps.
    EXPECT_EQ(325u, kUnicodeEncodingTableSize);
    std::set<TextEncoding> numbers;
    int rowsOf13 = 0;
    for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
        const UnicodeEncodingRow& r = kUnicodeEncodingTable[i];
        numbers.insert(r.encoding);
        rowsOf13 += r.encoding == 13;
        ASSERT_NE(nullptr, r.names[0]);
        int count = 0;
        while (r.names[count]) ++count;
        // preferredName is an index into names, which ends with a null pointer, so it has to stay
        // below the count of names.
        ASSERT_LT(r.preferredName, count) << r.names[0];
    }
    EXPECT_EQ(2, rowsOf13);
    EXPECT_EQ(324u, numbers.size());
    EXPECT_EQ(0, *numbers.begin());
    EXPECT_EQ(TEXT_ENCODING_LAST, *numbers.rbegin());

    // Sample rows with their full expected content; -1 stands for a row without a MIB number or
    // code page.
    struct Telling {
        TextEncoding encoding;
        const char* primary;
        int mib;
        int codePage;
        const char* preferred;
        bool supported;
    } telling[] = {
        {0, "UTF-8", 106, 65001, "UTF-8", true},
        {1, "UTF-16LE", 1014, 1200, "UTF-16LE", true},
        {3, "UTF-16", 1015, -1, "UTF-16", true},
        {7, "ANSI_X3.4-1968", 3, 20127, "ASCII", true},
        {8, "ISO_8859-1:1987", 4, 28591, "ISO-8859-1", true},
        {13, "ISO_8859-6:1987", 9, 28596, "ISO-8859-6", true},
        {28, "Extended_UNIX_Code_Packed_Format_for_Japanese", 18, 20932, "EUC-JP", false},
        {35, "windows-1252", 2252, 1252, "windows-1252", true},
        {320, "ibm-1386_P100-2001", -1, -1, "ibm-1386", true},
    };
    for (const Telling& t : telling) {
        SCOPED_TRACE(t.primary);
        // The row is looked up by encoding number, not by position: with two rows for 13, position
        // and number cannot agree throughout the table.
        const UnicodeEncodingRow* r = UnicodeEncodingRowOf(t.encoding);
        ASSERT_NE(nullptr, r);
        EXPECT_STREQ(t.primary, r->names[0]);
        EXPECT_EQ(t.mib, r->mib);
        EXPECT_EQ(t.codePage, r->codePage);
        EXPECT_STREQ(t.preferred, r->names[r->preferredName]);
        EXPECT_EQ(t.supported, r->supported);
    }
}

TEST(UnicodeTableTest, EverySupportedEncodingOpensInTheSystemConverter) {
    for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
        const UnicodeEncodingRow& r = kUnicodeEncodingTable[i];
        if (!r.supported) continue;
        const char* name = UnicodeIconvName(r.encoding);
        SCOPED_TRACE(std::string(r.names[0]) + " as " + name);
        // An iconv descriptor converts in one direction, so opening the encoding as a target and
        // as a source are separate checks. Failure is reported as the value -1 cast to iconv_t,
        // not as null.
        iconv_t to = ::iconv_open(name, "UTF-8");
        EXPECT_NE(reinterpret_cast<iconv_t>(-1), to);
        if (to != reinterpret_cast<iconv_t>(-1)) ::iconv_close(to);
        iconv_t from = ::iconv_open("UTF-8", name);
        EXPECT_NE(reinterpret_cast<iconv_t>(-1), from);
        if (from != reinterpret_cast<iconv_t>(-1)) ::iconv_close(from);
        // And a plain letter survives the round trip.
        void* encoded = Unicode_ToEncoding("A", r.encoding);
        ASSERT_NE(nullptr, encoded);
        // Only the UTF-16 and UTF-32 encodings are measured in their own units.
        int64_t length = r.encoding == 133 ? 2 : r.encoding == 134 ? 4 : -1;
        char* back = Unicode_AllocWithLength(encoded, length, r.encoding);
        EXPECT_STREQ("A", back);
        std::free(back);
        std::free(encoded);
    }
}

TEST(UnicodeTest, IanaLookup) {
    // logged tells apart two ways of getting TEXT_ENCODING_UNKNOWN: a name found in the table but
    // unsupported is refused silently, while a name that matches nothing also writes a log line.
    struct Case {
        const char* name;
        TextEncoding expected;
        bool logged;
    } cases[] = {
        {"windows-1252", 35, false},
        {"Windows-1252", 35, false},
        {"cp1252", 35, false},
        {"CP1252", 35, false},  // by letters and digits only
        {"utf8", 0, false},
        {"Utf_8", 0, false},
        {"UTF-8", 0, false},
        {"ANSI_X3.4-1968", 7, false},
        {"US-ASCII", 7, false},
        {"latin1", 8, false},
        {"csISOLatin1", 8, false},
        {"ISO-8859-15", 20, false},
        {"Windows-874", 323, false},
        {"EUC-JP", TEXT_ENCODING_UNKNOWN, false},      // known, unsupported
        {"SCSU", TEXT_ENCODING_UNKNOWN, false},        // no converter for it here
        {"no-such-set-42", TEXT_ENCODING_UNKNOWN, true},
        {"windows-99999999999999999999", TEXT_ENCODING_UNKNOWN, true},
    };
    for (int pass = 0; pass < 2; ++pass) {  // the second from the cache
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Clearing first limits the comparison below to this one lookup. This call also makes
            // sure the output is registered before anything is looked up.
            Logged().clear();
            EXPECT_EQ(c.expected, UnicodeIANALookup(c.name));
            std::string line = std::string("UnicodeIANALookup: Did not find an IANA match for ") +
                               "encoding \"" + c.name + "\"\n";
            // The log line is expected in both passes, so an unknown name must be reported again
            // on a repeated lookup.
            EXPECT_EQ(c.logged ? line : "", Logged());
        }
    }
}

TEST(UnicodeTest, EncodingNames) {
    EXPECT_STREQ("ASCII", Unicode_EncodingEnumToName(7));
    EXPECT_STREQ("ISO-8859-6", Unicode_EncodingEnumToName(13));
    EXPECT_STREQ("UTF-8", Unicode_EncodingEnumToName(0));
    EXPECT_TRUE(Unicode_IsEncodingValid(0));
    EXPECT_TRUE(Unicode_IsEncodingValid(323));
    // Valid numbers run from 0 to TEXT_ENCODING_LAST, 323; the unresolved default, -1, does not
    // count as valid.
    EXPECT_FALSE(Unicode_IsEncodingValid(324));
    EXPECT_FALSE(Unicode_IsEncodingValid(-1));
    EXPECT_EQ(Unicode_GetCurrentEncoding(), Unicode_ResolveEncoding(TEXT_ENCODING_DEFAULT));
    // Numbers other than the default come back as they are.
    EXPECT_EQ(42, Unicode_ResolveEncoding(42));
    EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED lib/unicode/unicodeSimpleTypes:");
}

TEST(UnicodeTest, AllocFromOtherEncodings) {
    // A length of -1 has the input measured up to its terminator, while 4 stops "caf\xE9xyz"
    // before "xyz". The UTF-16 and UTF-32 inputs are built with an explicit size because a plain
    // literal would be cut at its first zero byte; their final 2 or 4 zero bytes are the
    // terminator.
    struct Case {
        std::string bytes;
        int64_t length;
        TextEncoding encoding;
        const char* expected;
    } cases[] = {
        {"caf\xE9", -1, TEXT_ENCODING_ISO_8859_1, "caf\xC3\xA9"},
        {"caf\xE9xyz", 4, TEXT_ENCODING_ISO_8859_1, "caf\xC3\xA9"},
        {"\x80", -1, TEXT_ENCODING_WINDOWS_1252, "\xE2\x82\xAC"},
        {std::string("h\0i\0\0\0", 6), -1, TEXT_ENCODING_UTF16LE, "hi"},
        {std::string("\0h\0i\0\0", 6), -1, TEXT_ENCODING_UTF16BE, "hi"},
        {std::string("h\0\0\0\0\0\0\0", 8), -1, TEXT_ENCODING_UTF32LE, "h"},
        {"\xC3\xA9", -1, TEXT_ENCODING_UTF8, "\xC3\xA9"},
        {"", -1, TEXT_ENCODING_UTF8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(c.expected, Take(Unicode_AllocWithLength(c.bytes.data(), c.length, c.encoding)));
    }
    EXPECT_EQ(nullptr, Unicode_AllocWithLength(nullptr, -1, TEXT_ENCODING_UTF8));
    // C0 80 is an overlong form of U+0000, which UTF-8 forbids. The message shows the bytes in
    // escaped form, and the pattern doubles each backslash twice, once for C++ and once for the
    // regular expression.
    EXPECT_DEATH(Unicode_AllocWithLength("ok\xC0\x80", -1, TEXT_ENCODING_UTF8),
                 "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[ok\\\\xC0\\\\x80\\] "
                 "from UTF-8 to Unicode");
}

TEST(UnicodeTest, ToEncoding) {
    EXPECT_EQ("caf\xE9", Take(static_cast<char*>(Unicode_ToEncoding("caf\xC3\xA9", 8))));
    // ASCII has no e acute, so the result is null rather than a string with a replacement
    // character. The euro sign meets the same refusal in ISO-8859-1 below.
    EXPECT_EQ("<null>", Take(static_cast<char*>(Unicode_ToEncoding("caf\xC3\xA9", 7))));
    EXPECT_EQ("plain", Take(static_cast<char*>(Unicode_ToEncoding("plain", 7))));
    EXPECT_EQ("<null>", Take(static_cast<char*>(Unicode_ToEncoding("\xE2\x82\xAC", 8))));
    EXPECT_EQ(nullptr, Unicode_ToEncoding(nullptr, 0));
    void* utf16 = Unicode_ToEncoding("h\xC3\xA9", TEXT_ENCODING_UTF16LE);
    // Compared as six bytes because the text contains zero bytes: two little-endian units and a
    // two-byte terminator. The length functions leave the terminator out, hence 4 bytes and 2
    // units.
    EXPECT_EQ(0, std::memcmp("h\0\xE9\0\0\0", utf16, 6));
    EXPECT_EQ(4, Unicode_LengthInBytes(utf16, TEXT_ENCODING_UTF16LE));
    EXPECT_EQ(2, Unicode_Utf16Length(static_cast<uint16_t*>(utf16)));
    std::free(utf16);
    void* utf32 = Unicode_ToEncoding("h\xC3\xA9", TEXT_ENCODING_UTF32LE);
    EXPECT_EQ(8, Unicode_LengthInBytes(utf32, TEXT_ENCODING_UTF32LE));
    std::free(utf32);
    // For UTF-16LE a string that does not convert stops the process, unlike the other converting
    // targets, which return null.
    EXPECT_DEATH(Unicode_ToEncoding("\xC0\x80", TEXT_ENCODING_UTF16LE),
                 "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:");
}

TEST(UnicodeTest, IsValidBuffer) {
    // The third case gives 4 of 5 bytes, which ends after the lead byte C3 and is therefore
    // invalid. With length 0 even a lone lead byte passes, as there is nothing to check.
    struct Case {
        const char* bytes;
        int64_t length;
        TextEncoding encoding;
        bool valid;
    } cases[] = {
        {"caf\xC3\xA9", -1, TEXT_ENCODING_UTF8, true},
        {"caf\xC3", -1, TEXT_ENCODING_UTF8, false},
        {"caf\xC3\xA9", 4, TEXT_ENCODING_UTF8, false},  // cut inside a character
        {"plain", -1, TEXT_ENCODING_US_ASCII, true},
        {"caf\xE9", -1, TEXT_ENCODING_US_ASCII, false},
        {"caf\xE9", -1, TEXT_ENCODING_ISO_8859_1, true},
        {"\x82\xA0", -1, 27, true},  // Shift_JIS hiragana a
        {"\x82", -1, 27, false},     // a lead byte alone
        {"\x82", 0, 27, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(c.valid, Unicode_IsValidBuffer(c.bytes, c.length, c.encoding));
    }
    EXPECT_TRUE(Unicode_IsValidBuffer(nullptr, -1, TEXT_ENCODING_ISO_8859_1));
    // 0x80000000 is one more than a signed 32-bit integer can hold; such a length must be stopped
    // by a check and not narrowed.
    EXPECT_DEATH(Unicode_IsValidBuffer("x", 0x80000000LL, TEXT_ENCODING_ISO_8859_1),
                 "VERIFY lib/misc/codeset:");
}

TEST(UnicodeTest, EscapeBuffer) {
    EXPECT_EQ("a\\x0Ab", Take(Unicode_EscapeBuffer("a\nb", -1, TEXT_ENCODING_UTF8)));
    // The tilde, 0x7E, is the last byte left readable and 0x7F the first of the upper range to be
    // escaped.
    EXPECT_EQ("\\x5C\\x7F\\xC3\\xA9 ~", Take(Unicode_EscapeBuffer("\\\x7F\xC3\xA9 ~", -1, 0)));
    // With an explicit length the NUL is data and gets escaped; a length of -1 would end the text
    // at it.
    EXPECT_EQ("a\\x00b", Take(Unicode_EscapeBuffer("a\0b", 3, 0)));
}

// a, e acute, euro sign, a, e acute.
const char kText[] = "a\xC3\xA9\xE2\x82\xAC" "a\xC3\xA9";

TEST(UnicodeTest, SubstringsAndSearch) {
    // The 9 bytes of kText split into code points of 1, 2, 3, 1 and 2 bytes. Its literal is
    // written in two pieces because "a" is a hex digit and would otherwise be taken into the
    // escape before it.
    EXPECT_EQ(5, Unicode_LengthInCodePoints(kText));
    // Out-of-range requests are clamped, not refused: {1, 50} yields the 4 code points that are
    // left, and a start of 7 moves to the end, 5, and yields an empty string.
    struct Sub {
        int64_t start, length;
        const char* expected;
    } subs[] = {
        {1, 2, "\xC3\xA9\xE2\x82\xAC"},
        {1, 50, "\xC3\xA9\xE2\x82\xAC" "a\xC3\xA9"},
        {3, -1, "a\xC3\xA9"},
        {7, 1, ""},
        {0, 0, ""},
    };
    for (const Sub& s : subs) {
        SCOPED_TRACE(s.start);
        EXPECT_EQ(s.expected, Take(Unicode_Substr(kText, s.start, s.length)));
    }
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", Take(Unicode_Substr("a\xC3\xA9\xE2\x82\xAC", 1, 5)));

    // first is the expected result of the forward search and last that of the backward one. A
    // match has to lie wholly inside the range: with {0, 4} the last possible start for a
    // two-character needle is 0 + 4 - 2 = 2, so the occurrence at 3 is not found.
    struct Find {
        int64_t start, length;
        const char* needle;
        int64_t first, last;
    } finds[] = {
        {0, -1, "a\xC3\xA9", 0, 3},
        {1, -1, "a\xC3\xA9", 3, 3},
        {0, 4, "a\xC3\xA9", 0, 0},   // the second occurrence runs past the range
        {0, -1, "\xE2\x82\xAC", 2, 2},
        {0, -1, "x", -1, -1},
        {2, -1, "", 2, 2},           // an empty needle is found at the start
        {4, 1, "a\xC3\xA9", -1, -1}, // longer than the range
    };
    for (const Find& f : finds) {
        SCOPED_TRACE(std::string(f.needle) + " from " + std::to_string(f.start));
        EXPECT_EQ(f.first, Unicode_FindSubstrInRange(kText, f.start, f.length, f.needle, 0, -1));
        EXPECT_EQ(f.last, Unicode_FindLastSubstrInRange(kText, f.start, f.length, f.needle, 0, -1));
    }
    // Only a range of the needle.
    EXPECT_EQ(2, Unicode_FindSubstrInRange(kText, 0, -1, "x\xE2\x82\xAC" "a", 1, 2));

    // The requested range covers the valid "a" alone, yet the whole string is decoded first, so
    // bad bytes behind the range still stop the process.
    EXPECT_DEATH(Unicode_Substr("a\xC0\x80", 0, 1), "Unicode_Substr: invalid UTF8 string @");
    EXPECT_DEATH(Unicode_FindSubstrInRange("a", 0, -1, "\xFF", 0, -1),
                 "Unicode_FindSubstrInRange: invalid UTF8 string @");
}

TEST(UnicodeTest, ReplaceJoinFormat) {
    EXPECT_EQ("aXY" "a\xC3\xA9", Take(Unicode_ReplaceRange(kText, 1, 2, "_XY_", 1, 2)));
    // A negative length replaces everything from the start position to the end.
    EXPECT_EQ("a!", Take(Unicode_ReplaceRange(kText, 1, -1, "!", 0, -1)));
    // The argument list ends with a null that must be passed as a pointer; a bare 0 or NULL may go
    // through the ellipsis as an integer of another size.
    EXPECT_EQ("abc", Take(Unicode_Join("a", "b", "c", static_cast<const char*>(nullptr))));
    EXPECT_EQ(nullptr, Unicode_Join(nullptr, "b", static_cast<const char*>(nullptr)));
    EXPECT_EQ("x=5", Take(Unicode_Format("%s=%d", "x", 5)));
    EXPECT_EQ("dup", Take(Unicode_Duplicate("dup")));
}

TEST(UnicodeTest, CompareRange) {
    // Raw UTF-16 order would get the U+FFFD rows wrong, because U+10000 begins with the unit D800,
    // which is below FFFD. The last row has no fold to U+00DF, so 1E9E is compared with 00DF and
    // gives 1.
    struct Case {
        const char* a;
        const char* b;
        bool ignoreCase;
        int expected;
    } cases[] = {
        {"ABC", "abd", true, -1},
        {"ABC", "abc", true, 0},
        {"ABC", "abc", false, -1},
        {"abc", "ab", false, 1},
        {"", "", false, 0},
        {"\xEF\xBF\xBD", "\xF0\x90\x80\x80", false, -1},  // U+FFFD < U+10000 by code point
        {"\xF0\x90\x80\x80", "\xEF\xBF\xBD", false, 1},
        {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6", true, 0},      // umlauts
        {"\xCE\xA3", "\xCF\x82", true, 0},                      // capital and final sigma
        {"\xE2\x84\xAA", "k", true, 0},                         // Kelvin sign
        {"\xD0\x96", "\xD0\xB6", true, 0},                      // Cyrillic zhe
        {"\xEF\xBC\xA1", "\xEF\xBD\x81", true, 0},              // fullwidth A
        {"\xE1\xBA\x9E", "\xC3\x9F", true, 1},                  // capital sharp s stays itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a) + " | " + c.b));
        EXPECT_EQ(c.expected, Unicode_CompareRange(c.a, 0, -1, c.b, 0, -1, c.ignoreCase));
    }
    // Ranges: "B" of "ABC" against "b" of "xb".
    EXPECT_EQ(0, Unicode_CompareRange("ABC", 1, 1, "xb", 1, -1, true));
    // Without folding 0x42 stands against 0x62, so the capital letter sorts first.
    EXPECT_EQ(-1, Unicode_CompareRange("ABC", 1, 1, "xb", 1, -1, false));
}

}  // namespace
