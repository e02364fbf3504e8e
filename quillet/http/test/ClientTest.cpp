// The HTTP/1.1 client: request serialisation, the retry rule, cancelling and
// time limits on scripted connections, and the client with its pool against
// the project's own server on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/LocalSocket.h"
#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/HttpConnectionPoolImpl.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/UserAgent.h"
#include "quillet/http/test/ClientTestUtil.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/config/Config.h"
#include "quillet/system/test/StatsRecorder.h"

namespace Quillet::Http {
namespace {

using Test::CallbackRecord;
using Test::ReadBody;
using Test::ScriptSpec;
using Test::ScriptStream;

// Reads the request until -1 and joins the pieces. The request stays open and read to its end, so
// a caller that wants the bytes again must call Rewind first, as the tests below do.
std::string Serialise(ClientRequest* request) {
    std::string out;
    char buffer[7];  // small reads cross the head/body boundary
    int32_t n;
    while ((n = request->Read(buffer, sizeof buffer)) != -1) out.append(buffer, n);
    return out;
}

// Method numbers stand in for names here: 3 is written as POST and 7 as CONNECT, and further down
// 1 gives GET. The test follows one request through its life: fields and body set, partly read,
// rewound, read again, closed.
TEST(ClientRequestTest, Serialisation) {
    Ref<ClientRequest> empty;
    CreateClientRequest(3, "/sdk", empty);
    // Without a body there is no Content-Length at all, even for a POST.
    EXPECT_EQ(Serialise(empty.GetPtr()),
              "POST /sdk HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\n\r\n");

    Ref<ClientRequest> post;
    CreateClientRequest(3, "/sdk", post);
    post->SetHeader("Host", "h");
    // Field names are kept by exact spelling, so this adds a second field instead of replacing
    // Host. The expected text shows the order: User-Agent and Content-Length first, then the
    // caller's fields sorted by bytes, which puts "Host" before "host".
    post->SetHeader("host", "lower");
    post->SetHeader("Content-Type", "text/xml");
    post->SetHeader("Cookie", "c=1");
    post->Write("0123456789", 10);
    const std::string expected =
        "POST /sdk HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\nContent-Length: 10\r\n"
        "Content-Type: text/xml\r\nCookie: c=1\r\nHost: h\r\nhost: "
        "lower\r\n\r\n0123456789";
    char part[20];
    // Twenty bytes are exactly the request line with its line break, so this read stops inside the
    // head. From here on the body is frozen: more bytes would no longer match the Content-Length
    // of a head already under way.
    ASSERT_EQ(post->Read(part, sizeof part), 20);
    EXPECT_THROW(post->Write("x", 1), IOException);
    // A rewind after a partial read starts over, with the fields set since.
    post->SetHeader("Accept", "*/*");
    post->Rewind();
    std::string again = Serialise(post.GetPtr());
    // Accept sorts before Content-Type, so the new field belongs right in front of it. The
    // insertion works on a copy, which leaves the expected text itself unchanged.
    EXPECT_EQ(again, std::string(expected).insert(expected.find("Content-Type"),
                                                  "Accept: */*\r\n"));
    // This rewind follows a complete read, where the one above followed a partial read; both must
    // give the same bytes.
    post->Rewind();
    EXPECT_EQ(Serialise(post.GetPtr()), again);
    // Close is final: a closed request cannot be rewound and so cannot be sent again.
    post->Close();
    EXPECT_THROW(post->Rewind(), IOException);

    Ref<ClientRequest> connect;
    // The target is written as given, so CONNECT carries host and port where other methods carry a
    // path.
    CreateClientRequest(7, "proxy.example:443", connect);
    EXPECT_EQ(
        Serialise(connect.GetPtr()),
        "CONNECT proxy.example:443 HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\n\r\n");

    Ref<ClientRequest> options;
    // Creating a request with method 0 succeeds; the refusal comes only when the head has to be
    // produced by the first read.
    CreateClientRequest(0, "/", options);
    char byte;
    EXPECT_THROW(options->Read(&byte, 1), NotSupportedException);
}


// A read with room left after the head goes on into the body, so that a
// small request leaves in one write; the bytes and a rewind's are the same.
TEST(ClientRequestTest, HeadAndBodyInOneRead) {
    // This head is 75 bytes long: 20 for the request line, 33 for User-Agent, 20 for
    // Content-Length and 2 for the empty line. The cases below are built around that length.
    const std::string head =
        "POST /sdk HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\nContent-Length: 10\r\n\r\n";
    // With a head of 75 and a body of 10 bytes, a buffer of 8192 gives one read of 85, a buffer of
    // 79 gives 79 and then 6, and a buffer of 75 is filled by the head alone and leaves 10 for the
    // second read.
    struct Case {
        int32_t buffer;
        std::vector<int32_t> reads;  // the lengths of the reads until -1
    } cases[] = {
        {8192, {static_cast<int32_t>(head.size()) + 10}},
        {static_cast<int32_t>(head.size()) + 4, {static_cast<int32_t>(head.size()) + 4, 6}},
        {static_cast<int32_t>(head.size()), {static_cast<int32_t>(head.size()), 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        Ref<ClientRequest> post;
        CreateClientRequest(3, "/sdk", post);
        post->Write("0123456789", 10);
        // The second pass reads the same request after the Rewind at the end of the first, so it
        // must split in the same places as well as give the same bytes.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<char> buffer(c.buffer);
            std::vector<int32_t> reads;
            std::string out;
            int32_t n;
            while ((n = post->Read(buffer.data(), c.buffer)) != -1) {
                reads.push_back(n);
                out.append(buffer.data(), n);
            }
            // The lengths are compared as well as the text, since a client that sent head and body
            // separately would still produce the right bytes.
            EXPECT_EQ(reads, c.reads);
            EXPECT_EQ(out, head + "0123456789");
            post->Rewind();
        }
    }
    Ref<ClientRequest> get;
    CreateClientRequest(1, "/", get);
    char buffer[256];
    const int32_t n = get->Read(buffer, sizeof buffer);
    // A read that fails with -1 must not reach the string constructor as a length, where it would
    // turn into a huge unsigned number; it becomes an empty string and a plain mismatch.
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
              "GET / HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\n\r\n");
    EXPECT_EQ(get->Read(buffer, sizeof buffer), -1);
}
// Nothing a caller sets can add a line to the head.
TEST(ClientRequestTest, LineBreaksRefused) {
    Ref<ClientRequest> request;
    // The path is checked when the request is created, not when it is sent, so the bad request
    // never comes into being.
    EXPECT_THROW(CreateClientRequest(1, "/a\r\nX-Injected: 1", request),
                 InvalidArgumentException);
    CreateClientRequest(1, "/a", request);
    // The cases cover a full CRLF with a field behind it, a lone LF at the end of a value, and a
    // lone CR in a name. Each must be refused by itself, because a lenient receiver may take a
    // single CR or LF as a line end.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\n"}, {"X-A\r", "v"}}) {
        EXPECT_THROW(request->SetHeader(name, value), InvalidArgumentException) << value;
    }
}

TEST(ConnectionSpecTest, HostsAndTexts) {
    Ref<ConnectionSpec> v6;
    CreateTCPConnectionSpec("fe80::1", 443, false, nullptr, v6);
    // The brackets belong only to the host and port form, where they keep the address's colons
    // apart from the port's; GetHost gives the bare address.
    EXPECT_EQ(v6->GetHostPort(), "[fe80::1]:443");
    EXPECT_EQ(v6->GetHost(), "fe80::1");
    std::string text = v6->ToString();
    EXPECT_EQ(text.substr(0, 6), "<cs p:");
    // The 16 characters after "<cs p:" differ from object to object, so only their number is
    // checked. The prefix has 6 characters, hence the fixed text starts again at 6 + 16 = 22.
    EXPECT_EQ(text.size(), std::string("<cs p:, TCP:[fe80::1]:443>").size() + 16);
    EXPECT_EQ(text.substr(22), ", TCP:[fe80::1]:443>");

    Ref<ConnectionSpec> pipe;
    CreateNamedPipeConnectionSpec("/run/x.sock", false, pipe);
    // A pipe has a path but no host, and this is reported as empty strings and not as an error.
    EXPECT_EQ(pipe->GetHost(), "");
    EXPECT_EQ(pipe->GetHostPort(), "");
    EXPECT_NE(pipe->ToString().find(", PIPE:/run/x.sock>"), std::string::npos);

    Ref<ConnectionSpec> tls;
    // A TLS spec wraps another spec and answers with the inner one's texts, so neither its own
    // host argument nor the TLS layer shows up in them.
    CreateSSLConnectionSpec(v6.GetPtr(), nullptr, "host", "", tls);
    EXPECT_EQ(tls->ToString(), v6->ToString());
    EXPECT_EQ(tls->GetHostPort(), v6->GetHostPort());
}

// A complete answer with its length given, so the client knows where the body ends and can keep
// the connection for another request.
const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Callers pass the result on as a temporary, whose reference is gone at the end of that statement.
// With AsyncSendRequest the request therefore lives on only through a reference taken during the
// call.
Ref<ClientRequest> Get(const std::string& path = "/") {
    Ref<ClientRequest> request;
    CreateClientRequest(1, path, request);
    return request;
}

// A pooled connection whose writes fail is replaced once; a second failure
// ends the exchange.
TEST(UserAgentTest, StaleConnectionRetriedOnce) {
    Ref<ScriptSpec> spec(
        new ScriptSpec([] { return Ref<ScriptStream>(new ScriptStream(kOk)); }));
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());

