/*
 * Pins down status lookup, head parsing, cookies and serialisation, mostly with tables whose
 * parsing rows start from a new Header, so nothing carries over. Rows that should fail carry the
 * exact message expected, and the Parse helper turns an exception into its text so that good and
 * bad field blocks go through one comparison. The request parser refuses some input that the
 * response parser lets through, which is why rows name their variant. Cookies are held apart from
 * plain fields, and several tests look at both.
 */
#include "quillet/http/Header.h"

#include <gtest/gtest.h>

#include <string>

#include "quillet/http/Status.h"

namespace Quillet::Http {
namespace {

// GetStatusInfo knows the listed codes and throws for others, while GetAnyStatusInfo falls back to
// the class given by the hundreds. So 418 throws in the first and gives "Client Error" in the
// second; 99 and 600 lie just outside the classes.
TEST(StatusTest, TableLookupAndClassesOutsideIt) {
    EXPECT_STREQ(GetStatusInfo(415).text, "Unsuppored Media Type");
    EXPECT_STREQ(GetStatusInfo(407).text, "Proxy Authorization Required");
    EXPECT_STREQ(GetStatusInfo(505).text, "HTTP Version Not Supported");
    for (uint32_t code : {306u, 207u, 308u, 418u, 506u}) {
        try {
            GetStatusInfo(code);
            ADD_FAILURE() << code;
        } catch (const NotFoundException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "HTTP Response code: " + std::to_string(code));
        }
    }
    const struct {
        uint32_t code;
        const char* text;
    } any[] = {{200, "OK"},          {102, "Informational"}, {299, "Success"},
               {308, "Redirection"}, {418, "Client Error"},  {599, "Server Error"}};
    for (const auto& c : any)
        EXPECT_STREQ(GetAnyStatusInfo(c.code).text, c.text) << c.code;
    EXPECT_THROW(GetAnyStatusInfo(99), NotFoundException);
    EXPECT_THROW(GetAnyStatusInfo(600), NotFoundException);
    EXPECT_EQ(FormatStatus(Status::NotFound), "HTTP Status:404 'Not Found'");
}

// The reason comes from the status lookup, not from the line: "200 Fine" still reads "OK", and 418
// gets the name of its class. The space after the code is required, an extra space before the code
// is skipped, and the version must match in case.
TEST(HeaderTest, StatusLines) {
    const struct {
        const char* line;
        uint32_t code;
        const char* reason;
        const char* error;  // null: parses
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, "OK", nullptr},
        {"HTTP/1.1 200 Fine", 200, "OK", nullptr},
        {"HTTP/1.0  404 Gone away", 404, "Not Found", nullptr},
        {"HTTP/1.1 418 Teapot", 418, "Client Error", nullptr},
        {"HTTP/1.1 200", 0, nullptr, "Second SP not found"},
        {"HTTP/1.1", 0, nullptr, "First SP not found"},
        {"HTTP/1.1x200 OK", 0, nullptr, "First SP not found"},
        {"HTTP/2.0 200 OK", 0, nullptr, "Unknown HTTP-Version: HTTP/2.0"},
        {"http/1.1 200 OK", 0, nullptr, "Unknown HTTP-Version: http/1.1"},
    };
    for (const auto& c : cases) {
        Header header;
        std::string line = c.line;
        if (!c.error) {
            header.ParseStatusLine(line.data(), line.size());
            EXPECT_EQ(header.GetStatusCode(), c.code) << c.line;
            EXPECT_EQ(header.GetReason(), c.reason) << c.line;
            continue;
        }
        try {
            header.ParseStatusLine(line.data(), line.size());
            ADD_FAILURE() << c.line;
        } catch (const MalformedHeaderException& e) {
            EXPECT_STREQ(e.what(), c.error) << c.line;
        }
    }
    Header header;
    // The line is well formed, but 700 belongs to no class, hence a different exception type from
    // the rows above.
    std::string line = "HTTP/1.1 700 Odd";
    EXPECT_THROW(header.ParseStatusLine(line.data(), line.size()), NotFoundException);
}

// Parses a field block in one of the two variants; the failure text or "".
std::string Parse(Header& header, const std::string& block, bool request) {
    try {
        if (request) {
            header.ParseRequestFields(block.data(), block.size());
        } else {
            header.ParseResponseFields(block.data(), block.size());
        }
        return "";
    } catch (const Exception& e) {
        return e.what();
    }
}

