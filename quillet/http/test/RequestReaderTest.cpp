/*
 * Runs RequestImpl over scripted in-memory streams and checks how it parses request heads,
 * delivers bodies, keeps the bytes behind a body and drains what was not read. ReadHead attaches a
 * stream and blocks until the head callback has run; the body helpers then continue on the same
 * request, so they need a head that was read. The stream posts its callbacks to the pool while the
 * test thread waits on a promise, so the pool must be running. The tables are mostly replayed with
 * the bytes cut into pieces of different sizes, because the result must not depend on how the
 * input arrives.
 */
#include "quillet/http/RequestImpl.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "quillet/http/test/HttpTestUtil.h"

namespace Quillet::Http {
namespace {

using Test::MemoryStream;

// Holds one of three results: a head was read, a failure has its type and message set, or headRead
// is false with an empty type, which means the stream ended before its first byte.
struct HeadOutcome {
    bool headRead = false;
    std::string type;  // of the failure, empty without one
    std::string message;
};

// Turns the callback interface into a blocking call. The type and message are copied inside the
// callback, so the exception object is not needed once it returns. The callback must come exactly
// once: without it the test hangs, and a second set_value would throw.
HeadOutcome ReadHead(RequestImpl* request, MemoryStream* stream,
                     const std::string& initial = "") {
    request->SetStream(stream);
    std::promise<HeadOutcome> result;
    auto done = [&result](RequestImpl*, Exception* e, bool headRead) {
        HeadOutcome o;
        o.headRead = headRead;
        if (e) {
            o.type = TypeName(typeid(*e));
            o.message = e->what();
        }
        result.set_value(o);
    };
    // Bytes in initial stand for input that was received earlier; the parser takes them first and
    // gets the remainder of the head from the stream.
    if (initial.empty()) {
        request->AsyncReadHeader(done);
    } else {
        request->ProcessInitialData(initial.data(), initial.size(), done);
    }
    // Waiting here also keeps result alive for the callback, which holds it by reference.
    return result.get_future().get();
}

// Splits text into pieces of at most n bytes (all of it in one when n is 0).
std::vector<std::string> Pieces(const std::string& text, size_t n = 0) {
    // A step of 0 would never advance the loop below, so it is handled separately.
    if (n == 0) return {text};
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
    return out;
}

// The failure type is compared as text: malformed syntax and well-formed but unsupported input
// must stay distinguishable. A method in lower case or an unknown one counts as unsupported, and
// so does HTTP/2.0, whereas HTTP/1.10 is malformed.
constexpr const char* kMalformed = "Quillet::Http::MalformedHeaderException";
constexpr const char* kNotSupported = "Quillet::NotSupportedException";

TEST(RequestReaderTest, RawHeads) {
    // The message pins down which check fires. "GET /x" without a version is recognised as a
    // simple request, but the same line with POST only lacks its second space. In "GET /a b
    // HTTP/1.1" the version is looked for after the second space, where "b HTTP/1.1" does not
    // match. Two differing Content-Length fields fail as not a number, while -5 has a message of
    // its own. "GET / HT" ends after 8 bytes, and the message reports that count.
    const struct {
        // A std::string, not a C string, so that a case can contain a NUL byte.
        std::string bytes;
        const char* type;  // "" parses
        const char* message;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "", ""},
        {"GET /x HTTP/1.1\r\n \r\n", kMalformed, "Field line without ':'"},
        {"GET /x\r\n\r\n", kMalformed, "Simple requests don't have headers"},
        {"POST /x\r\n\r\n", kMalformed, "Second SP not found"},
        {"get / HTTP/1.1\r\n\r\n", kNotSupported, "Not Supported"},
        {"TRACE / HTTP/1.1\r\n\r\n", kNotSupported, "Not Supported"},
        {"BREW / HTTP/1.1\r\n\r\n", kNotSupported, "Not Supported"},
        {"GET / HTTP/2.0\r\n\r\n", kNotSupported, "Not Supported"},
        {"GET /a b HTTP/1.1\r\n\r\n", kMalformed, "HTTP-Version not found"},
        {"GET / HTTP/1.10\r\n\r\n", kMalformed, "HTTP-Version not found"},
        {"GET\r\n\r\n", kMalformed, "First SP not found"},
        {"GET    \r\n\r\n", kMalformed, "Request-URI not found"},
        {"GET /a\tb HTTP/1.1\r\n\r\n", kMalformed, "URI cannot contain whitespace"},
        {"GET /a\rb HTTP/1.1\r\n\r\n", kMalformed, "URI cannot contain whitespace"},
        {"GET / HTTP/1.1\nHost: a\n\n", kMalformed, "First CRLF not found"},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), kMalformed, "invalid value 0 "},
        {"GET / HTTP/1.1\r\nA: a\r\n b\r\n\r\n", kMalformed, "Obsolete line folding"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", kMalformed, "Field line without ':'"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         kMalformed, "Transfer-Encoding together with Content-Length"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", kMalformed,
         "Unsupported Transfer-Encoding"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kMalformed,
         "Unsupported Transfer-Encoding"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         kMalformed, "Unsupported Transfer-Encoding"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kMalformed,
         "Content-Length is not a number"},
        {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", kMalformed,
         "Content-Length is a negative value"},
        {"GET / HT", "Quillet::Exception",
         "The HTTP client closed the stream prematurely after 8 bytes."},
    };
    for (const auto& c : cases) {
        // Size 0 delivers the head in one read; size 1 splits every CRLF and the empty line across
        // reads, so the search for the end of the head has to work across them.
        for (size_t pieceSize : {size_t(0), size_t(1)}) {
            Ref<MemoryStream> stream(new MemoryStream(Pieces(c.bytes, pieceSize)));
            Ref<RequestImpl> request(new RequestImpl());
            HeadOutcome o = ReadHead(request.GetPtr(), stream.GetPtr());
            EXPECT_EQ(o.type, c.type) << c.bytes << " in pieces of " << pieceSize;
            EXPECT_EQ(o.message, c.message) << c.bytes;
            EXPECT_EQ(o.headRead, std::string(c.type).empty()) << c.bytes;
        }
    }
}

