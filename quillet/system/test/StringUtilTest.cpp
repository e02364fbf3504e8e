#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/StringUtil.h"

using namespace Quillet;

TEST(StringUtilTest, CaseAndComparison) {
    EXPECT_EQ(StringToLower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
    EXPECT_EQ(StrCaseCmp(std::string("Abc"), std::string("aBC")), 0);
    EXPECT_LT(StrCaseCmp(std::string("ab"), std::string("abc")), 0);
    EXPECT_EQ(StrCaseCmp(std::string("abd"), std::string("ABC")), 1);
    EXPECT_EQ(StrCaseCmp("Abc", std::string("aBC")), 0);
    EXPECT_EQ(StrCaseCmp("abcd", std::string("ABC")), 'd');
    EXPECT_EQ(StrCaseCmp("ab", std::string("abc")), -1);
    EXPECT_TRUE(StartsWithNoCase("Content-Type: x", "content-type"));
    EXPECT_FALSE(StartsWithNoCase("Con", "content"));

    EXPECT_EQ(TrimWhitespace(" \t x y\n "), "x y");
    EXPECT_EQ(TrimWhitespace(" \n\t "), "");
    EXPECT_TRUE(StartsWith("abc", ""));
    EXPECT_TRUE(StartsWith("abc", std::string("ab")));
    EXPECT_FALSE(StartsWith("ab", "abc"));
    EXPECT_TRUE(EndsWith("file.log", ".log"));
    EXPECT_FALSE(EndsWith("log", "x.log"));
    EXPECT_TRUE(EndsWith(std::string("a.gz"), std::string(".gz")));

    EXPECT_EQ(StrCat("ab", std::string("cd")), "abcd");
    EXPECT_EQ(StrCat("1", "2", "3", "4", "5", std::string_view("6x", 1)), "123456");
}

TEST(StringUtilTest, Tokenize) {
    std::vector<std::string> tokens = {"stale"};
    EXPECT_EQ(Tokenize(" \t a  \n b\t\tc \f\r\n", tokens), 3u);
    EXPECT_EQ(tokens, std::vector<std::string>({"a", "b", "c"}));
    EXPECT_EQ(Tokenize("x,,y,", tokens, ","), 2u);
    EXPECT_EQ(tokens, std::vector<std::string>({"x", "y"}));
    EXPECT_EQ(Tokenize("   ", tokens), 0u);
    EXPECT_TRUE(tokens.empty());
}

TEST(StringUtilTest, GlobToRegex) {
    struct Case {
        const char* glob;
        const char* regex;
    } cases[] = {
        {"a?b", "^a.b$"},
        {"{a,b}*", "^(a|b).*$"},
        {"a/b", "^ab$"},
        {"*.log.[0-9]", "^.*\\.log\\.[0-9]$"},
        {"a,b}", "^a,b}$"},
        {"\\*\\{x\\}\\,\\\\", "^\\*\\{x},\\\\$"},
        {"$%()+@^|", "^\\$\\%\\(\\)\\+\\@\\^\\|$"},
        {"{x,{y,z}}", "^(x|(y|z))$"},
    };
    for (const Case& c : cases) EXPECT_EQ(GlobToRegex(c.glob), c.regex) << c.glob;
}

TEST(StringUtilTest, IntegerParsing) {
    EXPECT_EQ(ParseInt("42 "), 42);
    EXPECT_EQ(ParseInt(" 42"), 42);
    EXPECT_EQ(ParseInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(ParseInt(""), 0);
    EXPECT_EQ(ParseUInt("4294967295\r\n"), UINT32_MAX);
    EXPECT_EQ(ParseUInt("-0"), 0u);
    EXPECT_EQ(ParseInt8("-128"), -128);
    EXPECT_EQ(ParseInt16("32767"), 32767);
    EXPECT_EQ(ParseInt64("-7"), -7);
    EXPECT_EQ(ParseInt64("+9223372036854775807"), INT64_MAX);
    EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ParseInt64(""), 0);
    EXPECT_EQ(ParseInt64("-"), 0);

    struct Refusal {
        const char* text;
        int which;  // 0 ParseInt, 1 ParseUInt, 2 ParseInt8, 3 ParseInt16, 4 ParseInt64
        bool range;
    } refusals[] = {
        {"42a", 0, false},
        {"4 2", 0, false},
        {"99999999999999999999", 0, true},  // beyond 64 bits
        {"2147483648", 0, true},            // fits 64 bits, not 32
        {"-2147483649", 0, true},
        {"4294967296", 1, true},
        {"-1", 1, true},
        {"-18446744073709551615", 1, true},
        {"12x", 1, false},
        {"128", 2, true},
        {"-129", 2, true},
        {"32768", 3, true},
        {" 42", 4, false},
        {"42 ", 4, false},
        {"9223372036854775808", 4, true},
        {"-9223372036854775809", 4, true},
        {"99999999999999999999", 4, true},
    };
    for (const Refusal& r : refusals) {
        std::string text = r.text;
        auto parse = [&] {
            switch (r.which) {
                case 0: ParseInt(text); break;
                case 1: ParseUInt(text); break;
                case 2: ParseInt8(text); break;
                case 3: ParseInt16(text); break;
                default: ParseInt64(text); break;
            }
        };
        if (r.range) {
            EXPECT_THROW(parse(), NumberRangeException) << r.which << " " << text;
        } else {
            try {
                parse();
                ADD_FAILURE() << r.which << " accepted " << text;
            } catch (const NumberRangeException&) {
                ADD_FAILURE() << r.which << " range instead of format for " << text;
            } catch (const NumberFormatException& e) {
                EXPECT_STREQ(e.what(), "Error formatting number");
            }
        }
    }
    EXPECT_THROW(ParseInt(std::string("42\0", 3)), NumberFormatException);
}

TEST(StringUtilTest, FloatingParsing) {
    EXPECT_FLOAT_EQ(ParseFloat("1.5"), 1.5f);
    EXPECT_DOUBLE_EQ(ParseDouble("-2.5e3"), -2500.0);
    const char* bad[] = {"", " 1.5", "1.5 ", "1,5", "0x10", "1e400"};
    for (const char* text : bad) {
        EXPECT_THROW(ParseDouble(text), NumberFormatException) << text;
    }
    EXPECT_THROW(ParseFloat("1e39"), NumberFormatException);
}

TEST(StringUtilTest, HexAndBase64) {
    const std::vector<uint8_t> bytes = {0x00, 0x0a, 0x1b, 0xff};
    EXPECT_EQ(ToHexString(bytes), "000a1bff");
    std::vector<uint8_t> out;
    HexDecode("0a 1B", out);
    EXPECT_EQ(out, std::vector<uint8_t>({0x0a, 0x1b}));
    HexDecode("0\n0 0A1b ff", out);
    EXPECT_EQ(out, bytes);
    try {
        HexDecode("abc", out);
        FAIL();
    } catch (const NumberFormatException& e) {
        EXPECT_STREQ(e.what(), "Odd number of hex digits");
    }
    try {
        HexDecode("0a1g", out);
        FAIL();
    } catch (const NumberFormatException& e) {
        EXPECT_STREQ(e.what(), "Invalid hex digit");
        EXPECT_EQ(out, std::vector<uint8_t>({0x0a}));
    }

    EXPECT_EQ(Base64Encode({}), "");
    EXPECT_EQ(Base64Encode({'a', 'b', 'c'}), "YWJj");
    EXPECT_EQ(Base64Encode({'a'}), "YQ==");
    for (size_t n = 0; n < 10; ++n) {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(0xfb - 37 * i));
        std::string text = Base64Encode(data);
        Base64Decode(text, out);
        EXPECT_EQ(out, data) << text;
        EXPECT_EQ(Base64DecodeToString(text), std::string(data.begin(), data.end()));
    }
    Base64Decode("YW Jj\n", out);
    EXPECT_EQ(out, std::vector<uint8_t>({'a', 'b', 'c'}));

    const std::string refused[] = {"YQ*", "YQ==YWJj", "QUJDRA", std::string("YQ==\0YQ", 7)};
    for (const std::string& text : refused) {
        out = {1, 2};
        EXPECT_THROW(Base64Decode(text, out), Base64FormatException) << text;
        EXPECT_TRUE(out.empty());
        EXPECT_THROW(Base64DecodeToString(text), Base64FormatException) << text;
    }
}

