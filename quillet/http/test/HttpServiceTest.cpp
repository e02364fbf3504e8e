#include "quillet/http/HttpSvc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/config/Config.h"

namespace Quillet::Http {
namespace {

using Test::AnyMethodHandler;
using Test::MethodName;
using Test::RawClient;
using Test::WireResponse;

using Clients = std::vector<std::unique_ptr<RawClient>>;

// How many of the clients the server has answered or closed. Which of an
// address's connections waited longest is the server's to say: those it
// turned away are counted, not named.
size_t HeardFromServer(const Clients& clients) {
    size_t count = 0;
    for (const auto& client : clients) count += client->HeardFromServerNow() ? 1 : 0;
    return count;
}

// The same, once expected of them have heard (10 s at most) and settleMs
// more have passed for what more would go.
size_t HeardFromServerSettled(const Clients& clients, size_t expected, int settleMs) {
    for (int i = 0; i < 200 && HeardFromServer(clients) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    return HeardFromServer(clients);
}

// Answers "METHOD URI name" and the request body (read synchronously), or
// runs the test's own function.
class TestHandler final : public AnyMethodHandler {
  public:
    explicit TestHandler(std::string name = "test") : _name(std::move(name)) {}

    std::function<void(Request*, Response*)> onRequest;
    std::atomic<int> requests{0};


    static void Echo(const std::string& name, Request* q, Response* r) {
        std::string text =
            std::string(MethodName(q->GetMethod())) + " " + q->GetURI() + " " + name;
        char buffer[1000];
        int32_t n;
        std::string body;
        while ((n = q->Read(buffer, sizeof buffer)) > 0) body.append(buffer, n);
        if (!body.empty()) text += "\n" + body;
        r->SetContentType("text/plain", "");
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }

  private:
    void Serve(Request* q, Response* r) override {
        ++requests;
        if (onRequest) return onRequest(q, r);
        Echo(_name, q, r);
    }
    std::string _name;
};

// Serves GET only; everything else is refused by the mixin.
class GetOnlyHandler final : public RequestHandlerMixin, public Test::NoLifecycle, public ObjectImpl {
  public:
    void HandleGet(Request* q, Response* r) override {
        TestHandler::Echo("get-only", q, r);
    }
};

// Reads each body as it comes, without a worker waiting on it, then answers
// as TestHandler does; a failed read ends the connection.
class AsyncBodyHandler final : public AnyMethodHandler {
  public:
    bool ReadsBodiesAsynchronously() override { return true; }

    static void ReadAndAnswer(Request* q, Response* r) {
        auto reading = std::make_shared<Reading>();
        reading->request = q;
        reading->response = r;
        Next(reading);
    }

  private:
    struct Reading {
        Ref<Request> request;
        Ref<Response> response;
        std::string body;
        char buffer[512];
    };
    void Serve(Request* q, Response* r) override { ReadAndAnswer(q, r); }
    static void Next(const std::shared_ptr<Reading>& reading) {
        reading->request->AsyncRead(
            reading->buffer, sizeof reading->buffer,
            [reading](Request* q, Exception* e, size_t n) {
                if (e) return reading->response->Close();
                if (n > 0) {
                    reading->body.append(reading->buffer, n);
                    return Next(reading);
                }
                std::string text = std::string(MethodName(q->GetMethod())) + " " +
                                   q->GetURI() + " async\n" + reading->body;
                reading->response->SetContentType("text/plain", "");
                reading->response->Write(text.data(), static_cast<int32_t>(text.size()));
                reading->response->Complete();
            });
    }
};

class HttpServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { Service::CreateScratchConfig(config); }
    void TearDown() override {
        if (service) service->Stop();
    }

    void Set(const std::string& key, const std::string& value) {
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        root->Set("quillet/http/" + key, value);
    }

    // Listens on a fresh loopback port with the handlers given, and
    // AsyncBodyHandler at /async, and those of mounted at their paths.
    void Serve(bool http1Only = false, const ResponseHeaderDefinitions& definitions =
                                           GetDefaultResponseHeaders()) {
        port = System::Test::FreePort();
        socket = new System::TCPServerSocketAsio();
        socket->Listen("127.0.0.1", port);
        service = http1Only ? CreateHttp1OnlySvc(socket.GetPtr(), nullptr, definitions,
                                                 config.GetPtr())
                            : CreateHttpSvc(socket.GetPtr(), nullptr, definitions,
                                            config.GetPtr());
        service->SetDefaultRequestHandler(handler.GetPtr());
        service->RegisterRequestHandler("/async", new AsyncBodyHandler());
        for (const auto& [path, mounts] : mounted)
            service->RegisterRequestHandler(path, mounts.GetPtr());
        service->Start();
    }

    // The one response to bytes sent on a new connection.
    WireResponse Exchange(const std::string& bytes) {
        RawClient client(port);
        client.Send(bytes);
        auto response = client.ReadResponse();
        EXPECT_TRUE(response.has_value()) << bytes.substr(0, 80);
        return response ? *response : WireResponse();
    }

    Ref<Service::Config> config;
    Ref<TestHandler> handler{new TestHandler()};
    std::map<std::string, Ref<RequestHandler>> mounted;
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> socket;
    Ref<HttpSvc> service;
};

TEST_F(HttpServiceTest, RawRequests) {
    Serve();
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string notImplemented = "HTTP/1.1 501 Not Implemented";
    auto big = [](size_t total) {
        const std::string start = "GET /big HTTP/1.1\r\nX: ";
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    const struct {
        std::string bytes;
        std::string status;
        std::string body;  // a prefix of the body
        bool closed;
    } cases[] = {
        {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", ok, "GET /echo test", false},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ok, "POST /p test\nhello",
         false},
        {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         ok, "POST /c test\nhello", false},
        {"GET /x\r\n\r\n", bad, "Simple requests don't have headers", true},
        {"POST /x\r\n\r\n", bad, "Second SP not found", true},
        {"GET /a b HTTP/1.1\r\n\r\n", bad, "HTTP-Version not found", true},
        {"get / HTTP/1.1\r\n\r\n", notImplemented, "", true},
        {"TRACE / HTTP/1.1\r\n\r\n", notImplemented, "", true},
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", notImplemented, "", true},
        {"GET / HTTP/1.2\r\n\r\n", notImplemented, "", true},
        {"GET /%FF HTTP/1.1\r\n\r\n", bad, "Invalid UTF-8", true},
        {"GET /%C3%A9 HTTP/1.1\r\n\r\n", ok, "GET /\xC3\xA9 test", false},
        {big(20480), ok, "GET /big test", false},
        {big(20481), bad, "Request header unexpectedly large", true},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), bad, "invalid value 0 ", true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         bad, "Transfer-Encoding together with Content-Length", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", bad,
         "Unsupported Transfer-Encoding", true},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc", bad,
         "Content-Length is not a number", true},
        {"GET / HTTP/1.1\r\nHost x\r\n\r\n", bad, "Field line without ':'", true},
        // A peer on the path may take these for other fields or lengths.
        {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         bad, "Whitespace before ':'", true},
        {"GET / HTTP/1.1\r\nX-A\t: b\r\n\r\n", bad, "Whitespace before ':'", true},
        {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", bad,
         "Content-Length is not a number", true},
        {"POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", bad,
         "Content-Length is a negative value", true},
        {"POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc", bad,
         "Content-Length is not a number", true},
        {"POST /p HTTP/1.1\r\nContent-Length:  3 \r\n\r\nabc", ok, "POST /p test\nabc",
         false},
        {"GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", bad, "Obsolete line folding", true},
        {"GET / HTTP/1.0\r\n\r\n", ok, "GET / test", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ok, "GET / test", false},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", ok, "GET / test", true},
        {"GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n", ok, "GET / test", true},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        client.Send(c.bytes);
        auto response = client.ReadResponse();
        std::string what = c.bytes.substr(0, 60);
        ASSERT_TRUE(response) << what;
        EXPECT_EQ(response->statusLine, c.status) << what;
        EXPECT_EQ(response->body.substr(0, c.body.size()), c.body) << what;
        if (c.closed) {
            EXPECT_TRUE(client.ClosedByServer()) << what;
            continue;
        }
        // A connection kept open serves the next request.
        client.Send("GET /next HTTP/1.1\r\n\r\n");
        auto next = client.ReadResponse();
        ASSERT_TRUE(next) << what;
        EXPECT_EQ(next->body, "GET /next test") << what;
    }
}