// A stream that ends before the first byte gives neither a head nor an exception, unlike one that
// ends inside the head, which fails in the table above.
TEST(RequestReaderTest, NothingSentIsNoFailure) {
    Ref<MemoryStream> stream(new MemoryStream());
    Ref<RequestImpl> request(new RequestImpl());
    HeadOutcome o = ReadHead(request.GetPtr(), stream.GetPtr());
    EXPECT_FALSE(o.headRead);
    EXPECT_EQ(o.type, "");
}

// The head buffer holds 20,480 bytes: a head that ends on its last byte is
// read, one byte more without the empty line is refused.
TEST(RequestReaderTest, HeadBoundary) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    // Builds a head of exactly total bytes: the start takes 19 and the empty line's ending 4, so
    // 20,480 leaves 20,457 filler characters.
    auto head = [&](size_t total) {
        std::string filler(total - start.size() - 4, 'a');
        return start + filler + "\r\n\r\n";
    };
    // The second case lacks only its final LF when the buffer is full. The third never has an
    // empty line, and must be refused for its size, not reported as a stream that closed early.
    const struct {
        std::string bytes;
        bool read;
    } cases[] = {
        {head(RequestImpl::HeadBufferSize), true},
        {head(RequestImpl::HeadBufferSize + 1), false},
        {start + std::string(RequestImpl::HeadBufferSize, 'a'), false},
    };
    for (const auto& c : cases) {
        // Five pieces of 4,096 bytes fill the 20,480-byte buffer exactly, so in the second case
        // the one byte too many arrives as a piece of its own.
        Ref<MemoryStream> stream(new MemoryStream(Pieces(c.bytes, 4096)));
        Ref<RequestImpl> request(new RequestImpl());
        HeadOutcome o = ReadHead(request.GetPtr(), stream.GetPtr());
        EXPECT_EQ(o.headRead, c.read) << c.bytes.size();
        if (!c.read) {
            EXPECT_EQ(o.message, "Request header unexpectedly large") << c.bytes.size();
        }
    }
}

