// HTTP/2 server and client sides against each other over loopback, and the
// request target parsing.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/Http2Transaction.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/config/Config.h"
#include "quillet/system/ScopeGuard.h"

namespace Quillet::Http {
namespace {

using Http2::Experimental::Http2Transaction;
using Test::RawClient;

TEST(Http2RequestTargetTest, PathQueryAndParameters) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        QueryParameters parameters;
    } cases[] = {
        {"/a%20b?x=1&y=%2541#frag", "/a b", "x=1&y=%41", {{"x", "1"}, {"y", "%41"}}},
        // Escaped separators are data, not separators.
        {"/q?a=%26b&c=%3D", "/q", "a=&b&c==", {{"a", "&b"}, {"c", "="}}},
        {"/p?=v&k", "/p", "=v&k", {}},
        {"/p?k=1&k=2&", "/p", "k=1&k=2&", {{"k", "1"}}},
        {"/plain%2F", "/plain/", "", {}},
    };
    for (const Case& c : cases) {
        RequestDescriptor request;
        ParseRequestTarget(c.target, request, 1, nullptr);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.path, c.path) << c.target;
        EXPECT_EQ(request.query, c.query) << c.target;
        EXPECT_EQ(request.queryParameters, c.parameters) << c.target;
    }
}

class Handler final : public Test::NoLifecycle, public ObjectImpl {
  public:
    std::function<void(Request*, Response*)> serve;
    void HandleDelete(Request* q, Response* r) override { serve(q, r); }
    void HandlePost(Request* q, Response* r) override { serve(q, r); }
    void HandleHead(Request* q, Response* r) override { serve(q, r); }
    void HandleGet(Request* q, Response* r) override { serve(q, r); }
    void HandlePut(Request* q, Response* r) override { serve(q, r); }
};

struct Answer {
    std::string error;
    bool endedWithHead = false;
    std::string status;
    std::string body;
    bool complete = false;
    Ref<Http2Transaction> request;
};

class Http2Test : public ::testing::Test {
  protected:
    void SetUp() override {
        EnableHttp2Sessions();
        System::RegisterTcpSocketCreators();
        Service::CreateScratchConfig(config);
        port = System::Test::FreePort();
        socket = new System::TCPServerSocketAsio();
        socket->Listen("127.0.0.1", port);
        service = CreateHttpSvc(socket.GetPtr(), nullptr, GetDefaultResponseHeaders(),
                                config.GetPtr());
        service->SetDefaultRequestHandler(handler.GetPtr());
        service->Start();

        Ref<ConnectionSpec> spec;
        CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
        std::promise<std::shared_ptr<Http2Session>> made;
        CreateHttp2ClientSession(spec.GetPtr(), settings.GetPtr(), nullptr,
                                 [&made](std::shared_ptr<Http2Session> s, Exception*) {
                                     made.set_value(std::move(s));
                                 });
        client = made.get_future().get();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) client->Shutdown();
        service->Stop();
        for (auto& other : others) other->Stop();
        SetHttp2SessionStarter(nullptr);
    }

    Answer Fetch(uint32_t method, const std::string& path, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
        Answer answer;
        std::string authority = "127.0.0.1";
        answer.request = client->CreateRequest(method, path.data(), path.size(),
                                               authority.data(), authority.size(), "http", 4);
        for (const auto& [name, value] : fields)
            answer.request->SetHeader(name.data(), name.size(), value.data(), value.size());
        if (!body.empty()) answer.request->Write(body.data(), static_cast<int32_t>(body.size()));
        std::promise<void> head;
        answer.request->AsyncSendRequestHead(
            body.empty(), [&](Http2Transaction*, Exception* e, bool end) {
                if (e) answer.error = e->what();
                answer.endedWithHead = end;
                head.set_value();
            });
        if (!body.empty()) answer.request->Complete();
        head.get_future().get();
        answer.request->GetHeader(":status", answer.status);
        char buffer[4096];
        for (;;) {
            std::promise<int32_t> chunk;
            answer.request->AsyncRecvBody(
                buffer, sizeof buffer,
                [&chunk](Http2Transaction*, Exception*, int32_t n) { chunk.set_value(n); });
            int32_t n = chunk.get_future().get();
            if (n <= 0) break;
            answer.body.append(buffer, n);
        }
        answer.complete = answer.request->IsResponseComplete();
        return answer;
    }

    // Another service, on a port of its own, whose read time-out is ms.
    uint16_t ServeWithReadTimeout(const char* ms) {
        Ref<Service::Config> own;
        Service::CreateScratchConfig(own);
        Ref<Service::Config::View> root;
        own->GetRootView(root);
        root->Set("quillet/http/readTimeoutMs", ms);
        uint16_t otherPort = System::Test::FreePort();
        Ref<System::TCPServerSocketAsio> listener(new System::TCPServerSocketAsio());
        listener->Listen("127.0.0.1", otherPort);
        others.push_back(CreateHttpSvc(listener.GetPtr(), nullptr,
                                       GetDefaultResponseHeaders(), own.GetPtr()));
        others.back()->SetDefaultRequestHandler(handler.GetPtr());
        others.back()->Start();
        return otherPort;
    }

    Ref<Service::Config> config;
    Ref<Http2SvcConfig> settings{new Http2SvcConfig()};
    Ref<Handler> handler{new Handler()};
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> socket;
    Ref<HttpSvc> service;
    std::vector<Ref<HttpSvc>> others;
    std::shared_ptr<Http2Session> client;
};

