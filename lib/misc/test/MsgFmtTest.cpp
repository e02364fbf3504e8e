/*
 * Tests capturing printf-style arguments into an array and formatting from that array later,
 * perhaps with a different format string. Capture collects the variable arguments and reports
 * types or an error text; Format turns the array back into text. The remaining tests look at the
 * parser's callbacks and at capture into a caller's buffer. Arrays from a successful Capture stay
 * valid across several Format calls and are then released with MsgFmt_FreeArgs.
 */
#include "lib/misc/msgfmt.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/file/err.h"

namespace {

// Copying this struct copies the args pointer and not the array, so the array must be released
// once, by whichever test holds the result.
struct Captured {
    bool ok = false;
    std::vector<int> types;
    std::string error;
    MsgFmt_Arg* args = nullptr;
    int numArgs = 0;
};

// Turns the variable arguments into the va_list the library takes. The error text is copied and
// freed here, so a failed capture leaves the caller nothing to release.
Captured Capture(const char* format, ...) {
    Captured c;
    char* error = nullptr;
    va_list ap;
    va_start(ap, format);
    c.ok = MsgFmt_GetArgs(format, ap, &c.args, &c.numArgs, &error);
    va_end(ap);
    if (error) {
        c.error = error;
        std::free(error);
    }
    // The array is read after success only; ok guards the loop condition as well as the result.
    for (int i = 0; c.ok && i < c.numArgs; ++i) c.types.push_back(c.args[i].type);
    return c;
}

std::string Format(const char* format, const Captured& c) {
    char* s = MsgFmt_Asprintf(nullptr, format, c.args, c.numArgs);
    std::string out = s ? s : "<none>";
    std::free(s);
    return out;
}

// Each row needs its own argument list, so the call is wrapped in a lambda without captures, which
// converts to the function pointer in Case. __VA_OPT__ drops the comma when a row has no
// arguments. Type lists containing commas need extra parentheses to stay one macro argument.
#define CASE(types, format, ...) \
    { format, types, [] { return Capture(format __VA_OPT__(, ) __VA_ARGS__); } }

// Types are listed by argument position and not by order of use, so "%2$s then %1$d" gives the
// integer first. An argument used twice is captured once. The 2 for %ld holds where long has 64
// bits.
TEST(MsgFmtTest, CaptureTypes) {
    using Types = std::vector<int>;
    struct Case {
        const char* format;
        Types types;
        Captured (*capture)();
    } cases[] = {
        CASE(Types{}, "no conversions, 100%%"),
        CASE((Types{MSGFMT_ARG_INT32, MSGFMT_ARG_STRING8}), "%2$s then %1$d", 7, "x"),
        CASE(Types{MSGFMT_ARG_STRING8}, "%1$s and %1$.2s again", "x"),
        CASE((Types{2, 2, 2, 2, 2, 2}), "%lld %I64u %zd %ju %td %ld", 1LL, 2ULL, size_t{3},
             intmax_t{4}, ptrdiff_t{5}, 6L),
        CASE((Types{1, 1, 1, 1, 1, 1, 1}), "%hhd %hd %I32d %d %x %c %C", 1, 2, 3, 4, 5, 'c', L'C'),
        CASE((Types{8, 8, MSGFMT_ARG_PTR, 5, 5, 5}), "%ls %S %p %f %G %e", L"a", L"b",
             static_cast<void*>(nullptr), 1.0, 2.0, 3.0),
        CASE((Types{5, 1, 1, 1, 1}), "%-08.3f|%'d|%+i|% d|%#o", 1.5, 2, 3, 4, 5),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Captured r = c.capture();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(c.types, r.types);
        MsgFmt_FreeArgs(r.args, r.numArgs);
    }
}

// Numbered and unnumbered specifiers cannot be mixed. A gap is an error because the type of the
// unmentioned argument is unknown, and a va_list cannot be stepped past it.
TEST(MsgFmtTest, CaptureFailures) {
    struct Case {
        const char* format;
        const char* error;
    } cases[] = {
        {"%d then %1$d", "MsgFmt_GetArgs: error in format string"},
        {"%1$d then %d", "MsgFmt_GetArgs: error in format string"},
        {"%y", "MsgFmt_GetArgs: error in format string"},
        {"ends in %5", "MsgFmt_GetArgs: error in format string"},
        {"%1$d %3$d", "MsgFmt_GetArgs: gap in arguments at position 2"},
        {"%1$s %1$d",
         "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 6, new type 1, pos "
         "\"1\", type \"d\""},
        {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
        {"%2$llg", "MsgFmtGetArg1: %Lg not supported, pos \"2\", type \"llg\""},
        {"%jf", "MsgFmtGetArg1: %jf not supported, pos \"1\", type \"jf\""},
        {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
        {"%99999999999d", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"99999999999d\""},
        {"%hlld", "MsgFmtGetArg1: bad specifier, status -4, pos \"1\", type \"hlld\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Every row gets the same three integers, even those asking for a string or a double, so
        // these formats must be refused before an argument is read as the wrong type.
        Captured r = Capture(c.format, 1, 2, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(c.error, r.error);
    }
}

// One parser callback, recorded. For literals pos stays empty; for specifiers text is what follows
// the percent sign and any position.
struct Piece {
    bool literal;
    std::string text;
    std::string pos;
};

// Text arrives as a pointer and a length, because it is a slice of the format and not a terminated
// string. Returning 0 lets parsing go on.
int Lit(void* cd, const char* text, size_t n) {
    static_cast<std::vector<Piece>*>(cd)->push_back({true, std::string(text, n), ""});
    return 0;
}

int Spec(void* cd, const char* pos, size_t posLen, const char* type, size_t typeLen) {
    static_cast<std::vector<Piece>*>(cd)->push_back(
        {false, std::string(type, typeLen), std::string(pos, posLen)});
    return 0;
}

TEST(MsgFmtTest, ParseSplitsLiteralsAndSpecifiers) {
    std::vector<Piece> pieces;
    // Unnumbered specifiers are given positions counted from 1, so -3d gets "1" and s gets "2".
    ASSERT_EQ(0, MsgFmt_Parse(Lit, Spec, &pieces, "a%%b%-3dc%s"));
    ASSERT_EQ(5u, pieces.size());
    EXPECT_EQ("a", pieces[0].text);
    EXPECT_EQ("%b", pieces[1].text);  // the second '%' opens the next run
    EXPECT_EQ("-3d", pieces[2].text);
    EXPECT_EQ("1", pieces[2].pos);
    EXPECT_EQ("c", pieces[3].text);
    EXPECT_EQ("s", pieces[4].text);
    EXPECT_EQ("2", pieces[4].pos);

    pieces.clear();
    // The literal callback may be null when only the specifiers matter. An explicit position is
    // split off, leaving the flags, width and precision with the type.
    ASSERT_EQ(0, MsgFmt_Parse(nullptr, Spec, &pieces, "%12$05.2f"));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ("12", pieces[0].pos);
    EXPECT_EQ("05.2f", pieces[0].text);
    EXPECT_EQ(-2, MsgFmt_Parse(nullptr, Spec, &pieces, "%1$d%d"));
}

TEST(MsgFmtTest, FormatWithCapturedArguments) {
    Captured c = Capture("%2$s-%1$05d %3$.3s %4$ls %5$lld %6$s", 7, "x", "abcdef", L"\u00e9\u20ac",
                         static_cast<long long>(1) << 40, static_cast<const char*>(nullptr));
    ASSERT_TRUE(c.ok) << c.error;
    // The bounded copy keeps only what the precision shows.
    EXPECT_STREQ("abc", c.args[2].v.string8);
    // 1 << 40 is 1099511627776, the wide string comes out as UTF-8, and a null string pointer
    // prints as (null).
    EXPECT_EQ("x-00007 abc \xC3\xA9\xE2\x82\xAC 1099511627776 (null)",
              Format("%2$s-%1$05d %3$.3s %4$ls %5$lld %6$s", c));
    // Same arguments, another order, as a translation would use them.
    EXPECT_EQ("[abc] 7", Format("[%3$s] %1$d", c));
    MsgFmt_FreeArgs(c.args, c.numArgs);

    // An error-number text is captured with its number.
    Captured err = Capture("%s: %s", "plain", Err_Errno2String(ENOENT));
    ASSERT_TRUE(err.ok);
    EXPECT_EQ((std::vector<int>{MSGFMT_ARG_STRING8, MSGFMT_ARG_ERRNO}), err.types);
    EXPECT_EQ(ENOENT, err.args[1].errorNumber);
    EXPECT_EQ("plain: No such file or directory", Format("%s: %s", err));
    MsgFmt_FreeArgs(err.args, err.numArgs);

    // The parenthesised identifier and its marker are dropped when formatting, leaving the default
    // text.
    Captured id = Capture("File %s.", "@&!*@*@(msg.x.y)default text");
    EXPECT_EQ("File default text.", Format("File %s.", id));
    MsgFmt_FreeArgs(id.args, id.numArgs);
}

// The format is checked against the captured types before use, so a wrong translation yields no
// text at all instead of misreading an argument. The first row shows that the same arguments work
// with a matching format.
TEST(MsgFmtTest, FormatRefusesUnsuitableArguments) {
    Captured c = Capture("%d %s %f %p", 1, "s", 2.5, nullptr);
    ASSERT_TRUE(c.ok);
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"%1$d %2$s %3$.1f", "1 s 2.5"},
        {"%1$s", "<none>"},    // an integer for a string
        {"%2$d", "<none>"},
        {"%1$lld", "<none>"},  // 64 bits asked of a 32-bit argument
        {"%3$Lf", "<none>"},
        {"%4$s", "<none>"},
        {"%5$d", "<none>"},    // beyond the captured arguments
        {"%1$n", "<none>"},    // never writes through an argument
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.format);
        EXPECT_EQ(k.expected, Format(k.format, c));
    }
    MsgFmt_FreeArgs(c.args, c.numArgs);
}

// size goes in as the capacity of buf and comes back as the bytes used. The array and its strings
// lie inside buf, so the caller frees nothing and must keep buf alive while using them.
bool CaptureWithBuf(void* buf, size_t* size, MsgFmt_Arg** args, int* n, char** error,
                    const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    bool ok = MsgFmt_GetArgsWithBuf(format, ap, args, n, error, buf, size);
    va_end(ap);
    return ok;
}

TEST(MsgFmtTest, CaptureIntoCallerBuffer) {
    // The argument array is placed at the very start of the buffer, so the buffer itself must be
    // suitably aligned for it.
    alignas(16) char buf[512];
    size_t size = sizeof buf;
    MsgFmt_Arg* args = nullptr;
    int n = 0;
    char* error = nullptr;
    ASSERT_TRUE(CaptureWithBuf(buf, &size, &args, &n, &error, "%s=%d", "name", 3));
    EXPECT_EQ(nullptr, error);
    ASSERT_EQ(2, n);
    EXPECT_EQ(reinterpret_cast<char*>(args), buf);
    // The captured string is a copy within the used part of the buffer and not a pointer to the
    // caller's literal.
    EXPECT_GE(args[0].v.string8, buf);
    EXPECT_LT(args[0].v.string8, buf + size);
    EXPECT_STREQ("name", args[0].v.string8);
    EXPECT_LE(size, sizeof buf);

    // Too small for the array: the error text goes to the buffer, cut to fit.
    size = 20;
    EXPECT_FALSE(CaptureWithBuf(buf, &size, &args, &n, &error, "%s=%d", "name", 3));
    ASSERT_NE(nullptr, error);
    EXPECT_STREQ("MsgFmtGetArg1: out ", error);
}

}  // namespace