TEST(RequestReaderTest, TargetPathQueryAndFields) {
    Ref<MemoryStream> stream(new MemoryStream(
        {"PUT /p%20q?a=1&a=2&=3&b&c=%41#frag HTTP/1.0\r\nConnection: close\r\n"
         "Cookie: s=1\r\nExpect: 100-Continue\r\n"
         "Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"}));
    Ref<RequestImpl> request(new RequestImpl());
    ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead);
    EXPECT_EQ(request->GetMethod(), Method::Put);
    EXPECT_EQ(request->GetVersion(), Http10);
    // The request target keeps its escapes, while the URI below is decoded; both keep the query
    // and the fragment.
    EXPECT_EQ(request->GetRequestTarget(), "/p%20q?a=1&a=2&=3&b&c=%41#frag");
    EXPECT_EQ(request->GetURI(), "/p q?a=1&a=2&=3&b&c=A#frag");
    // The first of two equal names wins here, so a is "1", unlike ParseQueryString, where the last
    // does. "=3" has no name and "b" has no '=', so both are left out, and the fragment does not
    // become part of c.
    EXPECT_EQ(request->GetQueryParameters(), (QueryParameters{{"a", "1"}, {"c", "A"}}));
    EXPECT_FALSE(request->IsKeepAlive());
    // The field was sent as "100-Continue", so the match must ignore case.
    EXPECT_TRUE(IsContinueExpected(request.GetPtr()));
    Ref<Cookie> cookie;
    EXPECT_TRUE(request->GetCookie("s", cookie));
    std::string user, password;
    EXPECT_TRUE(GetBasicCredentials(request.GetPtr(), user, password));
    // The decoded text is split at its first colon, so the password may contain more of them.
    EXPECT_EQ(user, "user");
    EXPECT_EQ(password, "pa:ss");
    // -1 means that no length was given, which differs from a length of 0.
    EXPECT_EQ(request->GetContentLength(), -1);
}

// The scheme has to be spelled "Basic" exactly, and the decoded text needs a colon; an empty or
// undecodable value is refused too.
TEST(RequestReaderTest, BasicCredentials) {
    const struct {
        const char* authorization;
        bool ok;
    } cases[] = {{"Basic dTpw", true},           // u:p
                 {"Basic bm9jb2xvbg==", false},  // nocolon
                 {"basic dTpw", false},
                 {"Basic ", false},
                 {"Basic !!!", false}};
    for (const auto& c : cases) {
        Ref<MemoryStream> stream(
            new MemoryStream({std::string("GET / HTTP/1.1\r\nAuthorization: ") +
                              c.authorization + "\r\n\r\n"}));
        Ref<RequestImpl> request(new RequestImpl());
        ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead);
        // Preset values show that a refused header leaves both output strings as they were.
        std::string user = "untouched", password = "untouched";
        EXPECT_EQ(GetBasicCredentials(request.GetPtr(), user, password), c.ok)
            << c.authorization;
        if (!c.ok) {
            EXPECT_EQ(user, "untouched");
        }
    }
}

TEST(RequestReaderTest, ClientAddressTrustsForwardingOnlyFromLoopback) {
    const struct {
        const char* peer;
        const char* forwarded;  // null: none
        const char* address;
    } cases[] = {
        {"10.0.0.5", "1.2.3.4", "10.0.0.5"},
        {"127.0.0.1", "1.2.3.4, 127.0.0.1", "1.2.3.4"},
        {"127.0.0.1", "9.9.9.9,1.2.3.4", "1.2.3.4"},
        {"::1", "127.0.0.2 ::1", "127.0.0.2"},
        {"127.0.0.1", nullptr, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::string head = "GET / HTTP/1.1\r\n";
        // A null entry leaves the field out altogether, so the peer address is the expected
        // answer.
        if (c.forwarded) head += std::string("X-Forwarded-For: ") + c.forwarded + "\r\n";
        Ref<MemoryStream> stream(new MemoryStream({head + "\r\n"}));
        stream->SetPeer(c.peer);
        Ref<RequestImpl> request(new RequestImpl());
        ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead);
        EXPECT_EQ(GetClientAddress(request.GetPtr()), c.address) << c.peer;
    }
}

// Both members can be set at once: a body that breaks off keeps the bytes delivered before the
// error.
struct BodyOutcome {
    std::string body;
    std::string error;
};

// Reads the body by chained callbacks: each one appends its bytes and starts the next read, until
// an error or a count of 0 ends the chain and fulfils the promise. At most step bytes are asked
// for at a time.
BodyOutcome ReadBodyAsync(RequestImpl* request, int32_t step) {
    std::promise<BodyOutcome> result;
    auto outcome = std::make_shared<BodyOutcome>();
    auto buffer = std::make_shared<std::vector<char>>(static_cast<size_t>(step));
    std::function<void()> next;
    // The function captures its own shared_ptr, so a pending read keeps it alive. That makes a
    // cycle, which only clearing the function after the result has arrived breaks.
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [&, outcome, buffer, loop] {
        request->AsyncRead(buffer->data(), step,
                           [&, outcome, buffer, loop](Request*, Exception* e, size_t n) {
                               if (e) outcome->error = e->what();
                               // The count is not used when there is an error, so the bytes
                               // collected so far are reported unchanged.
                               if (e || n == 0) {
                                   result.set_value(*outcome);
                                   return;
                               }
                               outcome->body.append(buffer->data(), n);
                               (*loop)();
                           });
    };
    (*loop)();
    BodyOutcome o = result.get_future().get();
    *loop = nullptr;
    return o;
}

