/*
 * Drives ResponseImpl against an in-memory stream and checks the bytes it emits, the number of
 * stream writes, the write timeout and the errors it throws. A Fixture joins the response to that
 * stream and to a fake owner, which answers the response's questions about the client and records
 * how the response ended. Small bodies stay buffered until Complete, so status, fields and length
 * can still change; once the head has gone out they are fixed. Whole responses are compared
 * through Wire, which masks the Date value.
 */
#include "quillet/http/ResponseImpl.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "quillet/http/test/HttpTestUtil.h"

namespace Quillet::Http {
namespace {

using Test::MemoryStream;

// The connection side of a response: what the client understands, and what
// the response reported back.
class FakeOwner final : public ResponseOwner, public ObjectImpl {
  public:
    FakeOwner(bool keepAlive, bool chunking, bool needsLength = false)
        : _keepAlive(keepAlive), _chunking(chunking), _needsLength(needsLength) {
        // Later expectations depend on three of these numbers: 2000 is the write timeout before
        // authentication, 4000 the one after MarkAuthenticated, and 200000 the largest body held
        // whole for a client that needs a length.
        _config = new HttpSvcConfig(1000, 2000, 3000, 4000, 200000,
                                    Service::GetDefaultLogger(), {});
    }
    // Counts the calls instead of setting a flag, so a response that reports its end twice is
    // noticed. Only the last call's closeStream is kept.
    void ResponseCompleted(bool closeStream) override {
        ++completions;
        closed = closeStream;
    }
    bool CanKeepAlive() override { return _keepAlive; }
    bool UnderstandsChunking() override { return _chunking; }
    bool NeedsContentLength() override { return _needsLength; }
    // Hands out a bare pointer; the owner's own reference keeps the configuration alive, so the
    // pointer is good for as long as the owner is.
    HttpSvcConfig* GetConfig() override { return _config.GetPtr(); }

    // Atomic, so that a completion reported from another thread can be read by the test's thread.
    std::atomic<int> completions{0};
    std::atomic<bool> closed{false};