    Ref<ClientResponse> response;
    agent->SendRequest(Get().GetPtr(), response);
    EXPECT_EQ(ReadBody(response.GetPtr()), "ok");
    // Closing a response whose body was read to the end hands the connection back to the pool,
    // which the check on the stream below relies on.
    response->Close();
    ASSERT_EQ(spec->Streams().size(), 1u);
    Ref<ScriptStream> stale = spec->Streams()[0];
    EXPECT_FALSE(stale->Closed());  // idle in the pool
    // Writes start to fail only now, while the connection is idle, so the pool still offers it to
    // the next request and the failure first shows when that request is written.
    stale->FailWrites();

    agent->SendRequest(Get("/second").GetPtr(), response);
    EXPECT_EQ(ReadBody(response.GetPtr()), "ok");
    response->Close();
    ASSERT_EQ(spec->Streams().size(), 2u);
    EXPECT_TRUE(stale->Closed());
    // The replacement connection must carry the request from its first line, so the retry depends
    // on the request being sent again from the start.
    EXPECT_NE(spec->Streams()[1]->Written().find("GET /second HTTP/1.1\r\n"),
              std::string::npos);

    // Every connection fails: one retry, never a second.
    Ref<ScriptSpec> broken(new ScriptSpec([] {
        // These streams fail from their first write, so the retry's fresh connection fails as
        // well. The caller then sees the write's own error, and two attempts were made: the first
        // and its one retry.
        Ref<ScriptStream> s(new ScriptStream(kOk));
        s->FailWrites();
        return s;
    }));
    agent = Http::Test::AgentOnPrivatePool(broken.GetPtr());
    try {
        agent->SendRequest(Get().GetPtr(), response);
        ADD_FAILURE() << "no error";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Broken pipe");
    }
    EXPECT_EQ(broken->attempts.load(), 2);
}