// The blocking counterpart of ReadBodyAsync. Read returns -1 at the end of the body, which stops
// the loop just as 0 would; a failure arrives as an exception, and the bytes read before it stay
// in the outcome.
BodyOutcome ReadBodySync(RequestImpl* request, int32_t step) {
    BodyOutcome o;
    std::vector<char> buffer(static_cast<size_t>(step));
    int32_t n;
    try {
        while ((n = request->Read(buffer.data(), step)) > 0) o.body.append(buffer.data(), n);
    } catch (const Exception& e) {
        o.error = e.what();
    }
    return o;
}

// Blocks until the read-ahead has finished. Its callback carries no error, so a failure met while
// reading ahead can only show in the later reads.
void Prefetch(RequestImpl* request) {
    std::promise<void> done;
    request->AsyncPrefetchBody([&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(RequestReaderTest, Bodies) {
    const std::string chunkedHead =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string lengthHead = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    // The chunk-size line is 602 characters long because of its extension and is refused for that;
    // the shorter "4;ext=1" is accepted.
    const std::string longLine = "4;" + std::string(600, 'e') + "\r\nabcd\r\n0\r\n\r\n";
    // Longer than what is read ahead of the handler.
    const std::string big(70000, 'g');
    // The expected body holds whatever was delivered before the failure. 11170 is hexadecimal for
    // 70,000. Data must be followed by CRLF, so "abcdXY0" delivers "abcd" and then fails.
    // 10000000000000000 is 2 to the power of 64, one more than 64 bits can hold. A body that stops
    // after "0" and one CRLF is still incomplete, since the empty line after the last chunk is
    // missing; trailer fields before that line are skipped.
    const struct {
        std::string bytes;
        std::string body;
        std::string error;  // "" none
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + big, big, ""},
        {chunkedHead + "11170\r\n" + big + "\r\n0\r\n\r\n", big, ""},
        {chunkedHead + "11170\r\n" + big + "XX", big, "Malformed chunk header"},
        {lengthHead + "0123456789", "0123456789", ""},
        {lengthHead + "0123", "0123", "The HTTP client closed the stream prematurely."},
        {chunkedHead + "4\r\nabcd\r\n0\r\n\r\n", "abcd", ""},
        {chunkedHead + "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", "abcdefg", ""},
        {chunkedHead + "A \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", ""},
        {chunkedHead + "0\r\n\r\n", "", ""},
        {chunkedHead + "4x\r\nabcd\r\n0\r\n\r\n", "", "Malformed chunk header"},
        {chunkedHead + "4\r\nabcdXY0\r\n\r\n", "abcd", "Malformed chunk header"},
        {chunkedHead + "4\nabcd\r\n0\r\n\r\n", "", "Malformed chunk header"},
        {chunkedHead + ";ext\r\n\r\n", "", "Malformed chunk header"},
        {chunkedHead + "\r\n4\r\nabcd\r\n0\r\n\r\n", "", "Malformed chunk header"},
        {chunkedHead + "10000000000000000\r\n", "", "Malformed chunk header"},
        {chunkedHead + longLine, "", "Malformed chunk header."},
        {chunkedHead + "4\r\nab", "ab", "The HTTP client closed the stream prematurely."},
        {chunkedHead + "4\r\nabcd\r\n0\r\n", "abcd",
         "The HTTP client closed the stream prematurely."},
    };
    for (const auto& c : cases) {
        // Pieces of 7 bytes cut the input at other places than single bytes do, so one read can
        // hold the end of one element and the start of the next.
        for (size_t pieceSize : {size_t(0), size_t(1), size_t(7)}) {
            // The long ones in one piece and big steps, to keep the test short.
            if (pieceSize > 0 && c.bytes.size() > 1000) continue;
            // Bit 0 selects asynchronous reads and bit 1 reading ahead, so mode 2 is a synchronous
            // reader after a read-ahead and mode 3 an asynchronous one.
            for (int mode = 0; mode < 4; ++mode) {
                bool async = mode & 1;
                bool prefetch = mode & 2;
                std::vector<std::string> pieces = Pieces(c.bytes, pieceSize);
                Ref<MemoryStream> stream(new MemoryStream(pieces));
                Ref<RequestImpl> request(new RequestImpl());
                ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead)
                    << c.bytes.substr(0, 80);
                // What is read ahead is read first, then the rest as before.
                if (prefetch && request->CanPrefetchBody()) Prefetch(request.GetPtr());
                // A step of 3 is smaller than the 4-byte chunks, so a chunk has to be handed out
                // over more than one read and its remainder remembered.
                int32_t step = c.bytes.size() > 1000 ? 1000 : 3;
                BodyOutcome o = async ? ReadBodyAsync(request.GetPtr(), step)
                                      : ReadBodySync(request.GetPtr(), step);
                // The input is cut to 80 characters so that a failure does not print a body of
                // 70,000.
                std::string where = c.bytes.substr(0, 80) + " / " +
                                    std::to_string(pieceSize) + (async ? " async" : " sync") +
                                    (prefetch ? " read ahead" : "");
                EXPECT_EQ(o.body, c.body) << where;
                bool failed = !c.error.empty();
                // A synchronous reader gets the failure too, never a short body.
                EXPECT_EQ(o.error, c.error) << where;
                // Completeness is what tells a finished body from a broken one, because both may
                // have delivered the same bytes: "abcd" occurs with and without an error.
                EXPECT_EQ(request->IsBodyComplete(), !failed) << where;
                // After the end or the failure, reads keep reporting it.
                char byte;
                if (failed) {
                    // The failure is sticky: another read throws again and does not look like a
                    // normal end.
                    EXPECT_THROW(request->Read(&byte, 1), Exception) << where;
                } else {
                    EXPECT_EQ(request->Read(&byte, 1), -1) << where;
                }
            }
        }
    }
}

// Bytes that arrive after a body belong to the next request.
TEST(RequestReaderTest, BytesAfterTheBodyAreKept) {
    // Covers the three ways a body's end is found: no body at all, a length, and the last chunk.
    const struct {
        std::string bytes;
        const char* leftover;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\n\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /2", "GET /2"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nGET "
         "/2",
         "GET /2"},
    };
    for (const auto& c : cases) {
        Ref<MemoryStream> stream(new MemoryStream({c.bytes}));
        Ref<RequestImpl> request(new RequestImpl());
        ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead);
        // The body has to be read to its end first, even for the GET without one; what remains
        // after that point is the leftover.
        ReadBodyAsync(request.GetPtr(), 64);
        EXPECT_TRUE(request->IsBodyComplete());
        EXPECT_EQ(request->TakeLeftover(), c.leftover) << c.bytes;
        // Taking the leftover hands it over once, so the same bytes cannot be fed to two requests.
        EXPECT_EQ(request->TakeLeftover(), "");
    }
    // Initial bytes start the head as if they had just been read.
    Ref<MemoryStream> stream(new MemoryStream({"ost: a\r\n\r\n"}));
    Ref<RequestImpl> request(new RequestImpl());
    // The cut falls inside the field name: "H" comes from the initial bytes and "ost: a" from the
    // stream, and the lookup of "host" below succeeds only if they were joined.
    HeadOutcome o = ReadHead(request.GetPtr(), stream.GetPtr(), "GET /i HTTP/1.1\r\nH");
    EXPECT_TRUE(o.headRead) << o.message;
    EXPECT_EQ(request->GetURI(), "/i");
    std::string host;
    EXPECT_TRUE(request->GetHeader("host", host));
}