TEST(Http2FieldListTest, FirstOfANameWinsAndClearKeepsNothing) {
    FieldList fields;
    fields.Add("X-Long-Name", std::string(40, 'a'));
    fields.Add("x-long-name", "second");
    fields.Add("accept", "*/*");
    ASSERT_NE(fields.Find("X-LONG-NAME"), nullptr);
    EXPECT_EQ(*fields.Find("X-LONG-NAME"), std::string(40, 'a'));
    EXPECT_EQ(fields.Find("accep"), nullptr);
    HeaderMap copy;
    copy.emplace("stale", "1");
    fields.CopyTo(copy);
    EXPECT_EQ(copy, (HeaderMap{{"accept", "*/*"}, {"X-Long-Name", std::string(40, 'a')}}));

    // Reused storage holds the new block only, whatever the old lengths.
    fields.Clear();
    EXPECT_EQ(fields.Find("accept"), nullptr);
    fields.Add("accept", "x");
    EXPECT_EQ(fields.Size(), 1u);
    EXPECT_EQ(*fields.Find("ACCEPT"), "x");
    EXPECT_EQ(fields.Find("x-long-name"), nullptr);

    // So does storage given up after a large block.
    for (int i = 0; i < 40; ++i) fields.Add("f" + std::to_string(i), std::string(300, 'l'));
    fields.Clear();
    fields.Add("f1", "short");
    EXPECT_EQ(fields.Size(), 1u);
    EXPECT_EQ(*fields.Find("F1"), "short");
    EXPECT_EQ(fields.Find("f2"), nullptr);
}

// Streams are reused for later requests of the connection: a request its
// handler keeps must not take the next one's fields, and the next one must
// not see the kept one's.
// The client preface, an empty SETTINGS frame, and a GET of / on stream 1
// that ends the stream (":method GET", ":scheme http", ":path /" indexed,
// ":authority 127.0.0.1" literal).
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kSettings("\0\0\0\4\0\0\0\0\0", 9);
const std::string kGet("\0\0\x0e\1\5\0\0\0\1\x82\x86\x84\x41\x09"
                       "127.0.0.1", 23);