// A response field with a lone CR or a folded line cannot go back out as a
// request field: the user agent keeps neither such a CSRF token nor such a
// cookie, and its later requests go out with the good ones.
TEST(UserAgentTest, FieldsThatCannotBeSentBackAreNotKept) {
    // The token and the first cookie hold a bare CR, the second cookie is folded onto a
    // continuation line, and only the third can be sent back. The answer itself is still valid
    // enough for its body to be read.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nTolvex-CSRF-Token: t1\r2\r\nSet-Cookie: broken=a\rb\r\n"
        "Set-Cookie: folded=a\r\n b\r\nSet-Cookie: good=1\r\nContent-Length: 2\r\n\r\nok";
    Ref<ScriptSpec> spec(new ScriptSpec([answer] { return Ref<ScriptStream>(new ScriptStream(answer)); }));
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    for (const char* path : {"/first", "/second"}) {
        Ref<ClientResponse> response;
        // The first pass takes in the fields; the second is where a bad one that had been kept
        // would be sent. As line breaks in request fields are refused, that could end the request
        // with an exception.
        ASSERT_NO_THROW(agent->SendRequest(Get(path).GetPtr(), response)) << path;
        EXPECT_EQ(ReadBody(response.GetPtr()), "ok");
        response->Close();
    }
    // Both requests must have used one stream, because the lines below look for the second one in
    // what that stream received. If it were missing, substr would throw on a position of npos.
    ASSERT_EQ(spec->Streams().size(), 1u);
    const std::string written = spec->Streams()[0]->Written();
    const std::string second = written.substr(written.find("GET /second"));
    EXPECT_NE(second.find("Cookie: good="), std::string::npos) << second;
    EXPECT_EQ(second.find("broken"), std::string::npos) << second;
    EXPECT_EQ(second.find("folded"), std::string::npos) << second;
    EXPECT_EQ(second.find("Tolvex-CSRF-Token"), std::string::npos) << second;
}