  private:
    bool _keepAlive, _chunking, _needsLength;
    Ref<HttpSvcConfig> _config;
};

// The date changes from run to run, so its value is replaced by "*". The pattern stops at the
// first CR and therefore takes in just that one line.
std::string MaskDate(const std::string& wire) {
    return std::regex_replace(wire, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

struct Fixture {
    explicit Fixture(bool keepAlive = true, bool chunking = true,
                     bool needsLength = false)
        : owner(new FakeOwner(keepAlive, chunking, needsLength)),
          stream(new MemoryStream()),
          response(new ResponseImpl(owner.GetPtr())) {
        // The stream is attached after construction and has to be there before the first write or
        // SendContinue.
        response->SetStream(stream.GetPtr());
    }
    std::string Wire() { return MaskDate(stream->Written()); }

    // Members are initialised in this order, and response is built from owner's pointer, so owner
    // must stay declared above it.
    Ref<FakeOwner> owner;
    Ref<MemoryStream> stream;
    Ref<ResponseImpl> response;
};

// Chunked body bytes decoded; "!" marks broken framing.
std::string Dechunk(const std::string& body, size_t* largest = nullptr) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t line = body.find("\r\n", at);
        if (line == std::string::npos) return out + "!";
        // Chunk sizes are hexadecimal. For "4\r\nbody\r\n0\r\n\r\n" the first size line ends at 1,
        // so the data starts at 3, its CR LF is at 7 and the next size line begins at 9.
        size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
        // The value only grows here, so the caller has to start it at zero.
        if (largest) *largest = std::max(*largest, size);
        if (body.compare(line + 2 + size, 2, "\r\n") != 0) return out + "!";
        out += body.substr(line + 2, size);
        at = line + 2 + size + 2;
        // The empty chunk ends the body: it must finish exactly at the last byte, and anything
        // after it counts as broken framing. The sample above ends at 9 + 1 + 2 + 0 + 2 = 14, its
        // full size.
        if (size == 0) return at == body.size() ? out : out + "!";
    }
}

TEST(ResponseWriterTest, SmallBodyGoesOutInOneWriteWithItsLength) {
    // Both clients get a Content-Length, since the whole body is known before the head is written;
    // only the Connection field and the closing differ.
    const struct {
        bool keepAlive;
        bool chunking;
        const char* connection;
        bool closes;
    } cases[] = {{true, true, "Keep-Alive", false}, {false, false, "close", true}};
    for (const auto& c : cases) {
        Fixture f(c.keepAlive, c.chunking);
        f.response->Write("0123456789", 10);
        f.response->Complete();
        EXPECT_EQ(f.Wire(), std::string("HTTP/1.1 200 OK\r\nDate: *\r\nConnection: ") +
                                c.connection +
                                "\r\nContent-Length: 10\r\n\r\n0123456789");
        // Head and body share one write because nothing leaves the buffer before Complete.
        EXPECT_EQ(f.stream->Writes(), 1);
        EXPECT_EQ(f.owner->completions, 1);
        EXPECT_EQ(f.owner->closed, c.closes);
        EXPECT_EQ(f.stream->WriteTimeout(), 2000);
    }
}

TEST(ResponseWriterTest, LargeBodyIsChunkedOrEndsWithTheConnection) {
    std::string body(100000, 'x');
    // The letters repeat every 23 bytes, which does not divide 1000, so neighbouring blocks start
    // differently: the second 1000-byte block begins at 1000 % 23 = 11, the letter 'l'. A lost,
    // repeated or swapped block then changes the text.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    for (bool async : {false, true}) {
        for (bool http11 : {true, false}) {
            // One flag sets both keep-alive and chunking. A client that knows neither can find the
            // end of a body of unknown length only by the connection closing.
            Fixture f(http11, http11);
            if (async) {
                std::promise<std::string> done;
                f.response->AsyncWrite(body.data(), static_cast<int32_t>(body.size()),
                                       [&done](Response*, Exception* e) {
                                           // The message is copied into the promise's string
                                           // inside the callback, so the test does not hold on to
                                           // the exception.
                                           done.set_value(e ? e->what() : "");
                                       });
                // Waiting here keeps done and the body alive until the callback has run, and keeps
                // Complete from overlapping the pending write.
                ASSERT_EQ(done.get_future().get(), "");
            } else {
                for (size_t i = 0; i < body.size(); i += 1000)
                    f.response->Write(body.data() + i, 1000);
            }
            f.response->Complete();
            std::string wire = f.Wire();
            size_t end = wire.find("\r\n\r\n") + 4;
            std::string head = wire.substr(0, end);
            // With no length set in advance and a body too large to buffer, the head leaves before
            // the total is known, so it cannot state one.
            EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
            if (http11) {
                EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos)
                    << head;
                EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos)
                    << head;
                size_t largest = 0;
                EXPECT_EQ(Dechunk(wire.substr(end), &largest), body) << async;
                // No chunk may exceed one response buffer, even when AsyncWrite is handed all
                // 100,000 bytes at once.
                EXPECT_LE(largest, static_cast<size_t>(GetResponseBufferSize()));
                EXPECT_FALSE(f.owner->closed);
            } else {
                EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
                EXPECT_EQ(wire.substr(end), body) << async;
                EXPECT_TRUE(f.owner->closed);
            }
            EXPECT_EQ(f.owner->completions, 1);
        }
    }
}

