/*
 * Converts text for HTTP use: percent-escapes and unescapes URL parts, cuts query strings into
 * name/value maps, escapes text for HTML, and formats dates and host names. The functions share no
 * mutable state, and apart from the two query parsers, which add to the caller's map, they build
 * their result in one string. Both parsers find the separators in the raw text first and leave
 * decoding to UnescapeUrl, so an escaped '&' or '=' inside a value stays data.
 */
#include "quillet/http/HttpText.h"

#include "quillet/system/StringUtil.h"
#include "quillet/system/Writer.h"

namespace Quillet::Http {

namespace {

// Takes either letter case; -1 lets UnescapeUrl tell a malformed escape from a digit of value 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Callback behind MakeHttpDateArg: value must point to a System::DateTime, since the cast cannot
// check it.
void PrintHttpDate(Writer& writer, const void* value, const char*) {
    std::string text;
    FormatHttpDate(text, *static_cast<const System::DateTime*>(value));
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Keeps just the last two decimal digits, with a leading zero: 7 gives "07", 123 gives "23".
void AppendTwoDigits(std::string& out, unsigned value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string EscapeUrl(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed,
        // and c >> 4 would index before the digits. Byte 0xC3 becomes "%c3".
        auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// Never fails: a '%' without two hex digits after it is copied as it stands, so "5%" stays "5%".
// "%41" gives 4 * 16 + 1 = 65, 'A', and '+' gives a space. The result may hold zero bytes, from
// "%00".
std::string UnescapeUrl(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '+') {
            // EscapeUrl writes a space as "%20" and a plus as "%2b", so its output survives this
            // rule.
            out += ' ';
        } else if (c == '%' && i + 2 < length && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeUrl(const std::string& text) {
    return UnescapeUrl(text.data(), text.size());
}

// Splits each piece at its first '=', so "a=b=c" maps a to "b=c". Pieces that are empty, lack '='
// or start with it go to skipped, still undecoded; skipped must hold a callable. The views it
// receives point into rawQuery.
void SplitQueryParameters(std::string_view rawQuery, std::map<std::string, std::string>& out,
                          const std::function<void(std::string_view)>& skipped) {
    size_t start = 0;
    // The '<=' lets a last empty piece be reported: "a=1&" ends with start equal to the size,
    // where substr is still valid, and an empty query reports one empty piece.
    while (start <= rawQuery.size()) {
        size_t amp = rawQuery.find('&', start);
        std::string_view piece = rawQuery.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos || eq == 0) {
            skipped(piece);
        } else {
            // emplace leaves an existing entry alone, so the first of several equal names wins, as
            // does one already in the map.
            out.emplace(UnescapeUrl(piece.data(), eq),
                        UnescapeUrl(piece.data() + eq + 1, piece.size() - eq - 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
}

// Unlike SplitQueryParameters, a repeated name takes its last value, names are stored undecoded,
// and a pair with an empty name is dropped silently.
void ParseQueryString(const std::string& query, std::map<std::string, std::string>& out) {
    std::string name, value;
    bool inValue = false;
    for (size_t i = 0; i < query.size(); ++i) {
        char c = query[i];
        if (c == '=') {
            inValue = true;
            continue;
        }
        if (c == '&') {
            if (!name.empty()) out[name] = UnescapeUrl(value);
            name.clear();
            value.clear();
            inValue = false;
            continue;
        }
        (inValue ? value : name) += c;
        if (i + 1 == query.size() && !name.empty()) out[name] = UnescapeUrl(value);
    }
}

// Works in a single pass, so the '&' of an entity just written is not escaped again.
std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string EscapeHtmlMultiline(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "<br />";
                break;
            case '\r':
                out += "<br />";
                // Consumes the '\n' of a "\r\n" pair, so that it makes one break, not two.
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Does no time-zone conversion, so utc must already be in UTC for the "GMT" suffix to be true. Any
// previous content of out is replaced.
void FormatHttpDate(std::string& out, const System::DateTime& utc) {
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    out.clear();
    // Weekday 0 is Sunday. The remainder here, and the fall-back to "Jan" for a month outside 1 to
    // 12, keep the table indexes in range.
    out += weekdays[utc.weekday % 7];
    out += ", ";
    out += std::to_string(utc.day);
    out += ' ';
    out += months[utc.month >= 1 && utc.month <= 12 ? utc.month - 1 : 0];
    out += ' ';
    // The year is held in two parts: century 20 and year 24 give 2024.
    out += std::to_string(static_cast<int64_t>(utc.century) * 100 + utc.year);
    out += ' ';
    AppendTwoDigits(out, utc.hour);
    out += ':';
    AppendTwoDigits(out, utc.minute);
    out += ':';
    AppendTwoDigits(out, utc.second);
    out += " GMT";
}

// Hands over the address of utc, so the date must still exist when PrintHttpDate reads it.
FormatArg MakeHttpDateArg(const System::DateTime& utc) {
    return FormatArg(&utc, &PrintHttpDate);
}

// Two or more colons mark a bare IPv6 address, which needs brackets to keep its colons apart from
// a port's: "::1" becomes "[::1]". "host:80" has a single colon and "[::1]:80" already starts with
// a bracket, so both are only trimmed.
std::string FormatHostForUrl(const std::string& host) {
    std::string trimmed = TrimWhitespace(host);
    size_t first = trimmed.find(':');
    if (!trimmed.empty() && first != std::string::npos && first != trimmed.rfind(':') &&
        trimmed[0] != '[') {
        return "[" + trimmed + "]";
    }
    return trimmed;
}

}  // namespace Quillet::Http