// A failure after a write completed is not retried.
TEST(UserAgentTest, NoRetryAfterCommit) {
    // The answer breaks off inside a field name, so the client has part of a head and must wait
    // for more.
    Ref<ScriptSpec> spec(new ScriptSpec([] {
        return Ref<ScriptStream>(new ScriptStream("HTTP/1.1 200 OK\r\nContent-"));
    }));
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    CallbackRecord record;
    Ref<PendingRequestItem> item;
    agent->AsyncSendRequest(Get().GetPtr(), record.Callback(), item);
    // The request is written and the partial head read once the client waits
    // for the rest; only then does the server go away.
    auto streamUp = [&] { return !spec->Streams().empty(); };
    // Opening the connection is asynchronous, so the loop lets pending work run until the stream
    // exists; the bound turns a connection that never comes into a failed assertion and not an
    // endless loop.
    for (int i = 0; i < 1000 && !streamUp(); ++i) Http::Test::Drain();
    ASSERT_TRUE(streamUp());
    // Closing before the write was done would make it fail and bring in the retry rule of the
    // stale connection test, with two attempts instead of one.
    ASSERT_TRUE(spec->Streams()[0]->WaitForIdleRead());
    spec->Streams()[0]->Close();
    Ref<ClientResponse> response;
    EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), 10'000'000, response), IOException);
    // The callback refers to the record on this stack frame, so the test must not leave before it
    // has run.
    ASSERT_TRUE(record.WaitFor(1));
    EXPECT_EQ(spec->attempts.load(), 1);
}

TEST(UserAgentTest, CancelWhileConnectingCallsBackOnce) {
    Ref<ScriptSpec> spec(
        new ScriptSpec([] { return Ref<ScriptStream>(new ScriptStream(kOk)); }));
    // Holding the connect back keeps the request in its connecting state, so that Cancel cannot
    // come too late.
    spec->holdConnects = true;
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    CallbackRecord record;
    Ref<PendingRequestItem> item;
    agent->AsyncSendRequest(Get().GetPtr(), record.Callback(), item);
    Http::Test::Drain();
    ASSERT_EQ(spec->attempts.load(), 1);
    // The first Cancel wins and says so; the second finds the request already ended and returns
    // false without causing another callback.
    EXPECT_TRUE(item->Cancel());
    EXPECT_FALSE(item->Cancel());
    ASSERT_TRUE(record.WaitFor(1));
    Http::Test::Drain();  // the aborted connect reports afterwards
    EXPECT_EQ(record.Calls(), 1);
    ASSERT_EQ(record.errors.size(), 1u);
    EXPECT_EQ(record.errors[0], "Operation was canceled");
    Ref<ClientResponse> response;
    // Waiting on a request that has already ended reports its outcome at once, here as the
    // cancellation.
    EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), response), CanceledException);
}

TEST(UserAgentTest, WaitForResponseZeroEndsAtOnce) {
    Ref<ScriptSpec> spec(
        new ScriptSpec([] { return Ref<ScriptStream>(new ScriptStream("")); }));
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    std::atomic<int> calls{0};
    // Carries the id of the thread that ran the callback. Only the first call may set it, since a
    // promise set twice throws; further calls are caught by the counter.
    std::promise<std::thread::id> thread;
    Ref<PendingRequestItem> item;
    agent->AsyncSendRequest(
        Get().GetPtr(),
        [&](Exception* error, ClientResponse* response, PendingRequestItem*) {
            EXPECT_TRUE(error && !response);
            if (error) {
                EXPECT_STREQ(error->what(), "Operation timed out");
            }
            if (++calls == 1) thread.set_value(std::this_thread::get_id());
        },
        item);
    Ref<ClientResponse> response;
    // A wait of zero does not just poll: it ends the request, so the callback gets the time-out
    // too. It must run on another thread, so that a caller of WaitForResponse is not re-entered by
    // its own callback.
    EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), 0, response), TimeoutException);
    auto ran = thread.get_future();
    // The bound makes a callback that never comes fail the test instead of hanging it.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    Http::Test::Drain();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_THROW(agent->WaitForResponse(item.GetPtr(), -2, response),
                 InvalidArgumentException);
    EXPECT_THROW(agent->WaitForResponse(nullptr, response), InvalidArgumentException);
}

