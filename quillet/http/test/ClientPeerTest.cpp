// The HTTP client against a scripted python3 server: every body framing and
// each truncation text, answers without a body, and proxy tunnels with the
// answers a proxy can give.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/UserAgent.h"
#include "quillet/http/test/ClientTestUtil.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLInit.h"

#ifndef QEL_HTTP_PEERS_DIR
#error "QEL_HTTP_PEERS_DIR names the directory of the python peers"
#endif

namespace Quillet::Http {
namespace {

using Test::CallbackRecord;

// The scripted server as a child process; it ends when its input closes.
class ScriptedServer {
  public:
    // Starts the child with pipes as its standard input and output and blocks until it prints its
    // port. Port stays or becomes 0 when a pipe, the fork or the start of python3 fails, and SetUp
    // checks for that.
    ScriptedServer() {
        int input[2], output[2];
        if (pipe(input) != 0 || pipe(output) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            // The child must drop its copy of the write end; holding it, it would never see its
            // input close and would not end.
            close(input[1]);
            close(output[0]);
            execlp("python3", "python3", QEL_HTTP_PEERS_DIR "/scripted_http_server.py",
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips the static destructors and buffered
            // output inherited from the test process; the parent then reads end of file instead of
            // a port.
            _exit(127);
        }
        close(input[0]);
        // Without this close the parent would itself keep the pipe open for writing, and fscanf
        // would hang rather than meet end of file if the child died.
        close(output[1]);
        _input = input[1];
        FILE* out = fdopen(output[0], "r");
        if (out && fscanf(out, "%hu", &port) != 1) port = 0;
        if (out) fclose(out);
    }
    // The order matters: closing the input is what tells the child to end, so waiting first would
    // block forever.
    ~ScriptedServer() {
        if (_input >= 0) close(_input);
        if (_pid > 0) waitpid(_pid, nullptr, 0);
    }
    uint16_t port = 0;

  private:
    pid_t _pid = -1;
    int _input = -1;
};

// Makes the inner spec the proxy to connect to. The target goes into the CONNECT line and the
// authorization into the Proxy-Authorization header, as ProxyTunnel reads them back.
class TunnelSpec final : public TunneledConnectionSpec, public LayeredConnectionSpecImpl {
  public:
    TunnelSpec(ConnectionSpec* inner, std::string target, std::string authorization)
        : LayeredConnectionSpecImpl(inner),
          _target(std::move(target)),
          _authorization(std::move(authorization)) {}
    std::string GetTarget() override { return _target; }
    std::string GetProxyAuthorization() override { return _authorization; }

  private:
    std::string _target;
    std::string _authorization;
};

class ClientPeerTest : public ::testing::Test {
  protected:
    // Each test gets a new pool, so its Hits start at 0, while the server is shared by the whole
    // suite. A failed port check is fatal and keeps the test body from running.
    void SetUp() override {
        System::RegisterTcpSocketCreators();
        ASSERT_NE(server.port, 0);
        CreateTCPConnectionSpec("127.0.0.1", server.port, false, nullptr, spec);
        CreateHttpConnectionPool(5, 60000000, 0, pool);
    }

    // Reads the pool's count of reused connections by letting it report its statistics to a local
    // builder that keeps just the value named "Hits". Nesting of names is ignored, and a pool that
    // reports no such value yields 0.
    int64_t Hits() {
        struct : PerfCounter::LwStatsBuilder {
            void PushName(const std::string&) override {}
            void PopName() override {}
            void SetValue(const std::string& name, int64_t value) override {
                if (name == "Hits") hits = value;
            }
            int64_t hits = 0;
        } reader;
        pool->GetStats(reader);
        return reader.hits;
    }