TEST(ResponseWriterTest, PresetLength) {
    Fixture f;
    // The length counts body bytes. The first write leaves 10 of the 20 open; the second reaches
    // 20 and ends the response without a call to Complete.
    f.response->SetContentLength(20);
    f.response->Write("0123456789", 10);
    EXPECT_EQ(f.owner->completions, 0);
    f.response->Write("abcdefghij", 10);
    EXPECT_EQ(f.owner->completions, 1);  // completed by itself
    EXPECT_TRUE(f.response->IsComplete());
    // Calling Complete after the response has ended by itself is allowed and does not report to
    // the owner again.
    f.response->Complete();
    EXPECT_EQ(f.owner->completions, 1);
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        try { f.response->Write("x", 1); } catch (const IOException& e) {
            EXPECT_STREQ(
                e.what(),
                "response has been sent already and completed; cannot write more");
            throw;
        },
        IOException);
    EXPECT_EQ(f.Wire(),
              "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: Keep-Alive\r\nContent-Length: "
              "20\r\n\r\n"
              "0123456789abcdefghij");

    // A length larger than a buffer goes out in the head; writing past it is
    // refused and a short body closes the connection.
    Fixture big;
    big.response->SetContentLength(100000);
    std::string block(20000, 'y');
    big.response->Write(block.data(), static_cast<int32_t>(block.size()));
    EXPECT_TRUE(big.response->IsHeaderSent());
    // 20,000 bytes are already written, so 80,001 more would make 100,001, one past the declared
    // length.
    EXPECT_THROW(big.response->Write(std::string(80001, 'z').data(), 80001), IOException);
    big.response->Complete();
    // The client was promised 100,000 bytes and got 20,000. On a kept connection it would take the
    // next response for the rest of this body, so the connection has to end.
    EXPECT_TRUE(big.owner->closed);
    EXPECT_NE(big.Wire().find("Content-Length: 100000\r\n"), std::string::npos);
}