// A queued request is cancelled at once; one whose connection is being
// opened ends with the opening's error instead.
TEST(ConnectionPoolTest, CancelQueuedAndOpeningRequests) {
    Ref<ScriptSpec> spec(
        new ScriptSpec([] { return Ref<ScriptStream>(new ScriptStream(kOk)); }));
    Ref<HttpConnectionPool> pool;
    // The third argument allows one open connection, so with the first one held below, the next
    // request for the same spec has to queue.
    CreateHttpConnectionPool(5, 60000000, 1, pool);
    Ref<HttpTransaction> held;
    pool->GetConnection(spec.GetPtr(), held);

    std::mutex mutex;
    std::vector<std::string> errors;
    std::promise<void> called;
    Ref<PendingRequestItem> queued;
    pool->AsyncGetConnection(
        spec.GetPtr(),
        [&](HttpTransaction* connection, Exception* error) {
            // The signal comes last: the test and its mutex may be gone
            // once it is given.
            bool first;
            {
                std::lock_guard<std::mutex> guard(mutex);
                errors.push_back(error ? error->what() : "connection");
                first = errors.size() == 1;
            }
            // Only the first call may signal, because setting the promise twice would throw. A
            // second call still adds to the list and is found by the final comparison.
            if (first) called.set_value();
        },
        queued);
    EXPECT_TRUE(queued->Cancel());
    EXPECT_FALSE(queued->Cancel());
    called.get_future().wait();
    // The returned connection is free for whoever waits. If the cancelled request were still in
    // the queue it would now be called a second time, and the list would hold "connection" after
    // the cancellation.
    pool->ReturnConnection(held.GetPtr());
    held = nullptr;
    Http::Test::Drain();
    EXPECT_EQ(errors, std::vector<std::string>{"Operation was canceled"});

    Ref<ScriptSpec> slow(
        new ScriptSpec([] { return Ref<ScriptStream>(new ScriptStream(kOk)); }));
    slow->holdConnects = true;
    std::promise<std::string> opened;
    Ref<PendingRequestItem> opening;
    pool->AsyncGetConnection(
        slow.GetPtr(),
        [&](HttpTransaction*, Exception* error) {
            opened.set_value(error ? error->what() : "");
        },
        opening);
    Http::Test::Drain();
    // False here does not mean that nothing happened: the opening is aborted, and the callback
    // reports that on its own. A caller must therefore wait for the callback whatever Cancel
    // returns.
    EXPECT_FALSE(opening->Cancel());
    EXPECT_EQ(opened.get_future().get(), "connect aborted");
}

// ---------------------------------------------------------------------------
// Against the project's own server.

class Handler final : public RequestHandlerMixin, public Test::NoLifecycle, public ObjectImpl {
  public:
    // GET, HEAD and POST share one body, so the answers differ only by path, request body and
    // Host.
    void HandleGet(Request* q, Response* r) override { Handle(q, r); }
    void HandleHead(Request* q, Response* r) override { Handle(q, r); }
    void HandlePost(Request* q, Response* r) override { Handle(q, r); }