TEST(StringUtilTest, ErrorHints) {
    EXPECT_EQ(GetErrorHint(111),
              ": The remote service is not running, OR is overloaded, OR a firewall is "
              "rejecting connections.");
    EXPECT_EQ(GetErrorHint(0), "");
}

// The sequence starts at process start, so it is read in a freshly started
// copy of this test program.
TEST(StringUtilDeathTest, OpIdSequenceFromProcessStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = GenerateOpId() == "1" && GenerateOpId() == "41a7" &&
                      GenerateOpId() == "10d63af1" && GenerateShortOpId() == "d9";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StringUtilTest, OpIdsAndUuids) {
    for (int i = 0; i < 100; ++i) {
        std::string id = GenerateOpId();
        EXPECT_FALSE(id.empty());
        EXPECT_NE(id[0], '0') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_LE(GenerateShortOpId().size(), 2u);
    }
    std::string previous;
    for (int i = 0; i < 20; ++i) {
        std::string uuid = GenerateUuid();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        EXPECT_EQ(uuid.compare(0, 2, "52"), 0) << uuid;
        for (size_t k = 0; k < uuid.size(); ++k) {
            bool dash = k == 8 || k == 13 || k == 18 || k == 23;
            EXPECT_TRUE(dash ? uuid[k] == '-' : std::isxdigit(uuid[k]) && !std::isupper(uuid[k]))
                << uuid;
        }
        EXPECT_NE(uuid, previous);
        previous = uuid;
    }
}