// A body that cannot be framed is refused, the synchronous reader sees the
// failure instead of a short body, and what follows it is never taken for
// the start of the next request: the connection ends after the answer.
TEST_F(HttpServiceTest, MalformedChunksAreRefused) {
    std::atomic<int> failedReads{0};
    handler->onRequest = [&failedReads](Request* q, Response* r) {
        try {
            TestHandler::Echo("test", q, r);
        } catch (const MalformedHeaderException&) {
            ++failedReads;
            throw;
        }
    };
    Serve();
    // The last one breaks beyond what is read before the handler runs.
    const std::string bodies[] = {"5\r\nhelloXX", "5x\r\nhello\r\n0\r\n\r\n",
                                  "5\nhello\r\n0\r\n\r\n",
                                  "5\r\nhello\r\n3\r\nabcde\r\n0\r\n\r\n",
                                  "20000\r\n" + std::string(0x20000, 'b') + "XX"};
    for (const std::string& body : bodies) {
        RawClient client(port);
        client.Send(
            std::string("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body +
            "GET /smuggled HTTP/1.1\r\n\r\n");
        auto response = client.ReadResponse();
        std::string what = body.substr(0, 20);
        ASSERT_TRUE(response) << what;
        EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request") << what;
        EXPECT_EQ(response->body, "Malformed chunk header") << what;
        EXPECT_NE(response->head.find("Connection: close\r\n"), std::string::npos) << what;
        EXPECT_TRUE(client.ClosedByServer()) << what;
    }
    // The short ones never reach the handler; the long one does, and its
    // synchronous read fails instead of ending early.
    EXPECT_EQ(handler->requests.load(), 1);
    EXPECT_EQ(failedReads.load(), 1);
}

// The answer to HEAD has the fields of the answer to GET, the length
// included, and no body, so the next request on the connection is answered
// as it should be.
TEST_F(HttpServiceTest, HeadAnswersCarryNoBody) {
    const std::string big(100000, 'B');
    handler->onRequest = [&big](Request* q, Response* r) {
        std::string uri = q->GetURI();
        if (uri == "/big") {
            r->Write(big.data(), static_cast<int32_t>(big.size()));
            return r->Complete();
        }
        if (uri == "/preset") {
            r->SetContentLength(5);
            return r->Write("fives", 5);
        }
        if (uri == "/missing") return r->SendError(Status::NotFound, "not here");
        TestHandler::Echo("test", q, r);
    };
    Serve();
    const struct {
        const char* uri;
        const char* status;
        const char* framing;
    } cases[] = {
        {"/small", "200", "Content-Length: 16\r\n"},  // "HEAD /small test"
        {"/preset", "200", "Content-Length: 5\r\n"},
        {"/big", "200", "Transfer-Encoding: chunked\r\n"},
        {"/missing", "404", "Content-Length: 8\r\n"},
    };
    RawClient client(port);
    for (const auto& c : cases) {
        client.Send(std::string("HEAD ") + c.uri + " HTTP/1.1\r\n\r\n");
        auto head = client.ReadResponse(true);
        ASSERT_TRUE(head) << c.uri;
        EXPECT_EQ(head->statusLine.substr(9, 3), c.status) << c.uri;
        EXPECT_NE(head->head.find(c.framing), std::string::npos) << c.uri << head->head;
        if (std::string(c.status) != "200") break;  // an error closes the connection
        client.Send("GET /next HTTP/1.1\r\n\r\n");
        auto next = client.ReadResponse();
        ASSERT_TRUE(next) << c.uri;
        EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK") << c.uri;
        EXPECT_EQ(next->body, "GET /next test") << c.uri;
    }
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(client.Pending(), "");
}

// A handler that fails before its answer went out, here by setting a field
// that would split the head, gets a 500 and a log line instead of a
// connection closed without a word.
TEST_F(HttpServiceTest, FailingHandlersAreAnsweredWith500) {
    System::Test::LogCapture log("httpHandlerFailure");
    handler->onRequest = [](Request*, Response* r) {
        r->SetContentType("text/plain", "");
        r->SetHeader("X-Bad", "a\r\nInjected: yes");
    };
    Serve();
    RawClient client(port);
    client.Send("GET /crlf HTTP/1.1\r\n\r\n");
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(response->head.find("Injected"), std::string::npos) << response->head;
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(log.Contains("Header name or value contains CR or LF")) << log.Get();
}

// Clients that send their head or their body one byte at a time get one
// read time-out for the whole head and one for the whole body. The handler
// reads bodies synchronously; it runs once the first octets of the body are
// here, so most of these hold no worker at all, and the few that sent that
// much quickly hold one until their time-out. Were the time-out restarted
// by every byte, they would hold the pool for as long as they trickle (the
// trickler gives up after 12 s with connections still open), and the
// unrelated request would wait as long. How long it waits beside them is
// the machine's, not the server's: only that it is answered counts.
TEST_F(HttpServiceTest, TricklingClientsCannotHoldTheServer) {
    Set("readTimeoutMs", "5000");  // two ticks of the test ticker per read
    Serve();

    // Heads first: their reads wait without a worker, so their deadlines
    // start before the bodies take the workers.
    constexpr int kClients = 64;
    Clients clients;
    for (int i = 0; i < kClients; ++i) {
        if (i == kClients / 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        clients.push_back(std::make_unique<RawClient>(port));
        if (i < kClients / 2) {
            clients.back()->Send("GET /head HTTP/1.1\r\nX-Slow: ");
        } else if (i < kClients - 4) {
            clients.back()->Send("POST /body HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
        } else {
            clients.back()->Send("POST /big HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                                 std::string(70000, 'b'));
        }
    }
    std::atomic<int> closed{0};
    // Until the server has closed every connection, for at most 12 s.
    std::thread trickler([&] {
        std::vector<bool> open(kClients, true);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        while (closed < kClients && std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < kClients; ++i) {
                if (open[i] && !clients[i]->TrySend("x")) {
                    open[i] = false;
                    ++closed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Exchange("GET /unrelated HTTP/1.1\r\n\r\n").body, "GET /unrelated test");
    trickler.join();
    EXPECT_EQ(closed.load(), kClients);
}

// The answer of a connection that gave up its place to a newer one of its
// address.
void ExpectTurnedAwayForANewerOne(RawClient& client) {
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable", answer->statusLine);
    EXPECT_NE(std::string::npos, answer->body.find("waited longest")) << answer->body;
}

// Connections from one address that have not sent a whole head are bounded:
// past the bound each new one from there takes the place of the one that
// has waited longest, which is answered 503 with the reason and closed. A
// client of that address that sends its request at once is answered
// however many trickle beside it, from one address as from several; a head
// read in full frees its place.
TEST_F(HttpServiceTest, SlowClientsOfOneAddressLeaveRoomForOthers) {
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    constexpr size_t kBound = 128, kPast = 8;
    struct Case {
        const char* name;
        std::vector<const char*> slowSources;
        const char* source;  // of the client that sends its request at once
    };
    const Case cases[] = {
        {"one address", {"127.0.0.2"}, "127.0.0.2"},
        {"two addresses", {"127.0.0.3", "127.0.0.4"}, "127.0.0.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve();
        Clients slow;
        for (const char* source : c.slowSources) {
            for (size_t i = 0; i < kBound + kPast; ++i) {
                slow.push_back(std::make_unique<RawClient>(port, source));
                slow.back()->TrySend("GET /slow HTTP/1.1\r\nX-Slow: ");
            }
        }
        const size_t past = kPast * c.slowSources.size();
        EXPECT_EQ(past, HeardFromServerSettled(slow, past, 0));
        for (auto& client : slow) {
            if (!client->HeardFromServerNow()) continue;
            ExpectTurnedAwayForANewerOne(*client);
            client.reset(new RawClient(port, "127.0.0.9"));  // an address of its own
            client->TrySend("GET /slow HTTP/1.1\r\nX-Slow: ");
        }
        RawClient prompt(port, c.source);
        prompt.Send("GET /prompt HTTP/1.1\r\n\r\n");
        auto answer = prompt.ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ("GET /prompt test", answer->body);
        EXPECT_EQ("GET /other test", Exchange("GET /other HTTP/1.1\r\n\r\n").body);
        auto waiting = std::find_if(slow.begin(), slow.end(),
                                    [](auto& client) { return !client->HeardFromServerNow(); });
        ASSERT_NE(waiting, slow.end());
        (*waiting)->Send("x\r\n\r\n");
        answer = (*waiting)->ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ("GET /slow test", answer->body);
        service->Stop();
    }
}

// Connections from one address whose first request's body has not come in
// whole count against the address's bound as those still sending their
// head do: past it the one that has waited longest gives up its place and,
// its handler having perhaps begun, is closed without an answer once its
// head is read. A client
// of that address that sends its request at once is answered, whether its
// body is read ahead of the handler or by the handler as it comes, and a
// body read in full frees its place.
TEST_F(HttpServiceTest, SlowBodiesOfOneAddressLeaveRoomForOthers) {
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    constexpr size_t kBound = 128, kPast = 8;
    const char* const kSource = "127.0.0.5";
    struct Case {
        const char* name;
        const char* path;
        const char* handler;  // the word the answer names
    };
    const Case cases[] = {
        {"read ahead", "/ahead", "test"},
        {"read by its handler", "/async", "async"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve();

        const std::string head =
            std::string("POST ") + c.path + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
        Clients slow;
        auto addSlow = [&] {
            slow.push_back(std::make_unique<RawClient>(port, kSource));
            slow.back()->Send(head + "01234");
        };
        auto settle = [&](size_t expected) { return HeardFromServerSettled(slow, expected, 100); };
        // Each closed, answered 503 only where the server had not read its
        // head yet.
        auto checkClosed = [&] {
            for (size_t i = 0; i < slow.size(); ++i) {
                RawClient& client = *slow[i];
                if (!client.HeardFromServerNow()) continue;
                for (int tries = 0; tries < 100 && !client.EndedByServerNow(); ++tries)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_TRUE(client.EndedByServerNow()) << i;
                if (!client.Pending().empty()) {
                    EXPECT_EQ(0u, client.Pending().find("HTTP/1.1 503 "))
                        << i << client.Pending();
                }
            }
        };
        for (size_t i = 0; i < kBound + kPast; ++i) addSlow();
        ASSERT_EQ(kPast, settle(kPast));
        checkClosed();

        // A prompt client takes the place of one still waiting.
        const std::string expected =
            std::string("POST ") + c.path + " " + c.handler + "\n0123456789";
        RawClient prompt(port, kSource);
        prompt.Send(head + "0123456789");
        auto answer = prompt.ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(expected, answer->body);
        EXPECT_EQ(kPast + 1, settle(kPast + 1));

        // The prompt one's place and that of a body sent in full are free:
        // two more slow ones fit, the third displaces one again.
        auto waiting = std::find_if(slow.begin(), slow.end(),
                                    [](auto& client) { return !client->HeardFromServerNow(); });
        ASSERT_NE(waiting, slow.end());
        (*waiting)->Send("56789");
        answer = (*waiting)->ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(expected, answer->body);
        addSlow();
        addSlow();
        EXPECT_EQ(kPast + 1, settle(kPast + 1));
        addSlow();
        EXPECT_EQ(kPast + 2, settle(kPast + 2));
        checkClosed();
        service->Stop();
        service = nullptr;
    }
}

// Takes requests and leaves their bodies unread until told, then reads and
// answers as AsyncBodyHandler does.
class DeferredBodyHandler final : public AnyMethodHandler {
  public:
    bool ReadsBodiesAsynchronously() override { return true; }

    // Whether count requests are held within 10 s.
    bool WaitForRequests(size_t count) {
        std::unique_lock<std::mutex> guard(_lock);
        return _came.wait_for(guard, std::chrono::seconds(10),
                              [&] { return _held.size() >= count; });
    }
    void AnswerAll() {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto& [request, response] : _held)
            AsyncBodyHandler::ReadAndAnswer(request.GetPtr(), response.GetPtr());
        _held.clear();
    }

  private:
    void Serve(Request* q, Response* r) override {
        std::lock_guard<std::mutex> guard(_lock);
        _held.emplace_back(q, r);
        _came.notify_all();
    }

    std::mutex _lock;
    std::condition_variable _came;
    std::vector<std::pair<Ref<Request>, Ref<Response>>> _held;
};

// A connection whose whole request has come is no slow one, however long
// the server leaves it unread: whether its body waits in the socket or was
// read with its head, the newer connections of its address that send no
// whole request give up their places instead, past the bound as ever, and
// it is answered once its handler reads on.
TEST_F(HttpServiceTest, WholeRequestsLeftUnreadKeepTheirPlace) {
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    constexpr size_t kBound = 128, kPast = 8;
    const char* const kSource = "127.0.0.6";
    const std::string head = "POST /deferred HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string body = "0123456789";
    const struct {
        const char* name;
        bool bodyWithHead;
    } cases[] = {{"its body in the socket", false}, {"its body read with its head", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<DeferredBodyHandler> deferred(new DeferredBodyHandler());
        mounted = {{"/deferred", deferred}};
        Serve();

        RawClient whole(port, kSource);
        whole.Send(c.bodyWithHead ? head + body : head);
        ASSERT_TRUE(deferred->WaitForRequests(1));
        if (!c.bodyWithHead) whole.Send(body);

        Clients slow;
        for (size_t i = 0; i < kBound + kPast; ++i) {
            slow.push_back(std::make_unique<RawClient>(port, kSource));
            slow.back()->Send("GET /slow HTTP/1.1\r\nX-Slow: ");
        }
        EXPECT_EQ(kPast, HeardFromServerSettled(slow, kPast, 200));
        EXPECT_FALSE(whole.HeardFromServerNow());
        for (auto& client : slow) {
            if (!client->HeardFromServerNow()) continue;
            auto answer = client->ReadResponse();
            ASSERT_TRUE(answer);
            EXPECT_EQ("HTTP/1.1 503 Service Unavailable", answer->statusLine);
        }

        deferred->AnswerAll();
        auto answer = whole.ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ("POST /deferred async\n" + body, answer->body);
        service->Stop();
        service = nullptr;
    }
}

// Connections that came with their heads whole, and so took no one's place,
// are found waiting for their clients once their handler reads on: past
// the bound those that waited longest are closed, though no newer one
// comes, and the others are answered once their bodies come.
TEST_F(HttpServiceTest, ConnectionsFoundSlowLaterGiveUpTheirPlaces) {
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    constexpr size_t kBound = 128, kPast = 8;
    const char* const kSource = "127.0.0.7";
    Ref<DeferredBodyHandler> deferred(new DeferredBodyHandler());
    mounted = {{"/later", deferred}};
    Serve();

    Clients clients;
    for (size_t i = 0; i < kBound + kPast; ++i) {
        clients.push_back(std::make_unique<RawClient>(port, kSource));
        clients.back()->Send("POST /later HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    }
    ASSERT_TRUE(deferred->WaitForRequests(kBound + kPast));
    EXPECT_EQ(0u, HeardFromServer(clients));

    deferred->AnswerAll();
    ASSERT_EQ(kPast, HeardFromServerSettled(clients, kPast, 300));
    for (auto& client : clients) {
        if (client->HeardFromServerNow()) {
            EXPECT_TRUE(client->ReadsToTheEnd());
            EXPECT_EQ("", client->Pending());
            continue;
        }
        client->Send("abc");
        auto answer = client->ReadResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ("POST /later async\nabc", answer->body);
    }
}

// A connection is passed over only for bytes a read will return and the
// server has not taken: an urgent byte is one, read in the stream like the
// rest, so the client that sent it is as slow as any other once that is
// taken. Connections passed over rightly, whole requests the server is
// behind on, shield none of the slow ones behind them.
TEST_F(HttpServiceTest, OnlyBytesTheServerHasYetToReadKeepAPlace) {
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    constexpr size_t kBound = 128, kPast = 8;
    const std::string slowHead = "GET /slow HTTP/1.1\r\nX-Slow: ";
    enum class Ahead { Urgent, WholeUnread };
    const struct {
        const char* name;
        const char* source;
        Ahead ahead;
        size_t aheadCount;  // each of Ahead's kind, before the plain slow ones
        size_t slowCount;
        size_t turnedAway;
    } cases[] = {
        {"each sends an urgent byte", "127.0.0.13", Ahead::Urgent, kBound + kPast, 0, kPast},
        {"plain slow ones behind a bound of urgent ones", "127.0.0.14", Ahead::Urgent, kBound,
         kBound + kPast, kBound + kPast},
        {"plain slow ones behind a bound of whole requests unread", "127.0.0.15",
         Ahead::WholeUnread, kBound, kBound + kPast, kPast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<DeferredBodyHandler> deferred(new DeferredBodyHandler());
        mounted = {{"/deferred", deferred}};
        Serve();

        Clients ahead, slow;
        for (size_t i = 0; i < c.aheadCount; ++i) {
            ahead.push_back(std::make_unique<RawClient>(port, c.source));
            if (c.ahead == Ahead::Urgent) {
                ahead.back()->Send(slowHead);
                ahead.back()->SendUrgent('u');
            } else {
                ahead.back()->Send("POST /deferred HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
            }
        }
        if (c.ahead == Ahead::WholeUnread) {
            ASSERT_TRUE(deferred->WaitForRequests(c.aheadCount));
        }
        for (size_t i = 0; i < c.slowCount; ++i) {
            slow.push_back(std::make_unique<RawClient>(port, c.source));
            slow.back()->Send(slowHead);
        }
        Clients all;
        for (auto* group : {&ahead, &slow})
            for (auto& client : *group) all.push_back(std::move(client));
        EXPECT_EQ(c.turnedAway, HeardFromServerSettled(all, c.turnedAway, 300));
        for (auto& client : all) {
            if (!client->HeardFromServerNow()) continue;
            ExpectTurnedAwayForANewerOne(*client);
        }
        if (c.ahead == Ahead::WholeUnread) {
            deferred->AnswerAll();
            for (size_t i = 0; i < c.aheadCount; ++i) {
                auto answer = all[i]->ReadResponse();
                ASSERT_TRUE(answer) << i;
                EXPECT_EQ("POST /deferred async\nabc", answer->body);
            }
        }
        service->Stop();
        service = nullptr;
    }
}

// Clients in a child process, forked before the test lowers its descriptor
// limit: on "c" from the parent, connects count connections, each from the
// next of eight loopback addresses, answering "c" once they all are; on
// "a", answers how many of them the server turned away, each with a 503 that
// names the reason; ends at the end of the pipe.
class ForkedClients {
  public:
    ForkedClients(uint16_t port, int count) {
        int down[2], up[2];
        EXPECT_EQ(0, ::pipe(down));
        EXPECT_EQ(0, ::pipe(up));
        _pid = ::fork();
        if (_pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            Run(port, count, down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        _to = down[1];
        _from = up[0];
    }
    ~ForkedClients() {
        ::close(_to);
        ::close(_from);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    int Ask(char command) {
        int answer = 0;
        EXPECT_EQ(1, ::write(_to, &command, 1));
        EXPECT_EQ(static_cast<ssize_t>(sizeof answer), ::read(_from, &answer, sizeof answer));
        return answer;
    }

  private:
    [[noreturn]] static void Run(uint16_t port, int count, int in, int out) {
        std::vector<int> sockets;
        char command;
        while (::read(in, &command, 1) == 1) {
            int answer = count;
            if (command == 'c') {
                for (int i = 0; i < count; ++i) {
                    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in from{}, to{};
                    from.sin_family = to.sin_family = AF_INET;
                    from.sin_addr.s_addr = htonl(0x7f00000a + i % 8);
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(port);
                    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) ||
                        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to))
                        ::_exit(1);
                    sockets.push_back(fd);
                }
            } else {
                answer = 0;
                for (int fd : sockets) {
                    char buffer[512] = {};
                    ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_PEEK | MSG_DONTWAIT);
                    if (n > 0 && std::strstr(buffer, "HTTP/1.1 503") == buffer &&
                        std::strstr(buffer, "too many open connections"))
                        ++answer;
                }
            }
            if (::write(out, &answer, sizeof answer) != sizeof answer) break;
        }
        ::_exit(0);
    }

    pid_t _pid = -1;
    int _to = -1, _from = -1;
};

// The process's descriptor limit, lowered while it lives.
class LoweredDescriptorLimit {
  public:
    explicit LoweredDescriptorLimit(rlim_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &_saved) != 0) return;
        rlimit lowered = _saved;
        lowered.rlim_cur = limit;
        _lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() {
        if (_lowered) ::setrlimit(RLIMIT_NOFILE, &_saved);
    }
    bool Lowered() const { return _lowered; }

  private:
    rlimit _saved{};
    bool _lowered = false;
};

// However many clients come, from however many addresses, the service
// leaves a quarter of the process's descriptors to its other work (a
// limit of 400 keeps 100): past that it answers 503 and closes.
TEST_F(HttpServiceTest, ClientsLeaveAQuarterOfTheDescriptors) {
#ifdef QEL_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the type checks of the undefined-behaviour sanitizer read memory through "
                    "descriptors of their own, which this test uses up";
#endif
    Set("readTimeoutMs", "-1");  // nothing cuts the idle ones
    Serve();
    constexpr int kLimit = 400, kClients = 500;
    ForkedClients clients(port, kClients);
    const LoweredDescriptorLimit lowered(kLimit);
    ASSERT_TRUE(lowered.Lowered());
    // Counting them takes one more: none left counts as the limit.
    auto open = [] {
        std::error_code error;
        std::filesystem::directory_iterator entries("/proc/self/fd", error);
        if (error) return static_cast<size_t>(kLimit);
        return static_cast<size_t>(std::distance(entries, {}));
    };
    ASSERT_EQ(kClients, clients.Ask('c'));
    // Every connection is accepted, and either kept or turned away.
    for (int i = 0; i < 200 && static_cast<size_t>(clients.Ask('a')) + open() < kClients - 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> room;
    for (int i = 0; i < kLimit / 4 - 10; ++i) {
        int fd = ::dup(0);
        EXPECT_GE(fd, 0) << i << " more descriptors opened";
        if (fd < 0) break;
        room.push_back(fd);
    }
    for (int fd : room) ::close(fd);
    EXPECT_GT(clients.Ask('a'), 0);
}

// Slow clients of one address that each send an urgent byte give up their
// places as others do, so the descriptors they would take stay free: with
// both ends in this process a limit of 1,200 holds 500 of them only if all
// but a bound are turned away, and a prompt client of another address is
// answered.
TEST_F(HttpServiceTest, UrgentBytesTakeNoDescriptorsFromOthers) {
#ifdef QEL_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the type checks of the undefined-behaviour sanitizer read memory through "
                    "descriptors of their own, which this test uses up";
#endif
    Set("readTimeoutMs", "-1");  // nothing cuts the slow ones
    Serve();
    constexpr size_t kBound = 128, kLimit = 1200, kClients = 500;
    const LoweredDescriptorLimit lowered(kLimit);
    ASSERT_TRUE(lowered.Lowered());
    // Plain sockets: a RawClient holds descriptors of its own besides.
    std::vector<int> slow;
    ScopeGuard closeAll([&slow] {
        for (int fd : slow) ::close(fd);
    });
    const std::string head = "GET /slow HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0) << i;
        slow.push_back(fd);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000010);  // 127.0.0.16
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from)) << i;
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) << i;
        ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), 0));
        ASSERT_EQ(1, ::send(fd, "u", 1, MSG_OOB));
    }
    // Those the server answered or closed.
    auto heard = [&slow] {
        size_t count = 0;
        for (int fd : slow) {
            char byte;
            count += ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 200 && heard() < kClients - kBound; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kClients - kBound, heard());
    RawClient prompt(port);
    prompt.Send("GET /prompt HTTP/1.1\r\n\r\n");
    auto answer = prompt.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ("HTTP/1.1 200 OK", answer->statusLine);
    EXPECT_EQ("GET /prompt test", answer->body);
}

TEST_F(HttpServiceTest, PipelinedRequestsAreAnsweredInOrder) {
    // The second request's body is never read by its handler: it is drained.
    handler->onRequest = [](Request* q, Response* r) {
        if (q->GetURI() == "/ignore") {
            r->Write("ignored", 7);
            return r->Complete();
        }
        TestHandler::Echo("test", q, r);
    };
    Serve();
    RawClient client(port);
    std::string large(100000, 'L');
    client.Send(
        "GET /1 HTTP/1.1\r\n\r\n"
        "POST /ignore HTTP/1.1\r\nContent-Length: 5\r\n\r\nxxxxx"
        "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n"
        "GET /5 HTTP/1.1\r\n\r\n"
        "POST /6 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
        large + "GET /7 HTTP/1.1\r\nConnection: close\r\n\r\n");
    const char* expected[] = {"GET /1 test", "ignored", "POST /3 test\nabc", "ignored",
                              "GET /5 test", nullptr,   "GET /7 test"};
    for (const char* body : expected) {
        auto response = client.ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
        if (body) {
            EXPECT_EQ(response->body, body);
        } else {
            EXPECT_EQ(response->body, "POST /6 test\n" + large);
            EXPECT_TRUE(response->chunked);
        }
    }
    EXPECT_TRUE(client.ClosedByServer());
}

// A request that arrives in its own segment while the one before it is
// still being answered is there before the connection waits for it: the
// wait's first read must take it, however that read is made.
TEST_F(HttpServiceTest, ARequestSentDuringTheAnswerBeforeItIsServedNext) {
    std::mutex lock;
    std::condition_variable changed;
    bool sent = false;
    handler->onRequest = [&](Request* q, Response* r) {
        if (q->GetURI() == "/1") {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return sent; });
        }
        TestHandler::Echo("test", q, r);
    };
    Serve();
    for (const char* second : {"GET /2 HTTP/1.1\r\n\r\n",
                               "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}) {
        SCOPED_TRACE(second);
        {
            std::lock_guard<std::mutex> guard(lock);
            sent = false;
        }
        RawClient client(port);
        client.Send("GET /1 HTTP/1.1\r\n\r\n");
        // The handler of the first holds its answer until the second is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.Send(second);
        {
            std::lock_guard<std::mutex> guard(lock);
            sent = true;
        }
        changed.notify_all();
        auto first = client.ReadResponse();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "GET /1 test");
        auto next = client.ReadResponse();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(next->body, std::string(second).rfind("POST", 0) == 0
                                  ? "POST /2 test\nabc"
                                  : "GET /2 test");
    }
}

// Heads that come in pieces, with pauses between the pieces and between the
// requests of a kept connection: the connection lives through every read of
// a head, and one abandoned in the middle of a head ends it quietly.
TEST_F(HttpServiceTest, HeadsInPiecesOnAKeptConnection) {
    Serve();
    const std::vector<std::vector<std::string>> requests = {
        {"GET /a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"},
        {"POST /b HTTP/1.1\r\nContent-", "Length: 3\r\n\r\n", "a", "bc"},
        {"G", "ET /c HTTP/1.1\r\n\r\n"},
    };
    const char* bodies[] = {"GET /a test", "POST /b test\nabc", "GET /c test"};
    for (int abandon = 0; abandon < 2; ++abandon) {
        SCOPED_TRACE(abandon);
        RawClient client(port);
        for (size_t i = 0; i < requests.size(); ++i) {
            for (const std::string& piece : requests[i]) {
                client.Send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            auto response = client.ReadResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, bodies[i]);
        }
        if (abandon) client.Send("GET /d HTTP/1.1\r\nX: ");
    }
    EXPECT_EQ(Exchange("GET /after HTTP/1.1\r\n\r\n").body, "GET /after test");
    EXPECT_EQ(handler->requests.load(), 7);
}

TEST_F(HttpServiceTest, UnreadBodiesThatCannotBeDrainedCloseTheConnection) {
    handler->onRequest = [](Request*, Response* r) {
        r->Write("early", 5);
        r->Complete();
    };
    Serve();
    const std::string heads[] = {
        // Larger than what is drained; the handler runs once the octets
        // read ahead of it are here.
        "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(70000, 'b'),
        // The client waits for 100-continue and got none.
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
    };
    for (const std::string& head : heads) {
        RawClient client(port);
        client.Send(head);
        auto response = client.ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "early");
        EXPECT_TRUE(client.ClosedByServer()) << head;
    }
}

TEST_F(HttpServiceTest, ContinueThenTheBody) {
    handler->onRequest = [](Request* q, Response* r) {
        if (IsContinueExpected(q)) r->SendContinue();
        TestHandler::Echo("test", q, r);
    };
    Serve();
    RawClient client(port);
    client.Send("PUT /up HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.ReadResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("data");
    auto final = client.ReadResponse();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->body, "PUT /up test\ndata");
    client.Send("GET /again HTTP/1.1\r\n\r\n");
    auto again = client.ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET /again test");
}

TEST_F(HttpServiceTest, KeepAliveUntilTheReadTimeout) {
    Service::Logger* root = Service::GetDefaultLogger();
    const int32_t level = root->GetLevel();
    root->SetLevel(Service::Level::Info);
    System::Test::LogCapture log("httpKeepAlive");
    Set("readTimeoutMs", "0");  // one tick of the test ticker
    Serve();
    RawClient client(port);
    for (int i = 0; i < 3; ++i) {
        client.Send("GET /k HTTP/1.1\r\n\r\n");
        auto response = client.ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_NE(response->head.find("Connection: Keep-Alive\r\n"), std::string::npos);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(service->GetReadTimeout(), 0);
    // The wait between requests ended, not a head.
    const char* waitEnded =
        "HTTP Connection read failed while waiting for further requests";
    for (int i = 0; i < 100 && !log.Contains(waitEnded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.Contains(waitEnded));
    EXPECT_FALSE(log.Contains("Failed to read header"));
    root->SetLevel(level);
}

// A request that is already there when the previous answer completes, one
// that comes after a pause, and one whose head comes in pieces after a
// pause are each answered once and in order.
TEST_F(HttpServiceTest, RequestsArrivingDuringAndAfterAnAnswerAreServedInOrder) {
    std::atomic<bool> started{false}, nextSent{false};
    handler->onRequest = [&](Request* q, Response* r) {
        if (q->GetURI() == "/slow") {
            started = true;
            for (int i = 0; i < 500 && !nextSent; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        TestHandler::Echo("test", q, r);
    };
    Serve();
    RawClient client(port);
    client.Send("GET /slow HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && !started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(started.load());
    client.Send("GET /next HTTP/1.1\r\n\r\n");
    nextSent = true;
    for (const char* body : {"GET /slow test", "GET /next test"}) {
        auto response = client.ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send("GET /later HTTP/1.1\r\n\r\n");
    auto later = client.ReadResponse();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, "GET /later test");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send("GET /pie");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send("ces HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto pieces = client.ReadResponse();
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->body, "GET /pieces test");
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(handler->requests.load(), 4);
}

TEST_F(HttpServiceTest, HandlersByPath) {
    Ref<TestHandler> sdk(new TestHandler("sdk")), root(new TestHandler("root"));
    Ref<GetOnlyHandler> getOnly(new GetOnlyHandler());
    port = System::Test::FreePort();
    socket = new System::TCPServerSocketAsio();
    socket->Listen("127.0.0.1", port);
    service = CreateHttp1OnlySvc(socket.GetPtr(), nullptr, GetDefaultResponseHeaders(),
                                 config.GetPtr());
    service->RegisterRequestHandler("/sdk", sdk.GetPtr());
    service->RegisterRequestHandler("/", root.GetPtr());
    service->RegisterRequestHandler("/get", getOnly.GetPtr());
    service->Start();
    const struct {
        std::string request;
        const char* status;
        const char* body;
    } cases[] = {
        {"GET /sdk/x/y?z HTTP/1.1\r\n\r\n", "200", "GET /sdk/x/y?z sdk"},
        {"GET /sdk/ HTTP/1.1\r\n\r\n", "200", "GET /sdk/ sdk"},
        {"OPTIONS /sdk HTTP/1.1\r\n\r\n", "200", "OPTIONS /sdk sdk"},
        {"GET / HTTP/1.1\r\n\r\n", "200", "GET / root"},
        {"GET // HTTP/1.1\r\n\r\n", "200", "GET // root"},
        {"GET /sdkfoo HTTP/1.1\r\n\r\n", "501", ""},  // no default handler
        {"GET /get/1 HTTP/1.1\r\n\r\n", "200", "GET /get/1 get-only"},
        {"OPTIONS /get HTTP/1.1\r\n\r\n", "501", ""},
        {"PATCH /get HTTP/1.1\r\n\r\n", "501", ""},
        {"PUT /get HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'p'),
         "400", ""},
        {"PUT /get HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", "400",
         ""},
    };
    for (const auto& c : cases) {
        WireResponse response = Exchange(c.request);
        EXPECT_EQ(response.statusLine.substr(9, 3), c.status) << c.request;
        EXPECT_EQ(response.body, c.body) << c.request;
    }
    EXPECT_THROW(service->RegisterRequestHandler("/late", sdk.GetPtr()),
                 AlreadyInitializedException);
    EXPECT_THROW(service->SetDefaultRequestHandler(sdk.GetPtr()),
                 AlreadyInitializedException);
}

TEST_F(HttpServiceTest, Lifecycle) {
    port = System::Test::FreePort();
    socket = new System::TCPServerSocketAsio();
    socket->Listen("127.0.0.1", port);
    service = CreateHttpSvc(socket.GetPtr(), nullptr, GetDefaultResponseHeaders(),
                            config.GetPtr());
    EXPECT_NE(service->ToString().find("_opState=not-ready }"), std::string::npos)
        << service->ToString();
    try {
        service->Start();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No RequestHandler has been set");
    }
    EXPECT_EQ(service->GetDefaultRequestHandler(), nullptr);
    service->SetDefaultRequestHandler(handler.GetPtr());
    EXPECT_EQ(service->GetDefaultRequestHandler(), handler.GetPtr());
    service->Start();
    service->Start();  // logged, nothing changes
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n").statusLine, "HTTP/1.1 200 OK");
    service->Stop();
    service->Stop();
    EXPECT_NE(service->ToString().find("_opState=stopped }"), std::string::npos);
    try {
        service->Start();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "ServerSocket not set");
    }
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket probe(context);
    boost::system::error_code refused;
    probe.connect({boost::asio::ip::address_v4::loopback(), port}, refused);
    EXPECT_TRUE(refused);
    service = nullptr;
}

TEST_F(HttpServiceTest, SettingsAndResponseHeaders) {
    Set("readTimeoutMs", "-1");
    Set("writeTimeoutMs", "1500");
    Set("authenticatedReadTimeoutMs", "0");
    Set("delayAcceptHttpConnSec", "3");
    Set("EnableXFrameOptionsHeader", "true");
    Set("XFrameOptionsHeader", "ALLOW-ALL");
    Set("EnableXContentTypeOptionsHeader", "false");
    Set("EnableStrictTransportSecurityHeader", "true");
    Set("StrictTransportSecurityHeader", "max-age=5");
    Set("EnableContentSecurityPolicyHeader", "true");
    Set("ContentSecurityPolicyHeader", "a\r\nInjected: yes");
    System::Test::LogCapture log("httpSettings");
    Serve(false, GetEnabledResponseHeaders());
    EXPECT_EQ(service->GetReadTimeout(), -1);
    EXPECT_EQ(service->GetWriteTimeout(), 1500000);
    EXPECT_EQ(service->GetAuthenticatedReadTimeout(), 0);
    EXPECT_EQ(service->GetAuthenticatedWriteTimeout(), 1800000000);
    EXPECT_TRUE(log.Contains("Setting readTimeoutMs to -1 disabled"));
    EXPECT_TRUE(log.Contains("Setting writeTimeoutMs to 1500 ms"));
    EXPECT_TRUE(log.Contains("the next AcceptHttpConn will be delayed by 3000000us"));
    EXPECT_TRUE(log.Contains("Max buffered response size is 104857600 bytes"));
    EXPECT_TRUE(log.Contains(
        "Invalid value provided for X-Frame-Options response header: ALLOW-ALL"));
    EXPECT_TRUE(log.Contains("quillet/http2/maxFrameSize set to 8096"));
    WireResponse response = Exchange("GET / HTTP/1.1\r\n\r\n");
    const std::string& head = response.head;
    EXPECT_NE(head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Content-Type-Options"), std::string::npos) << head;
    EXPECT_NE(head.find("Strict-Transport-Security: max-age=5\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find("Content-Security-Policy: upgrade-insecure-requests\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("X-XSS-Protection: 1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Injected"), std::string::npos);

    // The default list sends nothing unless enabled.
    Ref<Service::Config> bare;
    Service::CreateScratchConfig(bare);
    config = bare;
    service->Stop();
    Serve(false, GetDefaultResponseHeaders());
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n").head.find("X-"), std::string::npos);
}

TEST_F(HttpServiceTest, Http2PrefaceWithoutAnHttp2Layer) {
    System::Test::LogCapture log("httpPreface");
    Serve();
    {
        RawClient client(port);
        client.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        EXPECT_TRUE(client.ClosedByServer());
    }
    EXPECT_TRUE(
        log.Contains("Received an HTTP/2 preface, but this process serves no HTTP/2"));
    {
        RawClient client(port);
        client.Send("PRI * HTTP/2.0\r\n");
        client.ShutdownSend();
        EXPECT_TRUE(client.ClosedByServer());
    }
    for (int i = 0;
         i < 100 && !log.Contains("Connection closed remotely while prefetching"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(
        log.Contains("Connection closed remotely while prefetching 24 initial octets"));
    // Short HTTP/1 requests that differ from the preface are served at once.
    EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n").statusLine, "HTTP/1.1 200 OK");

    service->Stop();
    Set("http2/enabled", "false");
    Serve();
    {
        RawClient client(port);
        client.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        EXPECT_TRUE(client.ClosedByServer());
    }
    EXPECT_TRUE(log.Contains("Http2 is disabled through configuration"));
    EXPECT_TRUE(log.Contains("but HTTP/2 is disabled through configuration"));
}

TEST_F(HttpServiceTest, HandlersAnswerFromOtherThreads) {
    handler->onRequest = [](Request* q, Response* r) {
        Ref<Response> held(r);
        std::string uri = q->GetURI();
        std::thread([held, uri] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string body = "late " + uri;
            held->AsyncWrite(body.data(), static_cast<int32_t>(body.size()),
                             [held, body](Response*, Exception* e) {
                                 if (!e) held->Complete();
                             });
        }).detach();
    };
    Serve();
    RawClient client(port);
    client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    for (const char* body : {"late /a", "late /b"}) {
        auto response = client.ReadResponse();
        EXPECT_TRUE(response);
        if (!response) break;
        EXPECT_EQ(response->body, body);
    }
}

}  // namespace
}  // namespace Quillet::Http