    // Gives the client ports seen so far. Each TCP connection has its own port, so the size of the
    // set tells how many connections the requests used. It is a copy made under the lock, as
    // server threads may still be adding to it.
    std::set<uint16_t> Ports() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _ports;
    }

  private:
    // Notes the client's port, reads the request body to its end, then picks an answer by path.
    // Each way out finishes the response exactly once, through SendError or Complete. A POST to
    // /post with "payload" is answered with "echo /post payload", a GET of /a with "echo /a".
    void Handle(Request* q, Response* r) {
        Ref<System::BindingInfo> local, peer;
        q->GetBindingInfo(typeid(System::TCPBindingInfo), local, peer);
        // On a Unix socket there is no TCP peer; the cast then gives null and no port is recorded.
        if (auto* tcp = dynamic_cast<System::TCPBindingInfo*>(peer.GetPtr())) {
            std::lock_guard<std::mutex> guard(_mutex);
            _ports.insert(tcp->GetPort());
        }
        std::string body;
        char buffer[4096];
        int32_t n;
        while ((n = q->Read(buffer, sizeof buffer)) > 0) body.append(buffer, n);
        std::string uri = q->GetURI();
        if (uri == "/error") return r->SendError(Status::InternalServerError, "broken");
        if (uri == "/chunked") {
            r->Write("first-", 6);
            // The flush sends the first part before the total length is known, which makes the
            // answer a chunked one.
            r->FlushToStream();
            r->Write("second", 6);
            return r->Complete();
        }
        std::string text = "echo " + uri;
        if (!body.empty()) text += " " + body;
        std::string host;
        // Sending the Host field back lets a test see what the client filled in by itself, as none
        // of these requests sets one.
        q->GetHeader("Host", host);
        r->SetHeader("X-Host", host);
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }
    std::mutex _mutex;
    std::set<uint16_t> _ports;
};

class OwnServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        System::RegisterTcpSocketCreators();
        Service::CreateScratchConfig(config);
        // The hook is virtual, which works here because SetUp runs on the finished object; in the
        // constructor the derived version would not be called.
        if (const char* ms = ServerReadTimeoutMs()) {
            Ref<Service::Config::View> root;
            config->GetRootView(root);
            root->Set("quillet/http/readTimeoutMs", ms);
        }
        // The server is built last, from a config that already holds the read time-out, and its
        // port is known only afterwards, so the spec has to follow it.
        server.emplace(handler.GetPtr(), config.GetPtr());
        port = server->port;
        CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
    }
    // A derived fixture returns milliseconds as text; null leaves the config as it was created.
    virtual const char* ServerReadTimeoutMs() const { return nullptr; }

    // Takes a fresh snapshot on each call. Looking up a name the pool did not report gives 0
    // through the map's operator[], so a misspelt name would pass a check for zero.
    std::map<std::string, int64_t> Stats(HttpConnectionPool* pool) {
        PerfCounter::Test::StatsRecorder reader;
        pool->GetStats(reader);
        return reader.values;
    }

    Ref<Service::Config> config;
    Ref<Handler> handler{new Handler()};
    // Members are destroyed in reverse order, so the server goes before the handler and config it
    // was given.
    std::optional<Http::Test::LoopbackService> server;
    uint16_t port = 0;
    Ref<ConnectionSpec> spec;
};

TEST_F(OwnServerTest, RequestsOverOnePooledConnection) {
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    HttpConnectionPool* pool = agent->GetConnectionPool();
    EXPECT_EQ(agent->ToString(), spec->ToString());

    Ref<ClientRequest> post;
    CreateClientRequest(3, "/post", post);
    post->Write("payload", 7);
    Ref<ClientResponse> response;
    agent->SendRequest(post.GetPtr(), response);
    uint32_t code;
    std::string reason, host;
    response->GetStatusLine(code, reason);
    EXPECT_EQ(code, 200u);
    EXPECT_EQ(reason, "OK");
    // Response fields are found whatever their case: the handler set "X-Host".
    EXPECT_TRUE(response->GetHeader("x-host", host));
    // The client derives Host from the spec, port included.
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ReadBody(response.GetPtr()), "echo /post payload");
    response->Close();

    // Chunked, then a HEAD answer whose Content-Length has no body behind it.
    agent->SendRequest(Get("/chunked").GetPtr(), response);
    EXPECT_EQ(ReadBody(response.GetPtr()), "first-second");
    response->Close();
    Ref<ClientRequest> head;
    CreateClientRequest(2, "/head", head);
    agent->SendRequest(head.GetPtr(), response);
    std::string length;
    EXPECT_TRUE(response->GetHeader("Content-Length", length));
    EXPECT_NE(length, "0");
    char byte;
    // The client must know from the request's method that no body follows. Otherwise it would wait
    // for the announced bytes, or take the next answer for them, which the request after this one
    // would show.
    EXPECT_EQ(response->Read(&byte, 1), -1);
    response->Close();
    agent->SendRequest(Get("/after-head").GetPtr(), response);
    EXPECT_EQ(ReadBody(response.GetPtr()), "echo /after-head");
    response->Close();

    EXPECT_EQ(handler->Ports().size(), 1u);
    auto stats = Stats(pool);
    // The POST had to open a connection and is the one miss; the chunked, HEAD and following GET
    // requests reused it, which makes three hits.
    EXPECT_EQ(stats["HttpClientConnectionPool/Other/Hits"], 3);
    EXPECT_EQ(stats["HttpClientConnectionPool/Other/Misses"], 1);
    EXPECT_EQ(stats["HttpClientConnectionPool/Other/CurrentSize"], 1);
    EXPECT_NE(agent->ToString().find("<last binding: <<TCP '127.0.0.1 : "),
              std::string::npos)
        << agent->ToString();

    // An error status is read to its end and closed, not pooled.
    agent->SendRequest(Get("/error").GetPtr(), response);
    response->GetStatusLine(code, reason);
    EXPECT_EQ(code, 500u);
    ReadBody(response.GetPtr());
    response->Close();
    EXPECT_EQ(Stats(pool)["HttpClientConnectionPool/Other/CurrentSize"], 0);
}

