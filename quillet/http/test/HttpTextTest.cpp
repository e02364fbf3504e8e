/*
 * Checks the HTTP text helpers against literal expected strings: URL and HTML escaping,
 * query-string parsing, dates and hosts. Most tests walk a table of inputs and print the input of
 * a failing case.
 */
#include "quillet/http/HttpText.h"

#include <gtest/gtest.h>

namespace Quillet::Http {
namespace {

TEST(HttpTextTest, UrlEscapes) {
    EXPECT_EQ(EscapeUrl("a b/c~"), "a%20b%2fc~");
    EXPECT_EQ(EscapeUrl("\xC3"), "%c3");
    // The explicit length of 8 keeps the leading NUL, at which a plain C string would end.
    EXPECT_EQ(EscapeUrl(std::string("\0-._~Az9", 8)), "%00-._~Az9");
    const struct {
        const char* in;
        const char* out;
    } unescapes[] = {{"%41%2", "A%2"}, {"%zz+", "%zz "}, {"%4a%4A", "JJ"},
                     {"%", "%"},       {"a%4", "a%4"},   {"%%41", "%A"}};
    // An escape that lacks two hex digits stays as it is: in "%%41" the first '%' is kept and
    // "%41" becomes 'A', giving "%A".
    for (const auto& c : unescapes) EXPECT_EQ(UnescapeUrl(c.in), c.out) << c.in;
}

TEST(HttpTextTest, QueryStrings) {
    using Map = std::map<std::string, std::string>;
    const struct {
        const char* query;
        Map expected;
    } cases[] = {
        {"x=1&y=%41&x=3", {{"x", "3"}, {"y", "A"}}},
        {"k", {{"k", ""}}},
        {"k=", {}},
        {"=v&z=1", {{"z", "1"}}},
        {"a=b=c", {{"a", "bc"}}},
        {"%41=1", {{"%41", "1"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
    };
    // A repeated name keeps its last value, "k" is stored empty while "k=" is dropped, and names
    // are not decoded.
    for (const auto& c : cases) {
        Map out;
        ParseQueryString(c.query, out);
        EXPECT_EQ(out, c.expected) << c.query;
    }
}

TEST(HttpTextTest, HtmlEscapes) {
    EXPECT_EQ(EscapeHtml("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
    // CRLF counts as one break, so "\r\r\n" below gives two: one for the lone CR, one for the
    // pair.
    EXPECT_EQ(EscapeHtmlMultiline("a\r\nb\nc\rd<"), "a<br />b<br />c<br />d&lt;");
    EXPECT_EQ(EscapeHtmlMultiline("\r\r\n"), "<br /><br />");
}

TEST(HttpTextTest, DatesAndHosts) {
    System::DateTime t;
    t.century = 19;
    t.year = 94;
    t.month = 11;
    t.day = 6;
    t.weekday = 0;
    t.hour = 8;
    t.minute = 49;
    t.second = 37;
    std::string text;
    FormatHttpDate(text, t);
    EXPECT_EQ(text, "Sun, 6 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatString("Date: %1.", MakeHttpDateArg(t)),
              "Date: Sun, 6 Nov 1994 08:49:37 GMT.");
    System::DateTime epoch;  // 1970-01-01, a Thursday
    // text still holds the 1994 date, so this also shows that the formatter replaces the string
    // and does not append.
    FormatHttpDate(text, epoch);
    EXPECT_EQ(text, "Thu, 1 Jan 1970 00:00:00 GMT");

    const struct {
        const char* in;
        const char* out;
    } hosts[] = {{"fe80::1", "[fe80::1]"},
                 {"host:443", "host:443"},
                 {"[::1]", "[::1]"},
                 {"  example.com\t", "example.com"},
                 {"", ""}};
    // Only a bare IPv6 address gains brackets; a single colon is read as host and port.
    for (const auto& c : hosts) EXPECT_EQ(FormatHostForUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace Quillet::Http
