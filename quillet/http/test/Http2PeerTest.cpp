// HTTP/2 sessions against outside peers: curl and h2load as clients, raw
// frames from python3 for resets, overruns and stalls, nghttpd and a raw-frame
// python3 server as the servers of the client side.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/Http2Transaction.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/main/config/Config.h"

namespace Quillet::Http {
namespace {

namespace fs = std::filesystem;
using Test::AnyMethodHandler;

std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run: " << command;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string Peer(const std::string& scenario, uint16_t port) {
    return Shell(std::string("python3 ") + QEL_HTTP_PEERS_DIR + "/h2_raw_client.py " +
               scenario + " " + std::to_string(port));
}

// A private scratch directory, removed with its content.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/qel-h2-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

class Handler final : public AnyMethodHandler {
  public:

    std::atomic<size_t> maxBuffered{0};
    std::atomic<size_t> bodyRead{0};
    std::atomic<bool> bigFailed{false};
    std::atomic<bool> stallTimedOut{false};
    std::atomic<int> resetServed{0};
    std::atomic<bool> holdReleased{false};

  private:
    void Serve(Request* q, Response* r) override {
        std::string path = q->GetURI().substr(0, q->GetURI().find('?'));
        if (path == "/reset") ++resetServed;
        if (path == "/crlf") {
            r->SetContentType("text/plain", "");
            r->SetHeader("X-Bad", "a\r\nInjected: yes");
        }
        if (path == "/fields") {
            for (const char* name : {"Zeta", "alpha", "Date", "ETag", "zeta", "date"})
                r->SetHeader(name, std::string("by-handler-") + name);
        }
        if (path == "/date") r->SetHeader("date", "by-handler");
        if (path == "/hold") Hold();
        if (path == "/release") Release();
        if (path == "/big") return Big(r);
        if (path == "/slow") return Slow(q, r);
        if (path == "/stall") return Stall(q, r);
        std::string text = q->GetURI();
        for (const auto& [name, value] : q->GetQueryParameters())
            text += " [" + name + "=" + value + "]";
        char buffer[4096];
        int32_t n;
        std::string body;
        while ((n = q->Read(buffer, sizeof buffer)) > 0) body.append(buffer, n);
        if (!body.empty()) text += " body=" + std::to_string(body.size());
        r->SetContentType("text/plain", "");
        r->SetHeader("X-Seen", text);
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }

    // Waits for /release, at most two seconds.
    void Hold() {
        std::unique_lock<std::mutex> guard(_holdLock);
        holdReleased = _holdWake.wait_for(guard, std::chrono::seconds(2),
                                          [this] { return _released; });
    }

    void Release() {
        std::lock_guard<std::mutex> guard(_holdLock);
        _released = true;
        _holdWake.notify_all();
    }

    void Big(Response* r) {
        std::string chunk(16384, 'b');
        try {
            for (int i = 0; i < 64; ++i) r->Write(chunk.data(), static_cast<int32_t>(chunk.size()));
            r->Complete();
        } catch (const Exception&) {
            bigFailed = true;
        }
    }

    // Reads 1 KiB a millisecond and watches what waits for it.
    void Slow(Request* q, Response* r) {
        auto* transaction = dynamic_cast<Http2ServerTransaction*>(q);
        char buffer[1024];
        int32_t n;
        size_t total = 0;
        try {
            while ((n = q->Read(buffer, sizeof buffer)) > 0) {
                total += static_cast<size_t>(n);
                size_t buffered = transaction->GetBufferedRequestBytes();
                if (buffered > maxBuffered) maxBuffered = buffered;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        } catch (const Exception&) {
        }
        bodyRead = total;
        std::string text = "got " + std::to_string(total);
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }

    void Stall(Request* q, Response* r) {
        char buffer[100];
        try {
            q->Read(buffer, sizeof buffer);
        } catch (const TimeoutException&) {
            stallTimedOut = true;
            throw;
        }
        r->Complete();
    }

    std::mutex _holdLock;
    std::condition_variable _holdWake;
    bool _released = false;
};

class Http2PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EnableHttp2Sessions();
        System::RegisterTcpSocketCreators();
        Service::CreateScratchConfig(config);
    }
    void TearDown() override {
        if (service) service->Stop();
    }