// Repeated fields are joined with a comma, "a" and "b" to "a,b", but an empty first value adds
// none. A line without a colon or a folded line passes in a response, where the fold stays in the
// value, and fails in a request. The empty line has to close the block, with nothing after it. Two
// Content-Length fields are refused even when both say 5.
TEST(HeaderTest, FieldBlocksOfBothVariants) {
    const struct {
        const char* block;
        bool request;
        const char* error;
        const char* name;  // looked up when it parses
        const char* value;
    } cases[] = {
        {"Accept: a\r\naccept: b\r\n\r\n", true, "", "ACCEPT", "a,b"},
        {"X:  spaced  \r\n\r\n", true, "", "x", "spaced"},
        {"Empty:\r\nEmpty: v\r\n\r\n", true, "", "Empty", "v"},
        {"NoColon\r\n\r\n", false, "", "NoColon", ""},
        {"NoColon\r\n\r\n", true, "Field line without ':'", nullptr, nullptr},
        {"A: a\r\n b\r\n\r\n", false, "", "A", "a\r\n b"},
        {"A: a\r\n b\r\n\r\n", true, "Obsolete line folding", nullptr, nullptr},
        {"A: a\r\n\tb\r\n\r\n", true, "Obsolete line folding", nullptr, nullptr},
        {"A: a\r\n\r\nB: b\r\n", true, "Empty chunk", nullptr, nullptr},
        {"A: a\r\n", true, "Last CRLF not found", nullptr, nullptr},
        {"A: a\r\n\r\nx", false, "Empty chunk", nullptr, nullptr},
        {"A: a\r\nx", false, "Last CRLF not found", nullptr, nullptr},
        {"A: a\r\nB: b", true, "Next CRLF not found", nullptr, nullptr},
        {"", true, "Next CRLF not found", nullptr,
         nullptr},  // "A: \0a" and the empty line
        {" : v\r\n\r\n", true, "Empty field name", nullptr, nullptr},
        {"Content-Length: -1\r\n\r\n", false, "Content-Length is a negative value",
         nullptr, nullptr},
        {"Content-Length: 5, 6\r\n\r\n", true, "Content-Length is not a number", nullptr,
         nullptr},
        {"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", true,
         "Content-Length is not a number", nullptr, nullptr},
        {"Content-Length: 1x\r\n\r\n", false, "Error formatting number", nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        Header header;
        std::string block = c.block;
        // A NUL would end the table's C string, so this row is built here with its length given: 3
        // bytes for "A: ", the NUL, the a, and 4 for two line ends make 9.
        if (std::string(c.block).empty()) block.assign("A: \0a\r\n\r\n", 9);
        EXPECT_EQ(Parse(header, block, c.request), c.error) << c.block;
        if (!c.name) continue;
        std::string value;
        EXPECT_TRUE(header.GetHeader(c.name, value)) << c.block;
        EXPECT_EQ(value, c.value) << c.block;
    }
}

// A missing Content-Length is -1, while a field with no value is 0. The overload with an out
// parameter returns false for the missing one and true for the 0.
TEST(HeaderTest, ContentLengthAndType) {
    const struct {
        const char* block;
        int64_t length;
    } cases[] = {{"\r\n", -1},
                 {"X: y\r\n\r\n", -1},
                 {"Content-Length:\r\n\r\n", 0},
                 {"Content-Length: 42\r\n\r\n", 42}};
    for (const auto& c : cases) {
        Header header;
        EXPECT_EQ(Parse(header, c.block, true), "") << c.block;
        EXPECT_EQ(header.GetContentLength(), c.length) << c.block;
        int64_t out = 7;
        EXPECT_EQ(header.GetContentLength(out), c.length >= 0) << c.block;
    }
    Header header;
    std::string type;
    EXPECT_FALSE(header.GetContentType(type));
    EXPECT_EQ(Parse(header, "Content-Type: text/xml; charset=utf-8\r\n\r\n", true), "");
    EXPECT_TRUE(header.GetContentType(type));
    EXPECT_EQ(type, "text/xml; charset=utf-8");
}

TEST(HeaderTest, ResponseHeadWithStatusAndCookies) {
    Header header;
    std::string head =
        "HTTP/1.1 201 Whatever\r\nSet-Cookie: a=1; b=2\r\nSet-Cookie:\r\nX: y\r\n\r\n";
    header.ParseResponseHead(head.data(), head.size());
    EXPECT_EQ(header.GetStatusCode(), 201u);
    EXPECT_EQ(header.GetReason(), "Created");
    CookieList cookies;
    header.GetCookies(cookies);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0]->GetName(), "b");  // the value is split from its end
    EXPECT_EQ(cookies[1]->GetName(), "a");
    std::string value = "unset";
    EXPECT_TRUE(
        header.GetHeader("set-cookie", value));  // an empty cookie field stays a field
    EXPECT_EQ(value, "");

    Header bare;
    // A status line that ends in CRLF is enough, even without the closing empty line; with no CRLF
    // at all the head is malformed.
    std::string line = "HTTP/1.1 204 No Content\r\n";
    bare.ParseResponseHead(line.data(), line.size());
    EXPECT_EQ(bare.GetStatusCode(), 204u);
    std::string noCrlf = "HTTP/1.1 200 OK";
    EXPECT_THROW(bare.ParseResponseHead(noCrlf.data(), noCrlf.size()),
                 MalformedHeaderException);
}

