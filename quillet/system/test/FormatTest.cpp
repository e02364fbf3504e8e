#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Writer.h"

using namespace Quillet;

namespace {

class Named : public ObjectImpl {
public:
    std::string ToString() const override { return "named"; }
};

class Boxed : public Printable {
public:
    void Print(Writer& writer, const char* spec) const override {
        // The specification arrives unread, and may be null, so a type can give it a meaning of
        // its own: "%x" comes out as "<%x>".
        std::string text = std::string("<") + (spec ? spec : "") + ">";
        writer.Write(text.data(), static_cast<int32_t>(text.size()));
    }
};

// The value comes without its type, so the pointer passed with this function must point to an int.
// The nested Print writes it twice, and 7 becomes "77".
void PrintTwice(Writer& writer, const void* value, const char* spec) {
    int v = *static_cast<const int*>(value);
    Print(writer, "%1%1", v);
}

}  // namespace

TEST(FormatTest, Directives) {
    // A directive is a single digit from 1 to 9, so "%10" is the first argument followed by "0".
    // "%%" is consumed as a pair from the left, which makes "%%1" the text "%1". A lone percent at
    // the end vanishes, and one before any other character is copied.
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"%1", "a"},
        {"%2 %1", "42 a"},
        {"%1%1", "aa"},
        {"%10", "a0"},
        {"%%", "%"},
        {"100%%", "100%"},
        {"%%1", "%1"},
        {"%%%1", "%a"},
        {"x%", "x"},
        {"%", ""},
        {"%0 %s %d %a", "%0 %s %d %a"},
        {"[%4]", "[]"},  // beyond the arguments given: nothing
        {"%9%3", "true"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatString(c.format, "a", 42, true), c.expected) << c.format;
    }
    // Without arguments the format is still processed: "%%" shrinks to one sign and "%1" yields
    // nothing.
    EXPECT_EQ(FormatString("100%%"), "100%");
    EXPECT_EQ(FormatString("%1"), "");
}

TEST(FormatTest, ArgumentKinds) {
    Named named;
    Boxed boxed;
    NotFoundException notFound;
    SystemException noEntry(ENOENT);
    std::string withNul("a\0b", 3);
    // Null pointers need a type here, as it selects the kind of argument; each of them prints as
    // "(null)".
    const char* nullText = nullptr;
    const Object* nullObject = nullptr;
    const std::exception* nullException = nullptr;
    int seven = 7;
    // Records point at their arguments, which must outlive them.
    std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    // The sign counts towards the width, so -5 with "%03d" is "-05". 2.25 lies exactly between two
    // results and rounds to the even digit, "2.2". Text given with its length keeps a zero byte in
    // the middle.
    struct Case {
        FormatArg arg;
        std::string expected;
    } cases[] = {
        {true, "true"},
        {false, "false"},
        {'x', "x"},
        {FormatArg(static_cast<int8_t>(-5), "%03d"), "-05"},
        {INT32_MIN, "-2147483648"},
        {FormatArg(7, "%02d"), "07"},
        {UINT32_MAX, "4294967295"},
        {FormatArg(255u, "%.2x"), "ff"},
        {INT64_MIN, "-9223372036854775808"},
        {UINT64_MAX, "18446744073709551615"},
        {FormatArg(int64_t{42}, "%06ld"), "000042"},
        {FormatArg(uint64_t{0xABC}, "%08lX"), "00000ABC"},
        {"text", "text"},
        {nullText, "(null)"},
        {withNul, withNul},
        {FormatArg("x\0y", 3), std::string("x\0y", 3)},
        {static_cast<const Object*>(&named), "named"},
        {nullObject, "(null)"},
        {reinterpret_cast<const void*>(0x7fa0), "0000000000007fa0"},
        {FormatArg(reinterpret_cast<const void*>(0x7fa0), "%lx"), "7fa0"},
        {1.5f, "1.500000"},
        {FormatArg(2.25f, "%.1f"), "2.2"},
        {0.1, "0.1"},
        {FormatArg(3.14159, "%.2lf"), "3.14"},
        {FormatArg(boxed, "%x"), "<%x>"},
        {notFound, "Quillet::NotFoundException(Object not found)"},
        {nullException, "(null)"},
        {noEntry, "2(No such file or directory)"},
        {missing, "2(No such file or directory)"},
        {FormatArg(&seven, &PrintTwice), "77"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.arg.ToString(), c.expected) << "tag " << int(c.arg.GetTag());
    }
}

TEST(FormatTest, ReservedLengths) {
    // The length is an estimate made without formatting, so 100 reserves 4 for its 3 digits.
    // Larger or negative values take the longest case: 11 for "-2147483648" and 20 for
    // "-9223372036854775808". A null text counts the 6 characters of "(null)".
    struct Case {
        FormatArg arg;
        size_t reserved;
    } cases[] = {
        {true, 4},      {false, 5},        {99, 2},          {100, 4},
        {9999, 4},      {10000, 11},       {-1, 11},         {int64_t{999999}, 6},
        {int64_t{1000000}, 20}, {int64_t{-1}, 20}, {"abc", 3}, {static_cast<const char*>(nullptr), 6},
        {1.0, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.arg.GetReservedLength(), c.reserved) << c.arg.ToString();
    }
}

TEST(FormatTest, FamiliesShareOneCore) {
    Ref<Named> ref = new Named();
    std::string out = "head:";
    // The text is added after what the string already holds, so "head:" stays.
    AppendFormat(out, "%1=%2", ref, FormatArg(5, "%03d"));
    EXPECT_EQ(out, "head:named=005");

    Ref<StringWriter> writer;
    CreateStringWriter(writer);
    Print(*writer, "%2-%1", std::string("b"), std::string_view("a"));
    EXPECT_EQ(writer->GetString(), "a-b");

    // A rendering longer than any fixed buffer is not cut.
    EXPECT_EQ(FormatString("%1", FormatArg(1e300, "%f")).size(), 301u + 7u);
}

TEST(FormatTest, ExceptionWithBacktrace) {
    InvalidStateException e;
    const std::string plain = "Quillet::InvalidStateException(Invalid state)";
    const auto& frames = e.GetBacktrace()->GetFrames();
    // The first two addresses serve as shared frames below, and a third must remain to be printed.
    ASSERT_GE(frames.count, 3u);

    SetExceptionBacktraceLogSize(0);
    EXPECT_EQ(FormatString("%1", FormatArg::WithBacktrace(&e)), plain);

    SetExceptionBacktraceLogSize(64);
    // Frames that match the shared list are left out, so the first one printed is number 02.
    SetSharedExceptionFrames({frames.addresses[0], frames.addresses[1]});
    std::string text = FormatString("%1", FormatArg::WithBacktrace(&e));
    EXPECT_EQ(text.rfind(plain + "\n[backtrace begin] product: ", 0), 0u) << text;
    EXPECT_NE(text.find("buildType: release\nbacktrace[02] "), std::string::npos) << text;

    // Only the last shared entry that matches counts.
    SetSharedExceptionFrames({0, frames.addresses[1], 0});
    // The size limits the frames printed after the shared ones are skipped, so 02 appears and 03
    // does not.
    SetExceptionBacktraceLogSize(1);
    text = FormatString("%1", FormatArg::WithBacktrace(&e));
    EXPECT_NE(text.find("backtrace[02] "), std::string::npos) << text;
    EXPECT_EQ(text.find("backtrace[03] "), std::string::npos) << text;

    SetSharedExceptionFrames({});
    SetExceptionBacktraceLogSize(64);
    EXPECT_EQ(FormatString("%1", FormatArg::WithBacktrace(nullptr)), "(null)");
}