    void Set(const std::string& key, const std::string& value) {
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        root->Set("quillet/http/" + key, value);
    }

    void Serve() {
        port = System::Test::FreePort();
        socket = new System::TCPServerSocketAsio();
        socket->Listen("127.0.0.1", port);
        service = CreateHttpSvc(socket.GetPtr(), nullptr, GetEnabledResponseHeaders(),
                                config.GetPtr());
        service->SetDefaultRequestHandler(handler.GetPtr());
        service->Start();
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    Ref<Service::Config> config;
    Ref<Handler> handler{new Handler()};
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> socket;
    Ref<HttpSvc> service;
};

TEST_F(Http2PeerTest, CurlGetAndPost) {
    Serve();
    std::string get = Shell("curl -s -i --http2-prior-knowledge '" +
                          Url("/a%20b?x=1&y=%2541&z=%26") + "'");
    EXPECT_NE(get.find("HTTP/2 200"), std::string::npos) << get;
    // Each parameter is unescaped once, from the raw query.
    EXPECT_NE(get.find("/a b?x=1&y=%41&z=& [x=1] [y=%41] [z=&]"), std::string::npos) << get;
    // Field names go out in lower case; configured fields come first.
    EXPECT_NE(get.find("x-frame-options: DENY"), std::string::npos) << get;
    EXPECT_NE(get.find("content-type: text/plain"), std::string::npos) << get;

    ScratchDir dir;
    std::ofstream(dir / "body") << std::string(100000, 'p');
    std::string post = Shell("curl -s --http2-prior-knowledge --data-binary @" + (dir / "body") +
                           " " + Url("/post"));
    EXPECT_EQ(post, "/post body=100000");

    std::string head = Shell("curl -s -I --http2-prior-knowledge " + Url("/head") +
                             "; echo rc=$?");
    EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
    EXPECT_NE(head.find("rc=0"), std::string::npos) << head;
}

// The head's fields in the order the peer receives them: sorted by name as
// set (upper case first), then lower-cased with the first of a name kept. A
// handler's "Date" stands; its "date" gives way to the service's, which
// then comes second and is dropped.
TEST_F(Http2PeerTest, ResponseFieldsInTheirOrder) {
    Serve();
    std::string out = Shell("curl -s -i --http2-prior-knowledge " + Url("/fields"));
    std::vector<std::string> fields;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("HTTP/2 200", 0), 0u) << out;
    while (std::getline(lines, line) && line != "\r") fields.push_back(line.substr(0, line.find('\r')));
    // The configured fields are set first and sort among the handler's.
    const std::vector<std::string> expected = {
        "content-security-policy: upgrade-insecure-requests",
        "content-type: text/plain",
        "date: by-handler-Date",
        "etag: by-handler-ETag",
        "strict-transport-security: max-age=31536000",
        "x-content-type-options: nosniff",
        "x-frame-options: DENY",
        "x-seen: /fields",
        "x-xss-protection: 1",
        "zeta: by-handler-Zeta",
        "alpha: by-handler-alpha"};
    EXPECT_EQ(fields, expected) << out;

    out = Shell("curl -s -i --http2-prior-knowledge " + Url("/date"));
    EXPECT_EQ(out.find("by-handler"), std::string::npos) << out;
    EXPECT_NE(out.find("\ndate: "), std::string::npos) << out;
}