TEST(RequestReaderTest, DrainReadsTheRestUpToALimit) {
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body;
    // 400 is hexadecimal for 1,024, so ten chunks carry 10,240 bytes of data, far below the first
    // limit of 1,048,576 and above the second of 1,000.
    for (int i = 0; i < 10; ++i) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    body += "0\r\n\r\nNEXT";
    const struct {
        uint64_t limit;
        bool ok;
    } cases[] = {{1 << 20, true}, {1000, false}};
    for (const auto& c : cases) {
        // Pieces of 1,500 bytes do not line up with the 1,031 bytes that each chunk takes with its
        // framing, so chunks straddle reads.
        Ref<MemoryStream> stream(new MemoryStream(Pieces(head + body, 1500)));
        Ref<RequestImpl> request(new RequestImpl());
        ASSERT_TRUE(ReadHead(request.GetPtr(), stream.GetPtr()).headRead);
        std::promise<bool> done;
        request->AsyncDrain(c.limit, [&done](bool ok) { done.set_value(ok); });
        // Going over the limit is reported as false through the callback, not as an exception.
        EXPECT_EQ(done.get_future().get(), c.ok) << c.limit;
        // "NEXT" arrives in the same piece as the last chunk, so a completed drain must stop right
        // at the end of the body. After a refused one the reader is still inside the body, and
        // there is no next request to look for.
        if (c.ok) {
            EXPECT_EQ(request->TakeLeftover(), "NEXT");
        }
    }
}

}  // namespace
}  // namespace Quillet::Http
