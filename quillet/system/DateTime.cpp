/*
 * Converts between microseconds since the epoch and calendar fields, and between those fields and
 * text. Offsets are held as minutes west of UTC, so the sign flips wherever a zone is written or
 * read. Values come from the clock, from separate fields or from Parse; ToMicros leads back to an
 * instant, while the formatters print the fields as they stand without shifting them to UTC.
 * SplitYear divides a full year into the two stored parts and ToMicros joins them again. No state
 * is kept between calls, but local conversions depend on the process's time zone.
 */
#include "quillet/system/DateTime.h"

#include <errno.h>
#include <time.h>

#include <climits>
#include <cmath>

#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Quillet::System {

namespace {

// Clamps first, because '0' + value / 10 is a digit only for 0 to 99; max must therefore not
// exceed 99. With a max of 12, a month of 13 prints as "12".
void PutTwo(std::string& out, int64_t value, int max) {
    if (value < 0) value = 0;
    if (value > max) value = max;
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// The same clamping for a caller's buffer. Returns the position after the two digits so that calls
// can be chained; room for them and the closing NUL are the caller's business.
char* PutTwo(char* p, int64_t value, int max) {
    if (value < 0) value = 0;
    if (value > max) value = max;
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

// Three digits; the short form drops trailing zeros (500 is "5", 0 nothing).
void PutThree(std::string& out, int value, bool full) {
    // The value must lie in 0 to 999, which ToString ensures by capping: 1000 would put ':' in the
    // first place.
    char digits[3] = {static_cast<char>('0' + value / 100),
                      static_cast<char>('0' + value / 10 % 10),
                      static_cast<char>('0' + value % 10)};
    int n = 3;
    if (!full) {
        while (n > 0 && digits[n - 1] == '0') --n;
    }
    out.append(digits, n);
}

void PutZone(std::string& out, int offset) {
    if (offset == 0) {
        out += 'Z';
        return;
    }
    int magnitude = offset < 1 ? -offset : offset;
    // The field counts west and the text counts east, so -330 is written "+05:30" and 300 is
    // written "-05:00".
    out += offset < 1 ? '+' : '-';
    PutTwo(out, magnitude / 60, 14);
    out += ':';
    PutTwo(out, magnitude % 60, 59);
}

[[noreturn]] void Malformed() { throw DateTimeFormatException(); }

// Forward-only reader over the text being parsed. Digit, TwoDigits and Expect throw on anything
// unexpected, so Parse can read the fixed layout without testing results.
class TextCursor {
public:
    explicit TextCursor(const std::string& text) : _text(text) {}

    bool AtEnd() const { return _at == _text.size(); }
    size_t Left() const { return _text.size() - _at; }
    // The NUL returned at the end matches none of the characters Parse looks for, so its tests
    // fail there without a bounds check.
    char Peek() const { return AtEnd() ? '\0' : _text[_at]; }
    bool PeekDigit() const { return !AtEnd() && _text[_at] >= '0' && _text[_at] <= '9'; }
    int Digit() {
        if (!PeekDigit()) Malformed();
        return _text[_at++] - '0';
    }
    int TwoDigits() {
        // Read in a statement of its own: both calls move the cursor, and the operands of + have
        // no fixed order of evaluation.
        int high = Digit();
        return high * 10 + Digit();
    }
    void Expect(char c) {
        if (Peek() != c || AtEnd()) Malformed();
        ++_at;
    }
    // Does not check for the end; call it only after Peek or PeekDigit has shown that a character
    // is there.
    void Skip() { ++_at; }

private:
    // A reference, so the text must outlive the cursor.
    const std::string& _text;
    size_t _at = 0;
};

// The local offset that applies at the given local wall time, in minutes west.
int LocalOffsetAt(const DateTime& dt) {
    struct tm tm = {};
    tm.tm_sec = dt.second;
    tm.tm_min = dt.minute;
    tm.tm_hour = dt.hour;
    tm.tm_mday = dt.day;
    tm.tm_mon = dt.month - 1;
    tm.tm_year = static_cast<int>(dt.century * 100 + dt.year) - 1900;
    // -1 makes mktime work out from the zone rules whether daylight saving applies at that time.
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = mktime(&tm);
    // mktime also returns -1 for the valid second before the epoch, so errno, cleared above,
    // decides. On a real failure the present offset is used instead.
    if (t == static_cast<time_t>(-1) && errno != 0) return GetLocalTimeNow().offset;
    // tm_gmtoff is in seconds east: 7200 becomes -120.
    return static_cast<int>(-tm.tm_gmtoff / 60);
}

// Century and year of a full year, by floor division: 1850 is century 18 and
// year 50 however the year was reached.
void SplitYear(int64_t fullYear, DateTime& dt) {
    int64_t century = fullYear / 100;
    int64_t year = fullYear % 100;
    // Division truncates towards zero, so a negative remainder is moved up: year -1 gives 0 and
    // -1, then century -1 and year 99.
    if (year < 0) {
        year += 100;
        --century;
    }
    dt.century = static_cast<uint32_t>(century);
    dt.year = static_cast<uint8_t>(year);
}

// Callback for FormatArg. It reads the DateTime through the pointer, so the object must still
// exist when the message is built.
void PrintDateTime(Writer& writer, const void* value, const char*) {
    std::string text = static_cast<const DateTime*>(value)->ToString();
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

DateTime::DateTime(int64_t micros, bool local) {
    // Floor division keeps the fractions of instants before the epoch
    // non-negative.
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    // Example: -1 gives seconds 0 and rest -1, corrected to -1 and 999999, the last microsecond of
    // 1969 in UTC.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm tm = {};
    if (local) {
        localtime_r(&t, &tm);
        // tm_gmtoff already includes any daylight shift, so the offset alone is enough to get back
        // to UTC.
        offset = static_cast<int16_t>(-tm.tm_gmtoff / 60);
        isDaylightSaving = tm.tm_isdst > 0;
    } else {
        gmtime_r(&t, &tm);
        offset = 0;
        isDaylightSaving = false;
    }
    SplitYear(static_cast<int64_t>(tm.tm_year) + 1900, *this);
    month = static_cast<uint8_t>(tm.tm_mon + 1);
    day = static_cast<uint8_t>(tm.tm_mday);
    weekday = static_cast<uint8_t>(tm.tm_wday);
    hour = static_cast<uint8_t>(tm.tm_hour);
    minute = static_cast<uint8_t>(tm.tm_min);
    second = static_cast<uint8_t>(tm.tm_sec);
    milliseconds = static_cast<uint16_t>(rest / 1000);
    microseconds = static_cast<uint16_t>(rest % 1000);
}

// The offset is taken as minutes west, like the field, and values are narrowed without range
// checks. The weekday belongs to the date as given, not to the UTC date.
DateTime DateTime::FromFields(int fullYear, int month, int day, int hour, int minute,
                              int offset, double seconds) {
    DateTime dt;
    SplitYear(fullYear, dt);
    dt.month = static_cast<uint8_t>(month);
    dt.day = static_cast<uint8_t>(day);
    dt.hour = static_cast<uint8_t>(hour);
    dt.minute = static_cast<uint8_t>(minute);
    dt.offset = static_cast<int16_t>(offset);
    dt.weekday = static_cast<uint8_t>(GetWeekday(fullYear, month, day));
    dt.isDaylightSaving = false;
    double whole = std::floor(seconds);
    dt.second = static_cast<uint8_t>(whole);
    // 12.345678 leaves f near 345.678, hence 345 ms and 678 us; rounding the last step absorbs the
    // binary error that truncation could turn into 677.
    double f = (seconds - whole) * 1000;
    double ms = std::floor(f);
    dt.milliseconds = static_cast<uint16_t>(ms);
    dt.microseconds = static_cast<uint16_t>(std::lround(1000 * (f - ms)));
    return dt;
}

int64_t DateTime::ToMicros() const {
    int64_t fullYear = static_cast<int64_t>(century) * 100 + year;
    // tm_year is an int, so a larger year is refused before the cast. A negative century, wrapped
    // to a huge unsigned value by SplitYear, is refused here too.
    if (fullYear - 1900 > INT_MAX) throw InvalidArgumentException();
    struct tm tm = {};
    tm.tm_sec = second;
    // 10:30 at UTC+02:00 gives minute 30 - 120 = -90 of hour 10, which timegm resolves to 08:30.
    tm.tm_min = minute + offset;  // normalised by the conversion
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = static_cast<int>(fullYear - 1900);
    tm.tm_isdst = 0;
    // -1 is also the answer for the second before the epoch; only a reported
    // overflow is a failure.
    int saved = errno;
    errno = 0;
    time_t t = timegm(&tm);
    bool failed = t == static_cast<time_t>(-1) && errno != 0;
    // Restored before the throw as well, so the caller's errno survives either outcome.
    errno = saved;
    if (failed) throw InvalidArgumentException();
    return static_cast<int64_t>(t) * 1000000 + milliseconds * 1000 + microseconds;
}

std::string DateTime::ToString() const {
    std::string out;
    // The longest result: 19 characters of date and time, 7 of fraction and 6 of zone.
    out.reserve(32);
    PutTwo(out, century, 99);
    PutTwo(out, year, 99);
    out += '-';
    PutTwo(out, month, 12);
    out += '-';
    PutTwo(out, day, 31);
    out += 'T';
    PutTwo(out, hour, 23);
    out += ':';
    PutTwo(out, minute, 59);
    out += ':';
    PutTwo(out, second, 59);
    int ms = milliseconds > 999 ? 999 : milliseconds;
    int us = microseconds > 999 ? 999 : microseconds;
    // Microseconds force out all three millisecond digits, since they must start at the fourth
    // place: 0 ms and 5 us print ".000005".
    if (us > 0) {
        out += '.';
        PutThree(out, ms, true);
        PutThree(out, us, false);
    } else if (ms > 0) {
        out += '.';
        PutThree(out, ms, false);
    }
    PutZone(out, offset);
    return out;
}

char* DateTime::FormatDate(char* buffer, size_t size) const {
    // The buffer is returned either way, so the result does not show whether anything was written.
    if (!buffer || size < 11) return buffer;
    char* p = PutTwo(buffer, century, 99);
    p = PutTwo(p, year, 99);
    *p++ = '-';
    p = PutTwo(p, month, 12);
    *p++ = '-';
    p = PutTwo(p, day, 31);
    *p = '\0';
    return buffer;
}

char* DateTime::FormatTime(char* buffer, size_t size) const {
    if (!buffer || size < 13) return buffer;
    char* p = PutTwo(buffer, hour, 23);
    *p++ = ':';
    p = PutTwo(p, minute, 59);
    *p++ = ':';
    p = PutTwo(p, second, 59);
    *p++ = '.';
    int ms = milliseconds > 999 ? 999 : milliseconds;
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p = '\0';
    return buffer;
}

std::string DateTime::FormatZone() const {
    std::string out;
    PutZone(out, offset);
    return out;
}

DateTime::operator FormatArg() const { return FormatArg(this, &PrintDateTime); }

DateTime DateTime::Parse(const std::string& text) {
    // 19 is the length of CCYY-MM-DDTHH:MM:SS, the shortest text accepted.
    if (text.size() < 19) Malformed();
    TextCursor in(text);
    DateTime dt;
    dt.century = static_cast<uint32_t>(in.TwoDigits());
    dt.year = static_cast<uint8_t>(in.TwoDigits());
    in.Expect('-');
    dt.month = static_cast<uint8_t>(in.TwoDigits());
    in.Expect('-');
    dt.day = static_cast<uint8_t>(in.TwoDigits());
    in.Expect('T');
    dt.hour = static_cast<uint8_t>(in.TwoDigits());
    in.Expect(':');
    dt.minute = static_cast<uint8_t>(in.TwoDigits());
    in.Expect(':');
    dt.second = static_cast<uint8_t>(in.TwoDigits());

    dt.milliseconds = 0;
    dt.microseconds = 0;
    if (in.Peek() == '.' && !in.AtEnd()) {
        in.Skip();
        // Six positions; a missing digit counts as 0 (".5" is 500 ms).
        int digits[6] = {};
        // Digits after the sixth are skipped without rounding: ".1234567" gives 123 ms and 456 us.
        for (int& d : digits) {
            if (in.PeekDigit()) d = in.Digit();
        }
        while (in.PeekDigit()) in.Skip();
        dt.milliseconds = static_cast<uint16_t>(digits[0] * 100 + digits[1] * 10 + digits[2]);
        dt.microseconds = static_cast<uint16_t>(digits[3] * 100 + digits[4] * 10 + digits[5]);
    }

    dt.offset = 0;
    dt.isDaylightSaving = false;
    // The date and time fields must be filled in by now, because LocalOffsetAt reads them.
    if (in.AtEnd()) {
        // No zone: local time, with the offset in force at that date.
        dt.offset = static_cast<int16_t>(LocalOffsetAt(dt));
    } else if (in.Peek() == 'Z') {
        in.Skip();
        if (!in.AtEnd()) Malformed();
    } else if (in.Peek() == '+' || in.Peek() == '-') {
        bool east = in.Peek() == '+';
        in.Skip();
        // Exactly "hh:mm" must remain, which also rejects text after the zone.
        if (in.Left() != 5) Malformed();
        int hours = in.TwoDigits();
        in.Expect(':');
        int minutes = in.TwoDigits();
        int offset = hours * 60 + minutes;
        // "+02:00" is read as 120 and stored as -120.
        dt.offset = static_cast<int16_t>(east ? -offset : offset);
    } else {
        Malformed();
    }
    dt.weekday = static_cast<uint8_t>(GetWeekday(static_cast<int>(dt.century * 100 + dt.year),
                                                 dt.month, dt.day));
    return dt;
}

DateTime GetLocalTimeNow() { return DateTime(GetWallClockUs(), true); }

DateTime GetUtcTimeNow() { return DateTime(GetWallClockUs(), false); }

std::string FormatDuration(int64_t micros) {
    const char* sign = micros < 0 ? "-" : "";
    // Negating as unsigned also covers the lowest int64_t, whose magnitude has no signed form.
    uint64_t t = micros < 0 ? 0 - static_cast<uint64_t>(micros) : micros;
    // -3661000005 has the magnitude 3661000005: 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second
    // and fraction 5, printed "-01:01:01.000005".
    auto hours = static_cast<unsigned long>(t / 3600000000ULL);
    auto minutes = static_cast<unsigned long>(t / 60000000ULL % 60);
    auto seconds = static_cast<unsigned long>(t / 1000000ULL % 60);
    auto fraction = static_cast<unsigned long>(t % 1000000ULL);
    if (fraction == 0) {
        return FormatString("%1%2:%3:%4", sign, FormatArg(hours, "%02lu"),
                            FormatArg(minutes, "%02lu"), FormatArg(seconds, "%02lu"));
    }
    return FormatString("%1%2:%3:%4.%5", sign, FormatArg(hours, "%02lu"),
                        FormatArg(minutes, "%02lu"), FormatArg(seconds, "%02lu"),
                        FormatArg(fraction, "%06lu"));
}

// January and February take their leap days from the year before, as their dates precede any leap
// day of their own year. For 1970-01-01, z is 1969 and w is 1970: 2 + 1 + 4 + 1970 + 492 - 19 + 4
// = 2454, and 2454 % 7 = 4, a Thursday.
int GetWeekday(int y, int m, int d) {
    int z, w;
    if (m < 3) {
        z = y - 1;
        w = y;
    } else {
        z = y;
        w = y - 2;
    }
    // Plain division would round up for negative years and break the count of leap days; the
    // remainder below needs the same care.
    auto floorDiv = [](int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    int sum = floorDiv(23 * m, 9) + d + 4 + w + floorDiv(z, 4) - floorDiv(z, 100) + floorDiv(z, 400);
    int r = sum % 7;
    return r < 0 ? r + 7 : r;
}

}  // namespace Quillet::System