// HTTP/2 connections that have sent no whole request count against their
// address's bound as HTTP/1 ones do: past it the one that has waited
// longest is closed. Those that have sent a request no longer count.
TEST_F(Http2Test, ConnectionsWithoutARequestCountAgainstTheirAddress) {
    handler->serve = [](Request*, Response* r) { r->Complete(); };
    const uint16_t port = ServeWithReadTimeout("-1");  // nothing cuts the idle ones
    constexpr size_t kBound = 128, kPast = 8;
    std::vector<std::unique_ptr<RawClient>> served, idle;
    for (size_t i = 0; i < kBound; ++i) {
        served.push_back(std::make_unique<RawClient>(port, "127.0.0.5"));
        served.back()->Send(kPreface + kSettings + kGet);
    }
    // Each has its answer, a HEADERS frame on stream 1, before idle ones come.
    for (auto& peer : served) {
        auto answered = [&peer] {
            peer->EndedByServerNow();
            return peer->Pending().find(std::string("\1\5\0\0\0\1", 6)) !=
                   std::string::npos;
        };
        for (int i = 0; i < 200 && !answered(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(answered());
    }
    for (size_t i = 0; i < kBound + kPast; ++i) {
        idle.push_back(std::make_unique<RawClient>(port, "127.0.0.5"));
        idle.back()->Send(kPreface);
    }
    auto ended = [](auto& clients) {
        size_t count = 0;
        for (auto& peer : clients) count += peer->EndedByServerNow() ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 200 && ended(idle) < kPast; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kPast, ended(idle));
    EXPECT_EQ(0u, ended(served));
    RawClient prompt(port, "127.0.0.5");
    prompt.Send("GET / HTTP/1.1\r\n\r\n");
    auto answer = prompt.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ("HTTP/1.1 200 OK", answer->statusLine);
}

// An HTTP/2 connection that sends nothing after the preface is closed when
// an HTTP/1 head that does not come is given up: at the service's read
// time-out, counted here in ticks of a ticker the test drives (5 s is two;
// the old idle time-out of 900 s would take 181).
TEST_F(Http2Test, AnIdleConnectionEndsWithAnHttp1HeadThatDoesNotCome) {
    const uint16_t shortPort = ServeWithReadTimeout("5000");
    const std::string sent[] = {"GET / HTTP/1.1\r\nX-Slow: ", kPreface,
                                kPreface + kSettings};
    std::vector<std::unique_ptr<RawClient>> idle;
    for (const std::string& bytes : sent) {
        idle.push_back(std::make_unique<RawClient>(shortPort));
        idle.back()->Send(bytes);
    }
    // The HTTP/2 ones have their server's SETTINGS: their reads are armed.
    for (size_t i = 1; i < idle.size(); ++i) {
        for (int wait = 0; wait < 200 && idle[i]->Pending().empty(); ++wait) {
            idle[i]->EndedByServerNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    System::TimeoutTicker* ticker = System::TimeoutTicker::GetInstance();
    ticker->SetScheduler([](int64_t, std::function<void()>) { return [] { return true; }; },
                         Http::Test::kTickUs);
    // A tick run by hand schedules the next one the restored way.
    ScopeGuard restore([ticker] {
        ticker->SetScheduler(nullptr, Http::Test::kTickUs);
        ticker->Tick();
    });
    auto ended = [&] {
        size_t count = 0;
        for (auto& peer : idle) count += peer->EndedByServerNow() ? 1 : 0;
        return count;
    };
    for (int tick = 0; tick < 50 && ended() < idle.size(); ++tick) {
        ticker->Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(idle[i]->EndedByServerNow()) << sent[i].size() << " bytes sent";
}

TEST_F(Http2Test, AKeptRequestSurvivesTheStreamsReuse) {
    std::mutex lock;
    std::vector<Ref<Request>> kept;
    std::vector<std::string> seen;
    handler->serve = [&](Request* q, Response* r) {
        std::string value;
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(q->GetRequestTarget() + " " +
                           (q->GetHeader("x-first", value) ? value : "-"));
            if (q->GetRequestTarget() == "/keep") kept.emplace_back(q);
        }
        r->Complete();
    };
    const std::string longValue(64, 'v');
    EXPECT_EQ(Fetch(1, "/keep", "", {{"x-first", longValue}}).status, "200");
    for (const char* path : {"/next", "/and-next"}) EXPECT_EQ(Fetch(1, path).status, "200");

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"/keep " + longValue, "/next -", "/and-next -"}));
    ASSERT_EQ(kept.size(), 1u);
    std::string value;
    EXPECT_EQ(kept[0]->GetRequestTarget(), "/keep");
    EXPECT_TRUE(kept[0]->GetHeader("X-First", value));
    EXPECT_EQ(value, longValue);
    HeaderMap fields;
    kept[0]->GetHeaders(fields);
    EXPECT_EQ(fields[":path"], "/keep");
    EXPECT_EQ(fields["host"], "127.0.0.1");
}

TEST_F(Http2Test, AnswersOfHandlers) {
    System::Test::LogCapture log("h2answers");
    handler->serve = [](Request* q, Response* r) {
        std::string path = q->GetURI();
        if (path == "/length") {
            // A declared length completes the answer once written.
            r->SetContentLength(5);
            r->SetHeader("X-A", "1");
            r->SetHeader("X-A", "2");
            r->SetHeader("Connection", "close");
            r->Write("hello", 5);
            r->SetHeader("X-Late", "1");
        } else if (path == "/error") {
            r->SendError(Status::NotFound);
        } else if (path == "/cookies") {
            Ref<Cookie> a, b;
            CreateCookie("a", "1", a);
            CreateCookie("b", "2", b);
            r->AddCookie(a.GetPtr());
            r->AddCookie(b.GetPtr());
            r->Complete();
        } else if (path == "/echo") {
            std::string body;
            char buffer[1000];
            int32_t n;
            while ((n = q->Read(buffer, sizeof buffer)) > 0) body.append(buffer, n);
            std::string text = std::to_string(body.size()) + " " +
                               std::to_string(q->GetVersion()) + " " +
                               (q->GetContentLength() == -1 ? "none" : "length");
            r->AsyncWrite(text.data(), static_cast<int32_t>(text.size()),
                          [](Response* done, Exception*) { done->Complete(); });
        } else if (path == "/throw") {
            throw InvalidArgumentException("handler broke");
        } else {
            // Dropped without an answer.
        }
    };
    Answer length = Fetch(1, "/length");
    EXPECT_EQ(length.status, "200");
    EXPECT_EQ(length.body, "hello");
    EXPECT_TRUE(length.complete);
    std::string value;
    EXPECT_TRUE(length.request->GetHeader("x-a", value));
    EXPECT_EQ(value, "1");
    EXPECT_FALSE(length.request->GetHeader("connection", value));
    EXPECT_FALSE(length.request->GetHeader("x-late", value));

    Answer error = Fetch(1, "/error");
    EXPECT_EQ(error.status, "404");
    EXPECT_TRUE(error.endedWithHead);
    EXPECT_EQ(error.body, "");

    // One set-cookie field per cookie.
    Answer cookies = Fetch(1, "/cookies");
    ASSERT_EQ(cookies.request->GetCookies().size(), 2u);
    EXPECT_EQ(cookies.request->GetCookies()[1]->GetName(), "b");

    Answer echo = Fetch(3, "/echo", std::string(50000, 'e'));
    EXPECT_EQ(echo.body, "50000 512 none");

    for (const char* path : {"/dropped", "/throw"}) {
        // The handler's reset reaches the client as a failed head.
        Answer reset = Fetch(1, path);
        EXPECT_NE(reset.error.find("before the response head arrived"), std::string::npos)
            << path << ": " << reset.error;
        EXPECT_TRUE(reset.endedWithHead) << path;
        EXPECT_EQ(reset.status, "") << path;
        EXPECT_TRUE(reset.complete) << path;
    }
    for (int i = 0; i < 100 && !log.Contains("handler broke"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.Contains("Http2ServerTransaction::SetHeader called after Complete()"));
    EXPECT_TRUE(log.Contains("Transaction was destroyed before completing in state: 1"));
    EXPECT_TRUE(log.Contains("Unhandled exception while dispacting stream: handler broke"));
}

TEST_F(Http2Test, CancelWakesTheReadingHandler) {
    std::promise<int32_t> readResult;
    handler->serve = [&readResult](Request* q, Response* r) {
        char buffer[10];
        readResult.set_value(q->Read(buffer, sizeof buffer));
        r->Complete();
    };
    std::string path = "/wait";
    Ref<Http2Transaction> request =
        client->CreateRequest(3, path.data(), path.size(), "h", 1, "http", 4);
    request->AsyncSendRequestHead(false, [](Http2Transaction*, Exception*, bool) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request->Cancel();
    auto result = readResult.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
}

}  // namespace
}  // namespace Quillet::Http