// With one connection per server a second request waits for the first
// one's connection, or for a new one when the first is closed.
TEST_F(OwnServerTest, OpenConnectionLimitQueues) {
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr(), 1);
    // The second round starts on the connection the first one left in the pool, so /error is sent
    // on the same port as /a before that connection is closed.
    for (const char* first : {"/a", "/error"}) {
        SCOPED_TRACE(first);
        Ref<ClientResponse> response;
        agent->SendRequest(Get(first).GetPtr(), response);
        CallbackRecord second;
        Ref<PendingRequestItem> item;
        agent->AsyncSendRequest(Get("/b").GetPtr(), second.Callback(), item);
        // Gives the second request every chance to go out too early before the check that it has
        // not.
        Http::Test::Drain();
        EXPECT_EQ(second.Calls(), 0);  // queued behind the open connection
        ReadBody(response.GetPtr());
        response->Close();
        response = nullptr;
        ASSERT_TRUE(second.WaitFor(1));
        ASSERT_EQ(second.responses.size(), 1u);
        EXPECT_EQ(ReadBody(second.responses[0].GetPtr()), "echo /b");
        // With a limit of one, leaving this response open would keep the connection taken, and the
        // next round's SendRequest would wait for it.
        second.responses[0]->Close();
    }
    // /a and /b shared one connection; /error closed it and /b got a new one.
    EXPECT_EQ(handler->Ports().size(), 2u);
}

// Two spec objects for one server never share; the pool keeps one idle
// connection and closes the one made earliest.
TEST_F(OwnServerTest, EvictionAndSpecIdentity) {
    Ref<HttpConnectionPool> pool;
    CreateHttpConnectionPool(1, 60000000, 0, pool);
    Ref<ConnectionSpec> other;
    // Same address and port as the fixture's spec, but another object: the pool tells servers
    // apart by object, not by address.
    CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, other);
    Ref<UserAgent> a, b;
    CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), a);
    CreateUserAgent(other.GetPtr(), nullptr, pool.GetPtr(), b);
    Ref<ClientResponse> ra, rb;
    // Both responses are open at the same time, so two connections exist before either goes back
    // to the pool.
    a->SendRequest(Get("/a").GetPtr(), ra);
    b->SendRequest(Get("/b").GetPtr(), rb);
    ReadBody(ra.GetPtr());
    ReadBody(rb.GetPtr());
    ra->Close();
    rb->Close();  // evicts a's connection
    EXPECT_EQ(handler->Ports().size(), 2u);
    EXPECT_EQ(Stats(pool.GetPtr())["HttpClientConnectionPool/Other/CurrentSize"], 1);
    b->SendRequest(Get("/b2").GetPtr(), rb);
    ReadBody(rb.GetPtr());
    rb->Close();
    a->SendRequest(Get("/a2").GetPtr(), ra);
    ReadBody(ra.GetPtr());
    ra->Close();
    EXPECT_EQ(handler->Ports().size(), 3u);
    auto stats = Stats(pool.GetPtr());
    // In order: /a and /b each miss, /b2 reuses b's connection, and /a2 misses because a's was
    // evicted. Three misses match the three ports seen.
    EXPECT_EQ(stats["HttpClientConnectionPool/Other/Hits"], 1);
    EXPECT_EQ(stats["HttpClientConnectionPool/Other/Misses"], 3);
}