TEST_F(Http2PeerTest, H2loadManyStreams) {
    Serve();
    std::string out = Shell("h2load -n 4000 -c 4 -m 100 " + Url("/load"));
    EXPECT_NE(out.find("4000 total, 4000 started, 4000 done, 4000 succeeded"),
              std::string::npos)
        << out;
    std::smatch rate;
    if (std::regex_search(out, rate, std::regex("finished in [^\n]*"))) {
        std::cout << "h2load: " << rate.str() << "\n";
    }
    // Bodies on many streams at once: each stream's window opens as its
    // handler reads.
    ScratchDir dir;
    std::ofstream(dir / "body") << std::string(100000, 'd');
    out = Shell("h2load -n 800 -c 4 -m 100 -d " + (dir / "body") + " " + Url("/upload"));
    EXPECT_NE(out.find("800 total, 800 started, 800 done, 800 succeeded"), std::string::npos)
        << out;
}

TEST_F(Http2PeerTest, ResetMidResponseDataAfterResetAndGoaway) {
    System::Test::LogCapture log("h2reset");
    Serve();
    std::string out = Peer("reset", port);
    EXPECT_NE(out.find("data-before-reset True"), std::string::npos) << out;
    EXPECT_NE(out.find("stream3 True /small"), std::string::npos) << out;
    // DATA on a stream the client itself reset ends the connection.
    EXPECT_NE(out.find("goaway-after-data 5"), std::string::npos) << out;  // STREAM_CLOSED
    EXPECT_NE(out.find("closed True"), std::string::npos) << out;
    for (int i = 0; i < 200 && !handler->bigFailed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The blocked writer was woken by the reset and then refused.
    EXPECT_TRUE(handler->bigFailed);
    EXPECT_TRUE(log.Contains("RST_STREAM was received"));
}

TEST_F(Http2PeerTest, StreamsResetBeforeTheirHandlerAreNotServed) {
    Serve();
    std::string out = Peer("resetbefore", port);
    EXPECT_NE(out.find("kept answered True"), std::string::npos) << out;
    // Handlers that did start would have been dispatched before the kept one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->resetServed.load(), 0);
}

// The answers of one read's requests go out together, but never wait for a
// handler of that read that is still running.
TEST_F(Http2PeerTest, AnswersOfOneReadDoNotWaitForABlockedHandler) {
    Serve();
    std::string out = Peer("heldbatch", port);
    EXPECT_NE(out.find("quick answered 9 with heads 9"), std::string::npos) << out;
    EXPECT_NE(out.find("held answered True"), std::string::npos) << out;
    EXPECT_TRUE(handler->holdReleased);
}

// A field with CR or LF is refused as on HTTP/1.1; the handler's failure
// resets its stream, as any handler's failure does.
TEST_F(Http2PeerTest, FieldsWithLineBreaksAreRefused) {
    System::Test::LogCapture log("h2crlf");
    Serve();
    std::string out = Shell("curl -s -i --http2-prior-knowledge " + Url("/crlf") +
                            "; echo rc=$?");
    EXPECT_NE(out.find("rc=92"), std::string::npos) << out;  // stream reset
    EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
    EXPECT_TRUE(log.Contains("Header name or value contains CR or LF")) << log.Get();
}

TEST_F(Http2PeerTest, UploadToSlowHandlerStaysWithinTheBodyCap) {
    Serve();
    ScratchDir dir;
    std::ofstream(dir / "body") << std::string(1 << 20, 'u');
    std::string out = Shell("curl -s --http2-prior-knowledge --data-binary @" + (dir / "body") +
                          " " + Url("/slow"));
    EXPECT_EQ(out, "got 1048576");
    EXPECT_LE(handler->maxBuffered.load(), Http2Stream::RequestBodyCap);
    std::cout << "most body octets waiting for the handler: " << handler->maxBuffered << "\n";

    // A client that ignores the window is refused before the buffer grows.
    handler->maxBuffered = 0;
    out = Peer("greedy", port);
    EXPECT_NE(out.find("reset 3"), std::string::npos) << out;  // FLOW_CONTROL_ERROR
    EXPECT_LE(handler->maxBuffered.load(), Http2Stream::RequestBodyCap);
}

TEST_F(Http2PeerTest, StalledBodyReadTimesOut) {
    Set("readTimeoutMs", "300");
    // The read time-out is an idle connection's too: on a loaded machine the
    // peer's head may come later than that, and the body's read is the test.
    Set("http2/idleTimeoutMs", "60000");
    Serve();
    std::string out = Peer("stall", port);
    // The handler gave up (its exception resets the stream).
    EXPECT_NE(out.find("reset "), std::string::npos) << out;
    EXPECT_EQ(out.find("reset None"), std::string::npos) << out;
    // The reset goes out before the read throws, so the peer may have it
    // before the handler's thread has seen the time-out.
    for (int i = 0; i < 100 && !handler->stallTimedOut; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(handler->stallTimedOut);
}

// Streams that send their body one octet at a time get one read time-out
// for the whole body, counted from the end of its head. Each one's handler
// reads synchronously and holds a worker while it waits; were the time-out
// restarted by every octet, they would hold the pool for as long as they
// trickle (the peer gives up after six time-outs, with none of its streams
// reset), and the unrelated request would wait as long. How long it waits
// beside them is the machine's, not the server's: only that it is answered
// counts.
TEST_F(Http2PeerTest, TricklingStreamsCannotHoldTheWorkers) {
    Set("readTimeoutMs", "1000");
    Set("http2/idleTimeoutMs", "60000");  // as in StalledBodyReadTimesOut
    Serve();
    auto peer = std::async(std::launch::async, [this] { return Peer("trickle", port); });
    // The handlers are dispatched and waiting by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(Shell("curl -s --max-time 20 --http2-prior-knowledge " + Url("/unrelated")),
              "/unrelated");
    std::string out = peer.get();
    EXPECT_NE(out.find("reset 64"), std::string::npos) << out;
}

TEST_F(Http2PeerTest, WriterBlockedByAClosedWindowTimesOut) {
    Set("writeTimeoutMs", "300");
    Serve();
    std::string out = Peer("nowindow", port);
    EXPECT_NE(out.find("reset 8"), std::string::npos) << out;  // CANCEL
    for (int i = 0; i < 200 && !handler->bigFailed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(handler->bigFailed);
}

TEST_F(Http2PeerTest, FrameSizeBeyondTheReadBufferClosesTheConnection) {
    Set("http2/maxFrameSize", "30000");
    Serve();
    std::string out = Peer("preface", port);
    EXPECT_NE(out.find("goaway 2"), std::string::npos) << out;  // INTERNAL_ERROR
    EXPECT_NE(out.find("closed"), std::string::npos) << out;
}

// nghttpd as the server of a client-mode session.
class NghttpdServer {
  public:
    NghttpdServer(const std::string& root, uint16_t port) {
        // Made before the fork: the child of a process that may run threads only execs.
        const std::string portText = std::to_string(port);
        _pid = fork();
        if (_pid == 0) {
            execlp("nghttpd", "nghttpd", "--no-tls", "-d", root.c_str(), portText.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 250 && !Listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~NghttpdServer() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }

  private:
    static bool Listening(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    pid_t _pid = -1;
};

struct ClientResult {
    std::string status;
    std::string body;
    std::string error;
};

ClientResult Fetch(Http2Session& session, uint32_t method, const std::string& path,
                   const std::string& authority, const std::string& body) {
    Ref<Http2::Experimental::Http2Transaction> request =
        session.CreateRequest(method, path.data(), path.size(), authority.data(),
                              authority.size(), "http", 4);
    if (!body.empty()) request->Write(body.data(), static_cast<int32_t>(body.size()));
    std::promise<std::string> head;
    request->AsyncSendRequestHead(
        body.empty(), [&head](Http2::Experimental::Http2Transaction*, Exception* e, bool) {
            head.set_value(e ? e->what() : "");
        });
    if (!body.empty()) request->Complete();
    ClientResult result;
    result.error = head.get_future().get();
    if (!result.error.empty()) return result;
    request->GetHeader(":status", result.status);
    char buffer[4096];
    for (;;) {
        std::promise<int32_t> chunk;
        request->AsyncRecvBody(buffer, sizeof buffer,
                               [&chunk](Http2::Experimental::Http2Transaction*, Exception*,
                                        int32_t n) { chunk.set_value(n); });
        int32_t n = chunk.get_future().get();
        if (n <= 0) break;
        result.body.append(buffer, n);
    }
    EXPECT_TRUE(request->IsResponseComplete());
    return result;
}

TEST_F(Http2PeerTest, ClientTalksToNghttpd) {
    ScratchDir dir;
    std::string content(70000, 'n');
    std::ofstream(dir / "file.txt") << content;
    uint16_t serverPort = System::Test::FreePort();
    NghttpdServer server(dir.path.string(), serverPort);

    Ref<ConnectionSpec> spec;
    CreateTCPConnectionSpec("127.0.0.1", serverPort, false, nullptr, spec);
    Ref<Http2SvcConfig> settings(new Http2SvcConfig());
    std::promise<std::shared_ptr<Http2Session>> made;
    CreateHttp2ClientSession(spec.GetPtr(), settings.GetPtr(), nullptr,
                             [&made](std::shared_ptr<Http2Session> session, Exception* e) {
                                 EXPECT_EQ(e, nullptr) << (e ? e->what() : "");
                                 made.set_value(std::move(session));
                             });
    std::shared_ptr<Http2Session> session = made.get_future().get();
    ASSERT_TRUE(session);
    std::string authority = "127.0.0.1:" + std::to_string(serverPort);

    ClientResult got = Fetch(*session, 1, "/file.txt", authority, "");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, "200");
    EXPECT_EQ(got.body, content);

    got = Fetch(*session, 1, "/missing", authority, "");
    EXPECT_EQ(got.status, "404");

    // A request body, sent before and after the head.
    got = Fetch(*session, 3, "/file.txt", authority, std::string(100000, 'q'));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, "200");
    EXPECT_EQ(got.body.size(), content.size());

    session->Shutdown();
}

// A response head that never comes, because the server reset the stream or
// closed the connection first, fails the head's completion: it is not a
// success without a status.
TEST_F(Http2PeerTest, ClientHeadFailsWhenTheServerEndsTheStreamFirst) {
    const struct {
        const char* scenario;
        std::string body;
    } cases[] = {{"reset", ""}, {"reset", std::string(200000, 'r')}, {"close", ""}};
    uint16_t serverPort = System::Test::FreePort();
    std::string command = std::string("python3 ") + QEL_HTTP_PEERS_DIR +
                          "/h2_raw_server.py " + std::to_string(serverPort);
    for (const auto& c : cases) command += std::string(" ") + c.scenario;
    FILE* server = popen(command.c_str(), "r");
    ASSERT_TRUE(server);
    char line[64] = {};
    ASSERT_TRUE(fgets(line, sizeof line, server));
    ASSERT_EQ(std::string(line), "listening\n");

    Ref<ConnectionSpec> spec;
    CreateTCPConnectionSpec("127.0.0.1", serverPort, false, nullptr, spec);
    Ref<Http2SvcConfig> settings(new Http2SvcConfig());
    const std::string authority = "127.0.0.1:" + std::to_string(serverPort);
    for (const auto& c : cases) {
        std::promise<std::shared_ptr<Http2Session>> made;
        CreateHttp2ClientSession(spec.GetPtr(), settings.GetPtr(), nullptr,
                                 [&made](std::shared_ptr<Http2Session> session, Exception*) {
                                     made.set_value(std::move(session));
                                 });
        std::shared_ptr<Http2Session> session = made.get_future().get();
        ASSERT_TRUE(session) << c.scenario;
        ClientResult got = Fetch(*session, c.body.empty() ? 1 : 3, "/never", authority, c.body);
        EXPECT_NE(got.error.find("before the response head arrived"), std::string::npos)
            << c.scenario << " " << c.body.size() << ": " << got.error;
        EXPECT_EQ(got.status, "") << c.scenario;
        session->Shutdown();
    }
    pclose(server);
}

}  // namespace
}  // namespace Quillet::Http