    static ScriptedServer server;
    Ref<ConnectionSpec> spec;
    Ref<HttpConnectionPool> pool;
};

// Constructed during static initialisation, so the child process is started before main and lives
// until the test process exits.
ScriptedServer ClientPeerTest::server;

// What reading a body to its end gave: the bytes, and the error that ended it.
struct BodyResult {
    std::string body;
    std::string error;
    // Text of the error from one more read after the failure; empty if that read did not throw.
    std::string secondError;
    bool sawZero = false;  // a read that met the end returned 0
};

// Reads until Read returns -1 and turns an exception into text, so a test can check both the bytes
// received before a failure and the failure itself. A body of "hello" takes at least two reads
// with this buffer.
BodyResult ReadAll(ClientResponse* response) {
    BodyResult r;
    char buffer[3];  // small reads cross chunk boundaries
    try {
        int32_t n;
        // Only -1 ends the loop. A 0 is noted and reading goes on, because a body delimited by the
        // connection's close reports 0 before its -1.
        while ((n = response->Read(buffer, sizeof buffer)) != -1) {
            if (n == 0) r.sawZero = true;
            r.body.append(buffer, n);
        }
    } catch (const Exception& e) {
        r.error = e.what();
        try {
            // The response must stay failed: a later read has to throw as well instead of
            // returning data or a normal end.
            response->Read(buffer, sizeof buffer);
        } catch (const Exception& again) {
            r.secondError = again.what();
        }
    }
    return r;
}

TEST_F(ClientPeerTest, BodiesAndTruncations) {
    const std::string suffix = "; <";  // then the connection's text
    const struct {
        const char* path;
        const char* body;
        const char* error;  // the start of the error text; empty: none
        bool suffixed;
    } cases[] = {
        {"/cl", "hello", "", false},
        {"/cl-trunc", "", "A truncated HTTP response was received", true},
        {"/chunked", "hello", "", false},
        {"/extra-after-chunked", "hello", "", false},
        {"/chunk-data-trunc", "hello",
         "While reading chunk, a truncated HTTP response was received", true},
        {"/chunk-terminal-trunc", "hello",
         "While reading chunk terminal, truncated HTTP response", true},
        {"/chunk-size-trunc", "hello",
         "While determining chunk size, truncated HTTP response", true},
        {"/last-chunk-trunc", "hello",
         "While reading last chunk, received truncated HTTP response", false},
        {"/terminal-absent", "hello", "Chunk terminals absent", true},
        {"/chunk-overflow", "", "Invalid chunk size", true},
        {"/no-size-line", "", "Cannot find chunk size", true},
        {"/until-close", "abc", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<UserAgent> agent;
        // The agent is new for every row but the pool is shared, so a connection left by one row
        // can serve the next; the Hits check after the loop relies on this row order.
        CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), agent);
        Ref<ClientRequest> request;
        CreateClientRequest(1, c.path, request);
        Ref<ClientResponse> response;
        agent->SendRequest(request.GetPtr(), response);
        BodyResult r = ReadAll(response.GetPtr());
        if (std::string(c.path) != "/cl-trunc") {
            EXPECT_EQ(r.body, c.body);
        } else {
            // For this path only the length is compared: the 60 bytes that arrived before the cut
            // are still delivered, and the error comes after them.
            EXPECT_EQ(r.body.size(), 60u);
        }
        std::string expected = c.error;
        if (expected.empty()) {
            EXPECT_EQ(r.error, "");
            // The other framings know their end from a length or a last chunk and go straight to
            // -1.
            EXPECT_EQ(r.sawZero, std::string(c.path) == "/until-close");
        } else {
            EXPECT_EQ(r.error.substr(0, expected.size()), expected);
            if (c.suffixed) {
                // Only the opening of the suffix is compared, right after the fixed text, because
                // what follows describes the connection and varies from run to run.
                EXPECT_EQ(r.error.substr(expected.size(), suffix.size()), suffix);
            } else {
                EXPECT_EQ(r.error, expected);
            }
            EXPECT_EQ(r.secondError, "Cannot read - GetState() == BAD_STREAM");
        }
        response->Close();
    }
    // /chunked and /extra-after-chunked reused the connection of /cl; the
    // byte after the last chunk made that ending unclean and closed it.
    EXPECT_EQ(Hits(), 2);
}

// Answers without a body leave the connection ready for the next request.
TEST_F(ClientPeerTest, AnswersWithoutBody) {
    Ref<UserAgent> agent;
    CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), agent);
    const struct {
        uint32_t method;
        const char* path;
        uint32_t status;
    } cases[] = {{2, "/head-cl", 200}, {1, "/204", 204}, {1, "/304", 304}};
    // Method numbers follow the order of the table in MethodName: 1 is GET and 2 is HEAD.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<ClientRequest> request;
        CreateClientRequest(c.method, c.path, request);
        Ref<ClientResponse> response;
        agent->SendRequest(request.GetPtr(), response);
        uint32_t code;
        std::string reason;
        response->GetStatusLine(code, reason);
        EXPECT_EQ(code, c.status);
        char byte;
        // The very first read must report the end. Waiting for body bytes here would hang, as the
        // server keeps the connection open.
        EXPECT_EQ(response->Read(&byte, 1), -1);
        response->Close();
        // The next request shows that the connection is in step: stray bytes of the previous
        // answer would be parsed as the head of this one.
        CreateClientRequest(1, "/cl", request);
        agent->SendRequest(request.GetPtr(), response);
        EXPECT_EQ(ReadAll(response.GetPtr()).body, "hello");
        response->Close();
    }
    // Three rows with two requests each make six; the first opens the connection and the other
    // five reuse it.
    EXPECT_EQ(Hits(), 5);

    Ref<ClientRequest> request;
    CreateClientRequest(1, "/header-closed", request);
    Ref<ClientResponse> response;
    try {
        agent->SendRequest(request.GetPtr(), response);
        // Marks a return without an exception as a failure; an exception of another type escapes
        // the handler and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const MalformedHeaderException& e) {
        EXPECT_STREQ(e.what(), "Server closed connection after 25 response bytes read");
    }
}