TEST(ResponseWriterTest, EmptyBodiesAndStatuses) {
    // Statuses 204 and 304 have no body by definition and carry no Content-Length; the others
    // state a length of 0, so that the client does not wait for data. A code without its own
    // entry, such as 418, gets the general text of its class.
    const struct {
        StatusInfo status;
        const char* head;
    } cases[] = {
        {Status::OK,
         "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: Keep-Alive\r\nContent-Length: "
         "0\r\n\r\n"},
        {Status::NoContent,
         "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: Keep-Alive\r\n\r\n"},
        {Status::NotModified,
         "HTTP/1.1 304 Not Modified\r\nDate: *\r\nConnection: Keep-Alive\r\n\r\n"},
        {GetAnyStatusInfo(418),
         "HTTP/1.1 418 Client Error\r\nDate: *\r\nConnection: "
         "Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
        {StatusInfo{299, "Fine"},
         "HTTP/1.1 299 Fine\r\nDate: *\r\nConnection: Keep-Alive\r\nContent-Length: "
         "0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.response->SetStatus(c.status);
        f.response->Complete();
        EXPECT_EQ(f.Wire(), c.head);
        EXPECT_FALSE(f.owner->closed);
    }
    Fixture f;
    // The reason text goes into the status line as it is, so a CR LF in it would start a new
    // header line.
    EXPECT_THROW(f.response->SetStatus(StatusInfo{200, "OK\r\nX: y"}),
                 InvalidArgumentException);
    // A status code has three digits; 20 is refused when it is set, not when the head is written.
    EXPECT_THROW(f.response->SetStatus(StatusInfo{20, "Short"}),
                 InvalidArgumentException);
}

TEST(ResponseWriterTest, OneCallAnswers) {
    const struct {
        std::function<void(Response*)> answer;
        const char* wire;
    } cases[] = {
        {[](Response* r) { r->SendError(Status::NotFound, "nope"); },
         "HTTP/1.1 404 Not Found\r\nDate: *\r\nConnection: close\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nnope"},
        {[](Response* r) { r->SendError(Status::NotImplemented); },
         "HTTP/1.1 501 Not Implemented\r\nDate: *\r\nConnection: close\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
        {[](Response* r) { r->Redirect("/elsewhere"); },
         "HTTP/1.1 303 See Other\r\nDate: *\r\nConnection: close\r\nLocation: "
         "/elsewhere\r\n"
         "Content-Length: 0\r\n\r\n"},
        {[](Response* r) { r->RequireBasicAuth("X"); },
         "HTTP/1.1 401 Unauthorized\r\nDate: *\r\nConnection: close\r\n"
         "WWW-Authenticate: Basic realm=\"X\"\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.response->Write("dropped", 7);  // buffered only, so the answer resets it
        // These calls finish the response themselves, so no Complete follows. They also close the
        // connection, although this client could keep it open.
        c.answer(f.response.GetPtr());
        EXPECT_EQ(f.Wire(), c.wire);
        EXPECT_EQ(f.owner->completions, 1);
        EXPECT_TRUE(f.owner->closed);
    }
}

TEST(ResponseWriterTest, MisuseAfterTheHeadWentOut) {
    Fixture f;
    // 30,000 bytes overflow a buffer, so the head goes out while the response is still open for
    // more writes.
    std::string block(30000, 'q');
    f.response->Write(block.data(), static_cast<int32_t>(block.size()));
    ASSERT_TRUE(f.response->IsHeaderSent());
    // Returns the message so that the expectations can compare it. Only IOException is caught; an
    // exception of another type escapes and fails the test.
    auto text = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const IOException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(text([&] { f.response->SendError(Status::BadRequest); }),
              "Header already sent to client.");
    EXPECT_EQ(text([&] { f.response->SetHeader("X", "y"); }),
              "Header already sent to client.");
    EXPECT_EQ(text([&] { f.response->SetContentLength(5); }),
              "Header already sent to client.");
    EXPECT_EQ(text([&] { f.response->ResetToServerError(); }),
              "Data already transmitted; cannot reset.");
    EXPECT_EQ(text([&] { f.response->SendContinue(); }),
              "Cannot send continue -- not in state where output is valid.");
    f.response->Complete();
    // A flush after completion does nothing and does not throw.
    EXPECT_EQ(text([&] { f.response->FlushToStream(); }), "no exception");
    // The refused calls must leave no trace: the body still decodes to the original block, with
    // correct framing.
    EXPECT_EQ(Dechunk(f.Wire().substr(f.Wire().find("\r\n\r\n") + 4)), block);
}

TEST(ResponseWriterTest, HandlerValuesCannotAddLines) {
    Fixture f;
    // A CR or LF is refused on its own as well as in a pair, in names as in values, because some
    // readers take either as the end of a line.
    const struct {
        const char* name;
        const char* value;
    } bad[] = {{"X", "a\r\nInjected: 1"}, {"X\nY", "v"}, {"X", "a\rb"}};
    for (const auto& c : bad) {
        EXPECT_THROW(f.response->SetHeader(c.name, c.value), InvalidArgumentException)
            << c.value;
    }
    EXPECT_THROW(f.response->SetContentType("text/html\r\nX: 1", ""),
                 InvalidArgumentException);
    EXPECT_THROW(f.response->Redirect("/a\r\nSet-Cookie: x=1"), InvalidArgumentException);
    Ref<Cookie> cookie;
    // The cookie itself can be created with this value; the refusal comes when it is added to the
    // response.
    CreateCookie("n", "v\r\nX: 1", cookie);
    EXPECT_THROW(f.response->AddCookie(cookie.GetPtr()), InvalidArgumentException);
    EXPECT_THROW(f.response->AddOrReplaceCookie(cookie.GetPtr()),
                 InvalidArgumentException);
    // A colon inside a value is legal. This also shows that the refused calls left the response
    // usable.
    f.response->SetHeader("X-Fine", "value: with colon");
    f.response->Complete();
    EXPECT_EQ(f.Wire().find("Injected"), std::string::npos);
    EXPECT_NE(f.Wire().find("X-Fine: value: with colon\r\n"), std::string::npos);
}

TEST(ResponseWriterTest, ContinueAndFieldsBeforeTheAnswer) {
    Fixture f;
    // The interim answer goes straight to the stream and does not count as the head, so cookies,
    // fields and body can still follow.
    f.response->SendContinue();
    EXPECT_EQ(f.stream->Written(), "HTTP/1.1 100 Continue\r\n\r\n");
    // 21 characters of status line and two CR LF pairs make 25 bytes.
    EXPECT_EQ(f.stream->Written().size(), 25u);
    EXPECT_TRUE(f.response->WasContinueSent());
    Ref<Cookie> a, b;
    CreateSessionCookie("sid", "1", true, false, a);
    CreateSessionCookie("sid", "2", true, false, b);
    f.response->AddCookie(a.GetPtr());
    // Both cookies are named "sid", so the second takes the place of the first and just one
    // Set-Cookie line is expected.
    f.response->AddOrReplaceCookie(b.GetPtr());
    f.response->SetCacheable(false);
    f.response->SetContentType("text/xml", "");
    f.response->Write("<a/>", 4);
    f.response->Complete();
    EXPECT_EQ(f.Wire(),
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: *\r\n"
              "Set-Cookie: sid=\"2\"; Path=/; HttpOnly; \r\nCache-Control: no-cache\r\n"
              "Connection: Keep-Alive\r\nContent-Type: text/xml\r\nContent-Length: "
              "4\r\n\r\n<a/>");
}

TEST(ResponseWriterTest, HeadLargerThanTheReserve) {
    Fixture f;
    // The value alone is 3000 bytes, to make the head outgrow the room kept for it in front of the
    // body.
    std::string value(3000, 'v');
    f.response->SetHeader("X-Big", value);
    f.response->Write("body", 4);
    f.response->Complete();
    std::string wire = f.Wire();
    EXPECT_NE(wire.find("X-Big: " + value + "\r\n"), std::string::npos);
    const std::string tail = "Content-Length: 4\r\n\r\nbody";
    // Compares the end of the wire, to show that the body follows the blank line directly, with no
    // gap or stray bytes between.
    EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
}

// Heads of successive responses on one thread are framed in the same room:
// none may carry another's fields, whatever their sizes and framing.
TEST(ResponseWriterTest, SuccessiveHeadsCarryOnlyTheirOwnFields) {
    struct Case {
        size_t valueSize;
        bool chunked;  // two flushes: a chunked head, then its last chunk
    };
    // Short heads follow long ones, and framing by length alternates with chunks, so bytes left
    // over from an earlier head would show up in a later one.
    const Case cases[] = {{6000, false}, {10, false}, {3000, true}, {10, true}, {10, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueSize);
        Fixture f;
        // Each case has its own field name, X-Field-0 to X-Field-4, so a field found on the wire
        // can be traced to its response.
        std::string name = "X-Field-" + std::to_string(n++);
        f.response->SetHeader(name, std::string(c.valueSize, 'v'));
        f.response->Write("body", 4);
        // Flushing before the end sends the head while the length is still unknown, which forces
        // chunks; Complete then adds the last, empty chunk.
        if (c.chunked) f.response->FlushToStream();
        f.response->Complete();
        std::string wire = f.Wire();
        ASSERT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        // The search starts at 1 to pass over this response's own status line.
        EXPECT_EQ(wire.find("HTTP/1.1", 1), std::string::npos);
        EXPECT_NE(wire.find(name + ": " + std::string(c.valueSize, 'v') + "\r\n"),
                  std::string::npos);
        // The first field with the common prefix must be this case's own, and the next check finds
        // no second one.
        EXPECT_EQ(wire.find("X-Field-"), wire.find(name));
        EXPECT_EQ(wire.find("X-Field-", wire.find(name) + 1), std::string::npos);
        size_t body = wire.find("\r\n\r\n") + 4;
        if (c.chunked) {
            EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
            EXPECT_EQ(Dechunk(wire.substr(body)), "body");
        } else {
            EXPECT_EQ(wire.substr(body - 4), "\r\n\r\nbody");
        }
    }
}

TEST(ResponseWriterTest, WriteFailures) {
    Fixture sync;
    sync.stream->FailWrites();
    // The three bytes are only buffered, so this succeeds and the stream's failure comes out in
    // Complete.
    sync.response->Write("abc", 3);
    try {
        sync.response->Complete();
        ADD_FAILURE() << "no exception";
    } catch (const IOException& e) {
        EXPECT_STREQ(
            e.what(),
            "System exception while trasmitting HTTP Response:\nerror id = 32\n");
    }

    Fixture async;
    async.stream->FailWrites();
    // With a length of 3, the single write reaches the end of the body, so it goes to the stream
    // at once and fails there.
    async.response->SetContentLength(3);
    std::promise<std::string> done;
    async.response->AsyncWrite("abc", 3, [&done](Response*, Exception* e) {
        done.set_value(e ? e->what() : "");
    });
    EXPECT_EQ(done.get_future().get(), "Broken pipe");
    // After a failed write the response stays in its error state: Complete throws, and the owner
    // is not told of a completion.
    EXPECT_THROW(
        try { async.response->Complete(); } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Cannot complete -- response is in error state");
            throw;
        },
        IOException);
    EXPECT_EQ(async.owner->completions, 0);
}

TEST(ResponseWriterTest, AsyncWriteCompletionsAndAutoCompletion) {
    Fixture f;
    f.response->SetContentLength(6);
    std::promise<int> first, second;
    f.response->AsyncWrite("abc", 3,
                           [&](Response*, Exception* e) { first.set_value(e ? -1 : 1); });
    // The callback runs although 3 of the 6 bytes are still to come: accepting data into the
    // buffer already completes the write.
    EXPECT_EQ(first.get_future().get(), 1);
    EXPECT_EQ(f.stream->Writes(), 0);  // still buffered
    f.response->AsyncWrite(
        "def", 3, [&](Response*, Exception* e) { second.set_value(e ? -1 : 2); });
    EXPECT_EQ(second.get_future().get(), 2);
    EXPECT_EQ(f.owner->completions, 1);
    EXPECT_EQ(f.Wire(),
              "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: Keep-Alive\r\nContent-Length: "
              "6\r\n\r\nabcdef");
    std::promise<std::string> late;
    // A write after completion reports its error through the callback, where the synchronous Write
    // throws.
    f.response->AsyncWrite(
        "x", 1, [&](Response*, Exception* e) { late.set_value(e ? e->what() : ""); });
    EXPECT_EQ(late.get_future().get(),
              "response has been sent already and completed; cannot write more");
}

TEST(ResponseWriterTest, WholeBodyForClientsThatNeedALength) {
    Fixture f(true, true, true);
    std::string body(100000, 'w');
    // The letter changes every 1000 bytes and starts again at 26,000, so segments sent out of
    // order would not match.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i / 1000 % 26);
    f.response->Write(body.data(), static_cast<int32_t>(body.size()));
    f.response->FlushToStream();  // nothing goes out before the end
    EXPECT_EQ(f.stream->Writes(), 0);
    f.response->Complete();
    EXPECT_NE(f.Wire().find("Content-Length: 100000\r\n\r\n"), std::string::npos);
    EXPECT_EQ(f.Wire().find("chunked"), std::string::npos);
    // Several segments in one write, in order and whole.
    std::string wire = f.Wire();
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), body);

    Fixture capped(true, true, true);  // the fake's maximum is 200,000
    // Two bodies of 100,000 bytes fill the maximum exactly and are accepted; the next single byte
    // goes past it.
    capped.response->Write(body.data(), static_cast<int32_t>(body.size()));
    capped.response->Write(body.data(), static_cast<int32_t>(body.size()));
    EXPECT_THROW(capped.response->Write("x", 1), IOException);
}

TEST(ResponseWriterTest, WriteTimeoutFollowsAuthentication) {
    Fixture f;
    f.response->MarkAuthenticated();
    // One byte stays in the buffer, yet the longer timeout is on the stream already, before
    // Complete sends anything.
    f.response->Write("a", 1);
    EXPECT_EQ(f.stream->WriteTimeout(), 4000);
    f.response->Complete();
    Fixture plain;
    // SendContinue sets a timeout too, here the one for a client that has not authenticated.
    plain.response->SendContinue();
    EXPECT_EQ(plain.stream->WriteTimeout(), 2000);
}

TEST(ResponseWriterTest, CloseTellsTheOwnerOnce) {
    Fixture f;
    // Closing an unfinished response reports to the owner with closeStream set; the second call is
    // silent.
    f.response->Close();
    f.response->Close();
    EXPECT_EQ(f.owner->completions, 1);
    EXPECT_TRUE(f.owner->closed);
    Fixture done;
    done.response->Complete();
    done.response->Close();  // after completion the connection is not touched again
    EXPECT_EQ(done.owner->completions, 1);
    EXPECT_FALSE(done.owner->closed);
}

}  // namespace
}  // namespace Quillet::Http
