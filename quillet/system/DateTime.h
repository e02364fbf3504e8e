#pragma once
// Calendar time stamps: conversions from and to microseconds since the epoch,
// the xsd:dateTime text form and the pieces of the log line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quillet/system/Format.h"

namespace Quillet::System {

// A plain value. The default is the epoch, 1970-01-01T00:00:00Z, a Thursday.
class DateTime {
public:
    DateTime() = default;
    // Local: the local time and its offset; otherwise UTC.
    DateTime(int64_t microsSinceEpoch, bool local);

    // Seconds may carry a fraction. Used for certificate validity times.
    static DateTime FromFields(int year, int month, int day, int hour, int minute,
                               int offset, double seconds);
    // The xsd:dateTime form; any other text throws DateTimeFormatException.
    static DateTime Parse(const std::string& text);

    // Throws InvalidArgumentException for fields no instant has.
    int64_t ToMicros() const;
    // The same instant; offset and flag are taken into account.
    bool operator==(const DateTime& other) const { return ToMicros() == other.ToMicros(); }

    // CCYY-MM-DDTHH:MM:SS, a fraction when not 0, and the zone.
    std::string ToString() const;
    // CCYY-MM-DD (11 bytes with the NUL); nothing written to a smaller buffer.
    char* FormatDate(char* buffer, size_t size) const;
    // HH:MM:SS.mmm (13 bytes with the NUL); nothing written to a smaller buffer.
    char* FormatTime(char* buffer, size_t size) const;
    // "Z" for UTC, otherwise "+hh:mm" or "-hh:mm".
    std::string FormatZone() const;

    // Prints as ToString in messages.
    operator FormatArg() const;

    uint32_t century = 19;
    uint8_t year = 70;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t weekday = 4;  // 0 is Sunday
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t milliseconds = 0;
    uint16_t microseconds = 0;  // below the millisecond
    // Minutes to add to the local time to get UTC: UTC+02:00 is -120.
    int16_t offset = 0;
    bool isDaylightSaving = false;
};

DateTime GetLocalTimeNow();
DateTime GetUtcTimeNow();

// [-]HH:MM:SS, then "." and six digits when the microseconds are not 0; the
// hours keep all their digits.
std::string FormatDuration(int64_t microseconds);

// 0 (Sunday) to 6.
int GetWeekday(int year, int month, int day);

}  // namespace Quillet::System