// Whether Close gives the connection back: only clean endings of answers
// below 400, and authentication challenges on a spec that keeps them.
TEST_F(ClientPeerTest, CloseDisposition) {
    Ref<ConnectionSpec> keeping;
    // Differs from the fixture's spec only in the third argument, true here, which lets a
    // connection survive an authentication challenge. The two /401 rows show both settings.
    CreateTCPConnectionSpec("127.0.0.1", server.port, true, nullptr, keeping);
    const struct {
        const char* path;
        bool keepAliveOnAuthChallenge;
        bool readBody;
        bool pooled;
    } cases[] = {
        {"/cl", false, true, true},
        {"/401", false, true, false},
        {"/401", true, true, true},
        {"/500", true, true, false},
        {"/conn-close", false, true, false},
        {"/ten", false, false, false},  // closed before its body was read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.keepAliveOnAuthChallenge ? " keep" : ""));
        Ref<HttpConnectionPool> own;
        CreateHttpConnectionPool(5, 60000000, 0, own);
        // Hits reads the fixture's pool, so it has to point at this row's own pool; connections
        // left by earlier rows then cannot count.
        pool = own;
        Ref<UserAgent> agent;
        CreateUserAgent(c.keepAliveOnAuthChallenge ? keeping.GetPtr() : spec.GetPtr(),
                        nullptr, own.GetPtr(), agent);
        Ref<ClientRequest> request;
        CreateClientRequest(1, c.path, request);
        Ref<ClientResponse> response;
        agent->SendRequest(request.GetPtr(), response);
        if (c.readBody) ReadAll(response.GetPtr());
        response->Close();
        // Close gives no sign of what it did with the connection, so a second request finds out:
        // one hit means it took the returned connection, none means it had to open another.
        CreateClientRequest(1, "/cl", request);
        agent->SendRequest(request.GetPtr(), response);
        EXPECT_EQ(ReadAll(response.GetPtr()).body, "hello");
        response->Close();
        EXPECT_EQ(Hits(), c.pooled ? 1 : 0);
    }
}

