/*
 * Pins down the printf engine by comparing formatted text, returned lengths and stored bytes with
 * expected ones. Tables of Case rows are formatted by F through Str_Vasprintf and compared by
 * Check; Fixed calls bsd_vsnprintf on a caller's buffer and Snprintf goes through Str_Vsnprintf,
 * which sets the raw engine beside the wrapper. The tests share a locale: Failures expects %lc to
 * reject a non-ASCII character, so GroupingFollowsTheLocale must put the thread's locale back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <locale.h>
#include <sys/wait.h>

#include "lib/string/bsd_vsnprintf.h"
#include "lib/string/str.h"

namespace {

const char kAeEuro[] = "a\xc3\xa9\xe2\x82\xac";  // a, é, € (1 + 2 + 3 bytes)

// Formats through the allocating mode; "<fail>" when the engine fails. Not
// declared printf-like, so the departures can be written without warnings.
std::string F(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t len = 0;
    char* s = Str_Vasprintf(&len, format, ap);
    va_end(ap);
    if (s == nullptr) return "<fail>";
    // Built from len rather than up to the first NUL, so a%cb with a zero keeps its 3 bytes.
    std::string out(s, len);
    std::free(s);
    return out;
}

// The engine into a fixed buffer: its result and what it stored.
int Fixed(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The engine gets the address of this function's own copy of buf. A block allocated for a null
    // buf would be lost on return, so pass null only with formats expected to fail.
    int n = bsd_vsnprintf(&buf, size, format, ap);
    va_end(ap);
    return n;
}

int Snprintf(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = Str_Vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

// got is filled while the table is being built, so any state a format depends on, such as the
// locale, must be set before the array is declared.
struct Case {
    const char* what;
    std::string got;
    std::string want;
};

void Check(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << cases[i].what;
}

}  // namespace

TEST(PrintfTest, Departures) {
    const wchar_t aeEuro[] = {0xE9, 0x20AC, 0};
    // One past the last code point, expected as the bytes of U+FFFD; a lone surrogate, encoded
    // like any three-byte character; and a code point that takes four bytes.
    const wchar_t odd[] = {0x110000, 0xD800, 0x1F600, 0};
    // Precision on strings counts bytes but keeps whole characters: %.4s of a, é, € takes 1 + 2
    // bytes, and the one left is too few for €. Narrow integers wrap: 300 - 256 is 44 and 70000 -
    // 65536 is 4464. The %y and %a rows end in %d to show that the 7 was not consumed.
    const Case cases[] = {
        {"pointer", F("%p", reinterpret_cast<void*>(0x7fa0)), "7FA0"},
        {"null pointer", F("%p", nullptr), "0"},
        {"pointer alt", F("%#p", reinterpret_cast<void*>(0xbeef)), "BEEF"},
        {"pointer width",
         F("[%8p|%-6p|%06p]", reinterpret_cast<void*>(0xab),
           reinterpret_cast<void*>(0xab), reinterpret_cast<void*>(0xab)),
         "[      AB|AB    |0000AB]"},
        {"utf8 precision", F("%.4s", kAeEuro), "a\xc3\xa9"},
        {"utf8 precision mid-2", F("%.2s", kAeEuro), "a"},
        {"utf8 precision whole", F("%.6s", kAeEuro), kAeEuro},
        {"precision past nul", F("%.10s|", "ab"), "ab|"},
        {"null string", F("%s", nullptr), "(null)"},
        {"null string precision", F("%.3s", nullptr), "(nu"},
        {"string zero pad", F("%05s", "ab"), "000ab"},
        {"ls", F("%ls", aeEuro), "\xc3\xa9\xe2\x82\xac"},
        {"ls precision whole chars", F("%.3ls", aeEuro), "\xc3\xa9"},
        {"S", F("%S", aeEuro), "\xc3\xa9\xe2\x82\xac"},
        {"ls beyond range, surrogate, astral", F("%ls", odd),
         "\xef\xbf\xbd\xed\xa0\x80\xf0\x9f\x98\x80"},
        {"ls width counts bytes", F("[%4ls|%-4ls]", aeEuro + 1, aeEuro + 1),
         "[ \xe2\x82\xac|\xe2\x82\xac ]"},
        {"ls null", F("%ls", nullptr), "(null)"},
        {"lc ascii", F("%lc%C", L'A', L'b'), "Ab"},
        {"I64", F("%I64d %I64x", int64_t{1} << 40, int64_t{-1}),
         "1099511627776 ffffffffffffffff"},
        {"ll", F("%lld", int64_t{1} << 40), "1099511627776"},
        {"I32", F("%I32d", -5), "-5"},
        {"bare I and Z", F("%Iu %Zu %zu", size_t{1} << 33, size_t{7}, SIZE_MAX),
         "8589934592 7 18446744073709551615"},
        {"q", F("%qd", static_cast<long long>(-9)), "-9"},
        {"L and ll floating", F("%Lf %llf", 1.5L, 2.25L), "1.500000 2.250000"},
        {"hh h", F("%hhd %hd %hhu %hx", 300, 70000, -1, -1), "44 4464 255 ffff"},
        {"D O U", F("%D %O %U", -3L, 8L, 4294967296UL), "-3 10 4294967296"},
        {"j t", F("%jd %td", INTMAX_MIN, static_cast<ptrdiff_t>(-2)),
         "-9223372036854775808 -2"},
        {"percent width", F("%5%"), "    %"},
        {"unknown letter takes no argument", F("%y %d", 7), "y 7"},
        {"a takes no argument", F("%a %A %d", 7), "a A 7"},
        {"m", F("%m"), "m"},
        {"trailing percent", F("abc%"), "abc"},
        {"trailing flags", F("abc%-5"), "abc"},
    };
    Check(cases, std::size(cases));
}

TEST(PrintfTest, IntegerAndFieldRules) {
    // A precision sets the least number of digits and turns the 0 flag off: %08.3d of -7 gives
    // -007 behind four blanks. A negative star width means left-justified, a negative star
    // precision counts as none. With #, octal gains a zero only if the precision has not supplied
    // one, hence 010 and not 0010.
    const Case cases[] = {
        {"signs", F("%+d % d %+ d % +d %+u", 5, 5, 5, 5, 5u), "+5  5 +5 +5 5"},
        {"zero pad after sign", F("%05d", -42), "-0042"},
        {"left wins over zero", F("%-05d|", -42), "-42  |"},
        {"precision", F("%.3d", 7), "007"},
        {"precision cancels zero", F("%08.3d", -7), "    -007"},
        {"zero with precision 0", F("[%.0d|%.0x|%5.0d]", 0, 0, 0), "[||     ]"},
        {"octal alt", F("%#o %#o %#.0o %#.3o", 8, 0, 0, 8), "010 0 0 010"},
        {"hex alt", F("%#x %#X %#x", 255, 255, 0), "0xff 0XFF 0"},
        {"hex alt zero pad", F("%#08x", 255), "0x0000ff"},
        {"flags after width", F("%5-d|", 3), "3    |"},
        {"star", F("%*d|%*d|%.*d|%.*d", 4, 1, -4, 1, 3, 5, -1, 5), "   1|1   |005|5"},
        {"extremes", F("%d %u %lld %llu", INT_MIN, UINT_MAX, LLONG_MIN, ULLONG_MAX),
         "-2147483648 4294967295 -9223372036854775808 18446744073709551615"},
        {"char", F("[%c|%3c|%-3c]", 'x', 'y', 'z'), "[x|  y|z  ]"},
        {"nul char", F("a%cb", 0), std::string("a\0b", 3)},
    };
    Check(cases, std::size(cases));
}

TEST(PrintfTest, Floating) {
    const double inf = INFINITY;
    // The limit rows straddle 348 digits. 1e308 has 309 before the point, so 39 decimals pass and
    // 40 fail; zero has one, so 347 pass and 348 fail, and %e counts the same way. The long double
    // row expects 0.1L to be narrowed to double first, which shows within 20 decimals where long
    // double is wider.
    const Case cases[] = {
        {"inf zero flag", F("%08f", inf), "     inf"},
        {"INF", F("%E", inf), "INF"},
        {"plus inf", F("%+f", inf), "+inf"},
        {"minus inf", F("%f", -inf), "-inf"},
        {"nan", F("%f %G", NAN, NAN), "nan NAN"},
        {"inf ignores precision and alt", F("%#.3e", inf), "inf"},
        {"e precision 0", F("%.0e", 12345.0), "1e+04"},
        {"e alt precision 0", F("%#.0e", 12345.0), "1.e+04"},
        {"g small", F("%g %g", 0.0001, 0.00001), "0.0001 1e-05"},
        {"g precision 0", F("%.0g", 123.0), "1e+02"},
        {"g alt", F("%#g", 1.0), "1.00000"},
        {"zero pad after sign", F("%010.2f", -3.14159), "-000003.14"},
        {"plus zero pad", F("%+08.1f", 2.5), "+00002.5"},
        {"long double rounds to double", F("%.20Lf", 0.1L), F("%.20f", 0.1)},
        {"exponent digits", F("%e %E", 1e-300, 1e300), "1.000000e-300 1.000000E+300"},
        {"largest f", F("%.0f", 1e308).substr(0, 4), "1000"},
        {"f digit limit ok", F("%.39f", 1e308).size() > 300 ? "ok" : "short", "ok"},
        {"f digit limit", F("%.40f", 1e308), "<fail>"},
        {"f tiny value", F("%.340f", 1e-300).substr(0, 5), "0.000"},
        {"f zero limit ok", F("%.347f", 0.0).size() == 349 ? "ok" : "bad", "ok"},
        {"f zero limit", F("%.348f", 0.0), "<fail>"},
        {"e digit limit ok", F("%.347e", 1.0).substr(0, 3), "1.0"},
        {"e digit limit", F("%.348e", 1.0), "<fail>"},
        {"g digit limit", F("%.349g", 1.0), "<fail>"},
        {"huge f precision", F("%.100000f", 1.0), "<fail>"},
    };
    Check(cases, std::size(cases));
}

TEST(PrintfTest, PositionalArguments) {
    // A plain conversion takes the argument after the last one used, numbered or not: %2$s %s
    // prints b, then c. In %1$*2$d argument 1 is the value, 5, and argument 2 the width, 4. An
    // argument that no conversion names is stepped over as an int, so %1$d %3$d needs an int in
    // second place.
    const Case cases[] = {
        {"swap", F("%2$s %1$s", "a", "b"), "b a"},
        {"reuse", F("%2$d %1$s %2$d", "x", 4), "4 x 4"},
        {"then sequential", F("%2$s %s", "a", "b", "c"), "b c"},
        {"sequential before first $", F("%s %3$s %s", "a", "b", "c", "d"), "a c d"},
        {"star positions", F("[%1$*2$d|%1$-*2$d|%1$.*3$d]", 5, 4, 3), "[   5|5   |005]"},
        {"mixed kinds",
         F("%3$s %2$.1f %1$lld %4$p", int64_t{1} << 40, 2.5, "s",
           reinterpret_cast<void*>(0xa)),
         "s 2.5 1099511627776 A"},
        {"long double slot", F("%2$Lf %1$d", 1, 3.5L), "3.500000 1"},
        {"more than 8", F("%10$d %9$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "10 9 1"},
        {"gap read as int", F("%1$d %3$d", 1, 2, 3), "1 3"},
    };
    Check(cases, std::size(cases));
}

TEST(PrintfTest, CountConversion) {
    int n = -1;
    signed char hh = -1;
    short h = -1;
    int64_t l = -1;
    // %n stores the bytes produced so far: 3 after abc, 8 after the five-wide number, 9 after the
    // bar. Each pointer must match its length modifier, or the store has the wrong size.
    EXPECT_EQ(F("abc%n%5d%hhn%hn|%ln", &n, 1, &hh, &h, &l), "abc    1|");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(hh, 8);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(l, 9);
}

// Fixed buffers: the engine returns the whole length; Str_Vsnprintf refuses
// with -1 and cuts at a character boundary.
TEST(PrintfTest, Truncation) {
    struct Trunc {
        size_t size;
        const char* text;
        int engine;        // bsd_vsnprintf result
        int str;           // Str_Vsnprintf result
        const char* kept;  // buffer after Str_Vsnprintf
    } cases[] = {
        {10, "abcdefghijklmnopqrst", 20, -1, "abcdefghi"},
        {21, "abcdefghijklmnopqrst", 20, 20, "abcdefghijklmnopqrst"},
        {20, "abcdefghijklmnopqrst", 20, -1, "abcdefghijklmnopqrs"},
        {7, kAeEuro, 6, 6, kAeEuro},
        {6, kAeEuro, 6, -1, "a\xc3\xa9"},
        {4, kAeEuro, 6, -1, "a\xc3\xa9"},
        {3, kAeEuro, 6, -1, "a"},
        {2, kAeEuro, 6, -1, "a"},
        {1, kAeEuro, 6, -1, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        // The filler makes sure that the terminator found below was written by the call.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(Fixed(buf, c.size, "%s", c.text), c.engine) << c.size << c.text;
        // The engine cuts by bytes alone: size 6 leaves 5 bytes, two of them from €. Moving back
        // to a whole character is Str_Vsnprintf's work.
        EXPECT_EQ(std::strlen(buf), std::min(c.size - 1, std::strlen(c.text)));
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(Snprintf(buf, c.size, "%s", c.text), c.str) << c.size << c.text;
        EXPECT_STREQ(buf, c.kept) << c.size << c.text;
    }

    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(Fixed(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(Snprintf(buf, 0, "abc"), -1);
    EXPECT_EQ(buf[0], 'Z');
    // The null pointer never reaches the engine, as Str_Vsnprintf passes a byte of its own for
    // size 0; otherwise a block would be allocated and lost.
    EXPECT_EQ(Snprintf(nullptr, 0, "abc"), -1);

    // Padding beyond a full buffer is counted, not stored.
    EXPECT_EQ(Fixed(buf, sizeof buf, "%1000000000d", 1), 1000000000);
    EXPECT_STREQ(buf, "   ");
}

TEST(PrintfTest, Failures) {
    char buf[8] = "xxxxxxx";
    // A floating digit string beyond the limit fails; the buffer is left empty.
    EXPECT_EQ(Snprintf(buf, sizeof buf, "ab%.400e", 1.0), -1);
    // Even the ab before the failing conversion is gone, since a negative result makes
    // Str_Vsnprintf put the NUL at offset 0.
    EXPECT_STREQ(buf, "");
    // The count may not pass the largest int.
    EXPECT_EQ(Fixed(buf, sizeof buf, "%2147483647d", 1), INT_MAX);
    // The width alone reaches INT_MAX; the x is one byte too many. Below, the width and the
    // precision are themselves one above INT_MAX.
    EXPECT_EQ(Fixed(buf, sizeof buf, "%2147483647dx", 1), -1);
    EXPECT_EQ(Fixed(buf, sizeof buf, "%2147483648d", 1), -1);
    EXPECT_EQ(Fixed(buf, sizeof buf, "%.2147483648d", 1), -1);
    // A wide character the locale cannot encode (C locale: ASCII only).
    EXPECT_EQ(F("%lc", 0xE9), "<fail>");

    // The allocating mode leaves the caller's pointer and length as they were.
    EXPECT_EQ(Fixed(nullptr, 0, "%.400e", 1.0), -1);
    size_t len = 77;
    EXPECT_EQ(Str_Asprintf(&len, "%.*e", 400, 1.0), nullptr);
    EXPECT_EQ(len, 77u);
}

TEST(PrintfTest, AllocatingModeGrows) {
    EXPECT_EQ(F(""), "");
    std::string big(10000, 'q');
    EXPECT_EQ(F("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(F("%5000d", 1).size(), 5000u);
}

// Grouping needs a locale with a thousands separator; one is compiled into a
// temporary directory and used on this thread only.
TEST(PrintfTest, GroupingFollowsTheLocale) {
    char dir[] = "/tmp/qel-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cmd = "localedef -i en_US -f UTF-8 " + std::string(dir) +
                      "/en_US.UTF-8 >/dev/null 2>&1";
    (void)std::system(
        cmd.c_str());  // warnings give a non-zero status; the locale is the test
    // glibc looks for locales in LOCPATH, which is needed only while newlocale loads this one. The
    // variable and the directory are then removed before the null check, so a skipped run cleans
    // up as well.
    setenv("LOCPATH", dir, 1);
    locale_t loc = newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
    unsetenv("LOCPATH");
    (void)std::system(("rm -rf " + std::string(dir)).c_str());
    if (loc == nullptr) GTEST_SKIP() << "localedef could not make en_US";
    locale_t old = uselocale(loc);
    // The quote flag holds for its own conversion only. 1234567.25 lies exactly halfway and rounds
    // to the even digit, .2. %lc of 0xE9, which fails in the Failures test, succeeds under this
    // UTF-8 locale.
    const Case cases[] = {
        {"grouped", F("%'d", 1234567), "1,234,567"},
        {"later float not grouped", F("%'d %f", 1234567, 1234567.5),
         "1,234,567 1234567.500000"},
        {"grouped float", F("%'.1f", -1234567.25), "-1,234,567.2"},
        {"hex ignores grouping",
         F("%'x %'p", 0x123456, reinterpret_cast<void*>(0x123456)), "123456 123456"},
        {"short numbers", F("%'d %'u", 999, 1000u), "999 1,000"},
        {"non-ascii wide char", F("%lc", 0xE9), "\xc3\xa9"},
    };
    Check(cases, std::size(cases));
    // The thread must leave loc before it is freed, and later tests need the earlier locale.
    uselocale(old);
    freelocale(loc);
}