TEST(HeaderTest, RequestCookiesAndSetCookieReplacement) {
    Header header;
    // The quote after c= is not closed. That costs one cookie and does not fail the block, so
    // Parse still returns no error.
    EXPECT_EQ(Parse(header, "Cookie: a=1; $Path=/x; b=2\r\nCookie: c=\"3\r\n\r\n", true),
              "");
    CookieList cookies;
    header.GetCookies(cookies);
    ASSERT_EQ(cookies.size(), 2u);  // the malformed c is dropped
    Ref<Cookie> a;
    ASSERT_TRUE(header.GetCookie("a", a));
    EXPECT_EQ(a->GetPath(), "/x");
    std::string none;
    // Parsed cookies leave the plain fields, so Cookie cannot be found by name.
    EXPECT_FALSE(header.GetHeader("Cookie", none));

    Ref<Cookie> sid, SID, newer;
    CreateCookie("sid", "1", sid);
    CreateCookie("SID", "2", SID);
    CreateCookie("sid", "3", newer);
    Header out;
    out.AddCookie(sid.GetPtr());
    out.AddCookie(SID.GetPtr());
    out.AddCookie(nullptr);
    // Removes the cookie with exactly this name and appends the new one: sid, SID becomes SID,
    // sid. Names that differ in case are different cookies, and the null added above counts for
    // nothing.
    out.SetCookie(newer.GetPtr());
    // The list still holds two cookies from the first header; a size of 2 afterwards shows that
    // this call replaces the content instead of appending.
    out.GetCookies(cookies);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0]->GetName(), "SID");
    EXPECT_EQ(cookies[1]->GetValue(), "3");
}

TEST(HeaderTest, SerializeOrderAndClear) {
    Header header;
    Ref<Cookie> a, b;
    CreateCookie("a", "1", a);
    CreateSessionCookie("b", "2", true, true, b);
    header.AddCookie(a.GetPtr());
    header.AddCookie(b.GetPtr());
    header.SetHeader("Zeta", "z");
    header.SetHeader("alpha", "1");
    header.SetHeader("ALPHA", "2");            // keeps the first spelling
    header.SetHeader("Content-Length", "99");  // a plain field, written like any other
    header.SetContentLength(5);
    // Cookies come first, then the fields sorted without regard to case, then the length from
    // SetContentLength, then the empty line.
    EXPECT_EQ(header.Serialize(),
              "Set-Cookie: a=\"1\"; Path=/; b=\"2\"; Path=/; HttpOnly; Secure; \r\n"
              "alpha: 2\r\nContent-Length: 99\r\nZeta: z\r\nContent-Length: 5\r\n\r\n");
    header.RemoveHeader("zeta");
    header.RemoveHeader("missing");
    HeaderMap all;
    header.GetHeaders(all);
    // alpha and Content-Length remain: removal ignores case, and removing an absent name does
    // nothing.
    EXPECT_EQ(all.size(), 2u);
    header.Clear();
    EXPECT_EQ(header.Serialize(), "\r\n");
    EXPECT_EQ(header.GetContentLength(), -1);
}

// Connection is read as a comma-separated list whose items are trimmed and compared whole, without
// regard to case. "Upgrade, CLOSE" therefore ends the connection and "closed" does not; a missing
// header means keep alive.
TEST(HeaderTest, KeepAliveAndChunkedTokens) {
    const struct {
        const char* connection;  // null: absent
        bool keepAlive;
    } cases[] = {{nullptr, true},     {"keep-alive", true},      {"close", false},
                 {"Close", false},    {"Upgrade, CLOSE", false}, {"closed", true},
                 {" close ,x", false}};
    for (const auto& c : cases) {
        Header header;
        if (c.connection) header.SetHeader("Connection", c.connection);
        EXPECT_EQ(header.IsKeepAlive(), c.keepAlive)
            << (c.connection ? c.connection : "(none)");
    }
    Header header;
    EXPECT_FALSE(header.IsChunked());
    header.SetHeader("Transfer-Encoding", "Identity");
    EXPECT_FALSE(header.IsChunked());
    header.SetHeader("Transfer-Encoding", "chunked");
    EXPECT_TRUE(header.IsChunked());
    EXPECT_TRUE(HasConnectionToken("a, Keep-Alive", "keep-alive"));
    EXPECT_FALSE(HasConnectionToken("", "close"));
}

TEST(HeaderTest, NoSpanContextWithoutTracer) {
    Header header;
    header.SetHeader("uber-trace-id", "1:2:3:1");
    // With no tracer installed the result is null although the header is present.
    EXPECT_EQ(header.ExtractSpanContext(), nullptr);
    int visited = 0;
    HttpHeadersReader reader(header);
    auto result =
        reader.ForeachKey([&](opentracing::string_view key, opentracing::string_view) {
            ++visited;
            EXPECT_EQ(std::string(key), "uber-trace-id");
            return opentracing::expected<void>();
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace Quillet::Http