TEST_F(ClientPeerTest, ProxyTunnel) {
    // The scripted server plays the proxy, and "ok:1" is the name it is asked to connect to.
    Ref<ConnectionSpec> tunnel(new TunnelSpec(spec.GetPtr(), "ok:1", "Basic abc"));
    Ref<UserAgent> agent;
    CreateUserAgent(tunnel.GetPtr(), nullptr, pool.GetPtr(), agent);
    Ref<ClientRequest> request;
    CreateClientRequest(1, "/connect-head", request);
    Ref<ClientResponse> response;
    agent->SendRequest(request.GetPtr(), response);
    // The server answers with the CONNECT head it received, so this compares the exact header
    // order and text. Host carries the proxy's address, not the target "ok:1".
    EXPECT_EQ(ReadAll(response.GetPtr()).body,
              "CONNECT ok:1 HTTP/1.1\r\nUser-Agent: Tolvex-client/6.5.0\r\n"
              "Content-Type: text/xml; charset=utf-8\r\nHost: 127.0.0.1\r\n"
              "Proxy-Authorization: Basic abc");
    response->Close();
}

// Each bad answer ends the attempt with its error, reported once.
TEST_F(ClientPeerTest, ProxyAnswersThatFail) {
    const struct {
        const char* target;
        const char* error;
    } cases[] = {
        {"deny:1", "HTTP error response: Proxy Authorization Required"},
        {"garbage:1", "First SP not found"},
        {"big:1", "header is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Ref<ConnectionSpec> tunnel(new TunnelSpec(spec.GetPtr(), c.target, ""));
        Ref<UserAgent> agent;
        CreateUserAgent(tunnel.GetPtr(), nullptr, pool.GetPtr(), agent);
        Ref<ClientRequest> request;
        CreateClientRequest(1, "/cl", request);
        CallbackRecord record;
        Ref<PendingRequestItem> item;
        agent->AsyncSendRequest(request.GetPtr(), record.Callback(), item);
        ASSERT_TRUE(record.WaitFor(1));
        // WaitFor returns at the first callback; letting outstanding work finish before counting
        // gives a wrongly repeated callback the chance to show up.
        Http::Test::Drain();
        EXPECT_EQ(record.Calls(), 1);
        ASSERT_EQ(record.errors.size(), 1u);
        EXPECT_EQ(record.errors[0], c.error);
        if (std::string(c.target) == "deny:1") {
            Ref<ClientResponse> response;
            try {
                // The item is waited on after its callback has already run; an HttpException
                // thrown here has to carry the proxy's own status, 407.
                agent->WaitForResponse(item.GetPtr(), response);
            } catch (const HttpException& e) {
                EXPECT_EQ(e.GetStatusCode(), 407);
            }
        }
    }
}

// TLS to the project's own server, checked by thumbprint or by name and
// chain, with certificates from openssl.
class TlsClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = new QelTest::TestPki();
        pki->Leaf("server", "/CN=localhost",
                  "subjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = "
                  "serverAuth\n");
        InitSSL("", nullptr);
    }
    static void TearDownTestSuite() { delete pki; }

    // Builds the server from the inside out: key and certificate into a store, the store into a
    // TLS context, that context around a listening TCP socket, and the service on top. The client
    // side follows, with its own context and a pool that starts empty.
    void SetUp() override {
        System::RegisterTcpSocketCreators();
        Service::CreateScratchConfig(config);
        Ref<Crypto::PrivateKey> key;
        Crypto::LoadPrivateKey(*pki / "server.key", "", key);
        Crypto::LoadCertificate(*pki / "server.pem", "", certificate);
        Ref<Crypto::KeyStore> store;
        Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), {}, store);
        Ref<Ssl::SSLContext> serverContext;
        Ssl::CreateSSLContext(store.GetPtr(), false, nullptr, serverContext);
        port = System::Test::FreePort();
        plain = new System::TCPServerSocketAsio();
        plain->Listen("127.0.0.1", port);
        Ref<System::ServerSocket> socket;
        // The service gets the wrapping socket, so it reads and writes plain HTTP while TLS
        // happens underneath; plain remains the listener.
        serverContext->CreateServerSocket(plain.GetPtr(), socket);
        service = CreateHttp1OnlySvc(socket.GetPtr(), nullptr,
                                     GetDefaultResponseHeaders(), config.GetPtr());
        // Set before Start, so that no request can arrive while there is no handler.
        service->SetDefaultRequestHandler(handler.GetPtr());
        service->Start();
        Ssl::CreateSSLContext(nullptr, false, nullptr, clientContext);
        // The client has no key store of its own; this authority is what lets it build a chain for
        // the server's certificate.
        clientContext->SetVerifyLocations(*pki / "ca.pem", "");
        CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, tcp);
        CreateHttpConnectionPool(5, 60000000, 0, pool);
    }
    void TearDown() override { service->Stop(); }

    // Echoes the request's URI behind "tls ", which lets the client prove that its request was
    // decrypted intact. Complete ends the response.
    class Handler final : public RequestHandlerMixin, public Http::Test::NoLifecycle, public ObjectImpl {
      public:
        void HandleGet(Request* q, Response* r) override {
            std::string text = "tls " + q->GetURI();
            r->Write(text.data(), static_cast<int32_t>(text.size()));
            r->Complete();
        }
    };

    static QelTest::TestPki* pki;
    Ref<Service::Config> config;
    Ref<Crypto::Certificate> certificate;
    Ref<Handler> handler{new Handler()};
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> plain;
    Ref<HttpSvc> service;
    Ref<Ssl::SSLContext> clientContext;
    Ref<ConnectionSpec> tcp;
    Ref<HttpConnectionPool> pool;
};

