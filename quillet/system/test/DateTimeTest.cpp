/*
 * Checks a date-and-time value type by sending it through its conversions: wire text to fields,
 * fields to text, and both to and from microseconds since 1970 in UTC. Most tests loop over tables
 * and print the input on failure, so one bad row can be told from the rest. The offset field holds
 * minutes west of UTC, so "+02:00" is -120 and an instant is the local reading plus the offset.
 * Tests that depend on a particular time zone run in child processes, because changing it would
 * affect the whole test program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

// The offset comes before the seconds in FromFields, unlike in this helper's own parameters.
// Milliseconds and microseconds are set directly afterwards, so a row can hold a value such as
// 1000 microseconds that splitting a seconds value would not leave in the field.
DateTime Make(int year, int month, int day, int hour, int minute, int second, int ms, int us,
              int offset) {
    DateTime dt = DateTime::FromFields(year, month, day, hour, minute, offset, second);
    dt.milliseconds = static_cast<uint16_t>(ms);
    dt.microseconds = static_cast<uint16_t>(us);
    return dt;
}

}  // namespace

TEST(DateTimeTest, ParseAcceptsTheWireForm) {
    struct Case {
        const char* text;
        int ms, us, offset;
        const char* printed;
    } cases[] = {
        {"2024-03-15T08:30:00Z", 0, 0, 0, "2024-03-15T08:30:00Z"},
        {"2024-03-15T08:30:00+02:00", 0, 0, -120, "2024-03-15T08:30:00+02:00"},
        {"2024-03-15T08:30:00-05:30", 0, 0, 330, "2024-03-15T08:30:00-05:30"},
        {"2024-03-15T08:30:00.123456789Z", 123, 456, 0, "2024-03-15T08:30:00.123456Z"},
        {"2024-03-15T08:30:00.1Z", 100, 0, 0, "2024-03-15T08:30:00.1Z"},
        {"2024-03-15T08:30:00.5+02:00", 500, 0, -120, "2024-03-15T08:30:00.5+02:00"},
        {"2024-03-15T08:30:00.00012-05:00", 0, 120, 300, "2024-03-15T08:30:00.00012-05:00"},
    };
    // A fraction is read as decimal places, so ".1" is 100 ms and ".00012" is 120 us. Digits past
    // the sixth are dropped, not rounded: ".123456789" prints as ".123456".
    for (const Case& c : cases) {
        DateTime dt = DateTime::Parse(c.text);
        EXPECT_EQ(dt.century, 20u) << c.text;
        EXPECT_EQ(dt.year, 24) << c.text;
        EXPECT_EQ(dt.month, 3) << c.text;
        EXPECT_EQ(dt.day, 15) << c.text;
        EXPECT_EQ(dt.weekday, 5) << c.text;  // a Friday
        EXPECT_EQ(dt.hour, 8) << c.text;
        EXPECT_EQ(dt.minute, 30) << c.text;
        EXPECT_EQ(dt.second, 0) << c.text;
        EXPECT_EQ(dt.milliseconds, c.ms) << c.text;
        EXPECT_EQ(dt.microseconds, c.us) << c.text;
        EXPECT_EQ(dt.offset, c.offset) << c.text;
        EXPECT_EQ(dt.ToString(), c.printed) << c.text;
    }
}

TEST(DateTimeTest, ParseRefusesEverythingElse) {
    const char* bad[] = {
        "2024-03-15T08:30:0",  // 18 characters
        "",
        "2024-03-15T08:30:00+2:00",
        "2024-03-15T08:30:00Z ",
        "2024-03-15T08:30:00+02:000",
        "2024-03-15T08:30:00+02-00",
        "2024-03-15T08:30:00+0a:00",
        "2024-03-15 08:30:00Z",
        "2024/03/15T08:30:00Z",
        "2024-03-15T08:3x:00Z",
        "2024-03-15T08:30:00Y",
        "2024-03-15T08:30:00.5x",
    };
    // The rows cover short texts, wrong separators, non-digits, malformed zones, trailing
    // characters and a fraction followed by something other than a zone.
    for (const char* text : bad) {
        EXPECT_THROW(DateTime::Parse(text), DateTimeFormatException) << text;
    }
    try {
        DateTime::Parse("short");
        FAIL();
    } catch (const DateTimeFormatException& e) {
        EXPECT_STREQ(e.what(), "Error formatting DateTime");
    }
}

// The zone of a text without one is the local zone at that date. TZ is
// process-wide, so each zone is tried in a child.
TEST(DateTimeDeathTest, TextWithoutZoneTakesTheLocalOffsetOfItsDate) {
    // The exit code carries the comparison back to the parent. tzset makes the C library take up
    // the new TZ before the text is parsed.
    auto check = [](const char* tz, const char* text, int offset) {
        setenv("TZ", tz, 1);
        tzset();
        DateTime dt = DateTime::Parse(text);
        std::exit(dt.offset == offset ? 0 : 1);
    };
    // A POSIX rule: one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October. January therefore gives -60 and July -120.
    const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    EXPECT_EXIT(check(cet, "2024-01-15T08:30:00", -60), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check(cet, "2024-07-15T08:30:00", -120), testing::ExitedWithCode(0), "");
    // This zone has no summer time, so July keeps 300. The text also shows that a fraction may end
    // without a zone.
    EXPECT_EXIT(check("EST5", "2024-07-15T08:30:00.25", 300), testing::ExitedWithCode(0), "");
}

TEST(DateTimeTest, ToStringFractionsAndZones) {
    struct Case {
        int ms, us, offset;
        const char* expected;
    } cases[] = {
        {0, 0, 0, "2024-03-15T08:30:05Z"},
        {0, 7, 0, "2024-03-15T08:30:05.000007Z"},
        {1, 0, 0, "2024-03-15T08:30:05.001Z"},
        {10, 0, 0, "2024-03-15T08:30:05.01Z"},
        {120, 0, 0, "2024-03-15T08:30:05.12Z"},
        {999, 1000, 0, "2024-03-15T08:30:05.999999Z"},  // above 999 taken as 999
        {0, 0, -330, "2024-03-15T08:30:05+05:30"},
        {0, 0, 1, "2024-03-15T08:30:05-00:01"},
        {0, 0, -2000, "2024-03-15T08:30:05+14:20"},  // hours clamp at 14
    };
    // The fraction is printed to six places with trailing zeros removed: 10 ms gives ".01", 7 us
    // gives ".000007". For -2000 minutes, 33 h 20 min, only the hours are clamped, so the 20
    // minutes stay.
    for (const Case& c : cases) {
        EXPECT_EQ(Make(2024, 3, 15, 8, 30, 5, c.ms, c.us, c.offset).ToString(), c.expected);
    }
    EXPECT_EQ(DateTime().ToString(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatString("at %1", DateTime::Parse("2024-03-15T08:30:00Z")),
              "at 2024-03-15T08:30:00Z");
}

TEST(DateTimeTest, MicrosRoundTripAndEquality) {
    EXPECT_EQ(DateTime().ToMicros(), 0);
    EXPECT_EQ(DateTime().weekday, 4);
    // Equality compares instants, not fields: 10:00 at +02:00 is 08:00 UTC. The next check has
    // equal clock readings in different zones, which must differ.
    EXPECT_TRUE(DateTime::Parse("2024-03-15T10:00:00+02:00") ==
                DateTime::Parse("2024-03-15T08:00:00Z"));
    EXPECT_FALSE(DateTime::Parse("2024-03-15T10:00:00+02:00") ==
                 DateTime::Parse("2024-03-15T10:00:00Z"));

    // The values include both sides of the epoch and the last microsecond of year 9999. For -1 the
    // split must borrow a whole second, giving 23:59:59.999999 on the day before.
    const int64_t instants[] = {0, 1710491400123456, -1000000, -1, 253402300799999999};
    for (int64_t t : instants) {
        DateTime utc(t, false);
        EXPECT_EQ(utc.ToMicros(), t) << t;
        // The local fields depend on the machine's zone, so only the instant they convert back to
        // is compared.
        EXPECT_EQ(DateTime(t, true).ToMicros(), t) << t;
        EXPECT_EQ(DateTime::Parse(utc.ToString()).ToMicros(), t) << utc.ToString();
    }
    // The second before the epoch is an instant like any other.
    EXPECT_EQ(DateTime::Parse("1969-12-31T23:59:59Z").ToMicros(), -1000000);

    DateTime huge;
    // A century this large puts the year near 400 billion, far beyond what 64-bit microseconds can
    // hold, so the conversion must throw instead of wrapping.
    huge.century = 4000000000u;
    EXPECT_THROW(huge.ToMicros(), InvalidArgumentException);
}

// The years since 1900 of an earlier instant are negative: the century and
// the year are split from them by floor division.
TEST(DateTimeTest, InstantsBeforeNineteenHundredKeepTheirYear) {
    // For 1899 the years since 1900 are -1. Floor division by 100 gives -1 with remainder 99,
    // hence century 18 and year 99; truncation would leave a year of -1.
    const char* texts[] = {
        "1900-01-01T00:00:00Z",        "1899-12-31T23:59:59Z",
        "1850-06-15T12:00:00.25Z",     "1800-03-01T00:00:00Z",
        "1601-01-01T00:00:00Z",        "1066-10-14T09:30:00.000001Z",
        "0100-01-01T00:00:00Z",        "1969-12-31T23:59:59.999999Z",
    };
    for (const char* text : texts) {
        int64_t t = DateTime::Parse(text).ToMicros();
        DateTime utc(t, false);
        EXPECT_EQ(utc.ToString(), text);
        EXPECT_EQ(utc.ToMicros(), t) << text;
        EXPECT_EQ(utc.weekday,
                  GetWeekday(static_cast<int>(utc.century * 100 + utc.year), utc.month, utc.day))
            << text;
        EXPECT_EQ(DateTime(t, true).ToMicros(), t) << text;
    }
    // FromFields gets the full year instead of an instant, and must split it the same way.
    DateTime dt = DateTime::FromFields(1850, 6, 15, 12, 0, 0, 0);
    EXPECT_EQ(dt.century, 18u);
    EXPECT_EQ(dt.year, 50);
}

TEST(DateTimeTest, LogLinePieces) {
    DateTime dt = Make(2024, 3, 5, 7, 8, 9, 45, 0, -60);
    char buf[16] = "untouched";
    // The size counts the terminating null: the time is 12 characters and needs 13 bytes. With too
    // little room the buffer is returned unchanged. Milliseconds keep three digits here, while
    // ToString trims zeros.
    EXPECT_STREQ(dt.FormatTime(buf, 12), "untouched");
    EXPECT_STREQ(dt.FormatTime(buf, 13), "07:08:09.045");
    EXPECT_STREQ(dt.FormatDate(buf, 11), "2024-03-05");
    EXPECT_EQ(dt.FormatZone(), "+01:00");
    EXPECT_EQ(DateTime().FormatZone(), "Z");
}

TEST(DateTimeTest, FromFieldsSplitsTheSeconds) {
    DateTime dt = DateTime::FromFields(2038, 1, 19, 3, 14, 0, 7.25);
    EXPECT_EQ(dt.century, 20u);
    EXPECT_EQ(dt.year, 38);
    EXPECT_EQ(dt.second, 7);
    EXPECT_EQ(dt.milliseconds, 250);
    EXPECT_EQ(dt.microseconds, 0);
    EXPECT_EQ(dt.weekday, 2);  // a Tuesday
    EXPECT_EQ(dt.ToString(), "2038-01-19T03:14:07.25Z");
    // 1.0015 has no exact binary form, yet the split must still give 1 ms and 500 us.
    dt = DateTime::FromFields(2000, 2, 29, 0, 0, 0, 1.0015);
    EXPECT_EQ(dt.milliseconds, 1);
    EXPECT_EQ(dt.microseconds, 500);
}

TEST(DateTimeTest, WeekdaysAgreeWithTheCalendar) {
    // A step of 37 days moves the weekday on by two, so the samples pass through all seven. They
    // run from 1967 into 2189, across the leap year 2000 and the common year 2100.
    for (int64_t day = -800; day < 80000; day += 37) {
        DateTime dt(day * 86400 * 1000000, false);
        EXPECT_EQ(GetWeekday(static_cast<int>(dt.century * 100 + dt.year), dt.month, dt.day),
                  dt.weekday)
            << dt.ToString();
    }
}

TEST(DateTimeTest, Durations) {
    struct Case {
        int64_t us;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {-1500000, "-00:00:01.500000"},
        {90061000001, "25:01:01.000001"},
        {360000000000000, "100000:00:00"},
        {INT64_MIN, "-2562047788:00:54.775808"},
    };
    // Hours are not carried into days: 90061 seconds print as 25:01:01. A nonzero fraction keeps
    // all six digits, and a zero one is left out. INT64_MIN has no positive counterpart in 64
    // signed bits, so its magnitude cannot come from plain negation.
    for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.us), c.text) << c.us;
}