TEST(NamedPipeClientTest, RequestOverUnixSocket) {
    System::RegisterLocalSocketCreators();
    // The process id keeps parallel runs apart. The file is removed first because binding a Unix
    // socket to an existing path fails, even when no one listens there any more.
    std::string path = "/tmp/qel-http-client-" + std::to_string(getpid()) + ".sock";
    ::unlink(path.c_str());
    Ref<System::NamedPipeServer> socket(new System::LocalServerSocketAsio(path, 0));
    Ref<Service::Config> config;
    Service::CreateScratchConfig(config);
    Ref<HttpSvc> service = CreateHttp1OnlySvc(
        socket.GetPtr(), nullptr, GetDefaultResponseHeaders(), config.GetPtr());
    Ref<Handler> handler(new Handler());
    // The handler is set before Start, so even the first request finds it.
    service->SetDefaultRequestHandler(handler.GetPtr());
    service->Start();
    Ref<ConnectionSpec> spec;
    CreateNamedPipeConnectionSpec(path, false, spec);
    Ref<UserAgent> agent;
    CreateUserAgent(spec.GetPtr(), agent);
    Ref<ClientResponse> response;
    agent->SendRequest(Get("/pipe").GetPtr(), response);
    std::string host;
    EXPECT_TRUE(response->GetHeader("X-Host", host));
    // The spec has no host to offer, so the client sends this name instead.
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(ReadBody(response.GetPtr()), "echo /pipe");
    response->Close();
    Ref<System::BindingInfo> first, second;
    agent->GetLastBindingInfo(typeid(System::NamedPipeBindingInfo), first, second);
    // It is enough that one end of the last connection is known.
    EXPECT_TRUE(first || second);
    agent->CloseIdleConnections();
    service->Stop();
}

// A connection left idle past the pool's idle time-out is closed and
// removed, long before the server would close it.
class PatientServerTest : public OwnServerTest {
  protected:
    // Ten minutes, so that within this test a vanished connection can only be the pool's doing.
    const char* ServerReadTimeoutMs() const override { return "600000"; }
};

TEST_F(PatientServerTest, IdleTimeoutClosesPooledConnection) {
    Ref<HttpConnectionPool> pool;
    CreateHttpConnectionPool(5, 60000000, 0, pool);
    pool->SetIdleTimeout(300000);
    Ref<UserAgent> agent;
    CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), agent);
    Ref<ClientResponse> response;
    agent->SendRequest(Get("/a").GetPtr(), response);
    ReadBody(response.GetPtr());
    response->Close();
    const char* size = "HttpClientConnectionPool/Other/CurrentSize";
    // Shows that the connection was pooled in the first place; without this, the zero at the end
    // would prove nothing.
    ASSERT_EQ(Stats(pool.GetPtr())[size], 1);
    // Polls for up to 100 times 50 ms, about five seconds, and stops as soon as the pool is empty,
    // so a slow machine gets time without a fixed long sleep.
    for (int i = 0; i < 100 && Stats(pool.GetPtr())[size]; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Stats(pool.GetPtr())[size], 0);
}

// A server that closes an idle connection gets it out of the pool without
// any request noticing.
class IdleServerTest : public OwnServerTest {
  protected:
    // The server gives up after 0.3 seconds, well inside the five seconds the test polls for.
    const char* ServerReadTimeoutMs() const override { return "300"; }
};

TEST_F(IdleServerTest, IdleConnectionClosedByServerLeavesPool) {
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    HttpConnectionPool* pool = agent->GetConnectionPool();
    Ref<ClientResponse> response;
    agent->SendRequest(Get("/a").GetPtr(), response);
    ReadBody(response.GetPtr());
    response->Close();
    ASSERT_EQ(Stats(pool)["HttpClientConnectionPool/Other/CurrentSize"], 1);
    for (int i = 0; i < 100 && Stats(pool)["HttpClientConnectionPool/Other/CurrentSize"];
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No request was made in between, so the pool must have noticed the server's close by itself.
    EXPECT_EQ(Stats(pool)["HttpClientConnectionPool/Other/CurrentSize"], 0);
    agent->SendRequest(Get("/b").GetPtr(), response);
    EXPECT_EQ(ReadBody(response.GetPtr()), "echo /b");
    // The second port shows that /b went out on a new connection and not on the closed one.
    EXPECT_EQ(handler->Ports().size(), 2u);
}

}  // namespace
}  // namespace Quillet::Http