QelTest::TestPki* TlsClientTest::pki = nullptr;

TEST_F(TlsClientTest, VerifiesTheServerByThumbprintOrNameAndChain) {
    // Each row identifies the server by a thumbprint or by a name, with one match and one mismatch
    // for either way. "localhost" is among the names in the certificate and "elsewhere" is not.
    const struct {
        const char* name;
        std::string peerName;
        std::string thumbprint;
        bool accepted;
    } cases[] = {
        {"thumbprint", "", certificate->GetThumbprint(), true},
        {"wrong thumbprint", "", std::string(59, '0'), false},
        {"name and chain", "localhost", "", true},
        {"other name", "elsewhere", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ConnectionSpec> spec;
        // Layers TLS over the plain TCP spec, so all rows reach the same port and differ only in
        // what they demand of the certificate.
        CreateSSLConnectionSpec(tcp.GetPtr(), clientContext.GetPtr(), c.peerName,
                                c.thumbprint, spec);
        Ref<UserAgent> agent;
        CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), agent);
        Ref<ClientRequest> request;
        CreateClientRequest(1, "/secure", request);
        Ref<ClientResponse> response;
        try {
            agent->SendRequest(request.GetPtr(), response);
            // Getting here means that the handshake passed, which is an error for the rows that
            // must be refused.
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(ReadAll(response.GetPtr()).body, "tls /secure");
            response->Close();
            Ref<System::BindingInfo> first, second;
            agent->GetLastBindingInfo(typeid(System::SSLBindingInfo), first, second);
            // The details may come back in either slot, so one of the two is enough; they must
            // still be available after the response is closed.
            EXPECT_TRUE(first || second);
        } catch (const Ssl::SSLVerifyException&) {
            // Only a verification failure counts as a refusal. Any other exception, such as a
            // failed connect, is not caught and fails the test even for the rows that expect
            // rejection.
            EXPECT_FALSE(c.accepted);
        }
    }
}

}  // namespace
}  // namespace Quillet::Http
