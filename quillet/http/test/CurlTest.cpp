// curl, an independent client, against the service over HTTP and HTTPS.

#include <gtest/gtest.h>

#include <string>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLInit.h"

namespace Quillet::Http {
namespace {

using QelTest::Shell;
using Test::AnyMethodHandler;
using Test::MethodName;

// Answers "METHOD URI", then the body; asks for the body of a request that
// expects 100-continue.
class EchoHandler final : public AnyMethodHandler {
  public:

  private:
    // GetURI gives the decoded target, so the reply shows how the client's escapes were
    // understood. No length is set on the response, which leaves the framing to the service.
    void Serve(Request* q, Response* r) override {
        // Must come before the first Read: a client that sent Expect: 100-continue holds its body
        // back until it gets this or gives up waiting.
        if (IsContinueExpected(q)) r->SendContinue();
        std::string text = std::string(MethodName(q->GetMethod())) + " " + q->GetURI() + "\n";
        char buffer[4096];
        int32_t n;
        while ((n = q->Read(buffer, sizeof buffer)) > 0) text.append(buffer, n);
        if (q->GetURI() == "/big") text += std::string(50000, 'b');
        r->SetContentType("text/plain", "utf-8");
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }
};

// GoogleTest builds a new fixture for a test, which gives it its own config, handler and service,
// while the certificates are made once for the suite. TearDown stops a service that the test left
// running.
class CurlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = new QelTest::TestPki();
        pki->Leaf("server", "/CN=localhost",
                  "subjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = "
                  "serverAuth\n");
        InitSSL("", nullptr);
    }
    static void TearDownTestSuite() { delete pki; }

    void SetUp() override { Service::CreateScratchConfig(config); }
    void TearDown() override {
        if (service) service->Stop();
    }

    // Starts a service on a newly picked port. Stop the earlier one before calling this again,
    // since the members are overwritten. The TLS socket wraps the plain one that already listens,
    // and the service is given whichever of the two ended up in socket.
    void Serve(bool tls) {
        port = System::Test::FreePort();
        plain = new System::TCPServerSocketAsio();
        plain->Listen("127.0.0.1", port);
        Ref<System::ServerSocket> socket = plain.GetPtr();
        if (tls) {
            Ref<Crypto::PrivateKey> key;
            Ref<Crypto::Certificate> certificate;
            Crypto::LoadPrivateKey(*pki / "server.key", "", key);
            Crypto::LoadCertificate(*pki / "server.pem", "", certificate);
            Ref<Crypto::KeyStore> store;
            Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), {}, store);
            Ref<Ssl::SSLContext> context;
            Ssl::CreateSSLContext(store.GetPtr(), false, nullptr, context);
            context->CreateServerSocket(plain.GetPtr(), socket);
            service = CreateHttp1OnlySvc(socket.GetPtr(), nullptr,
                                         GetEnabledResponseHeaders(), config.GetPtr());
        } else {
            service = CreateHttpSvc(socket.GetPtr(), nullptr, GetEnabledResponseHeaders(),
                                    config.GetPtr());
        }
        service->SetDefaultRequestHandler(handler.GetPtr());
        service->Start();
    }

    // The certificate covers localhost, the name that curl checks in the https form.
    std::string Url(bool tls, const std::string& path) const {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(port) + path;
    }

    // Its output; with verbose, the progress text too. curl takes localhost
    // for ::1 as well, and tries it when 127.0.0.1 answers slowly: whatever
    // another test serves on [::1] at the same port number would take the
    // handshake, so the name is pinned to the address served.
    std::string Curl(bool tls, const std::string& arguments, bool verbose = false) const {
        // --cacert makes curl accept the test's own CA. With port 8443 the rest reads --resolve
        // localhost:8443:127.0.0.1.
        std::string trust = tls ? " --cacert " + *pki / "ca.pem" + " --resolve localhost:" +
                                      std::to_string(port) + ":127.0.0.1"
                                : std::string();
        std::string command = "curl -sS --max-time 10" + trust + " " + arguments;
        // The parentheses let 2>&1 cover the whole command, since curl writes its verbose text to
        // stderr. Arguments pass through the shell, so a caller has to quote characters such as ?.
        return Shell(verbose ? "(" + command + " -v 2>&1)" : command);
    }

    static QelTest::TestPki* pki;
    Ref<Service::Config> config;
    Ref<EchoHandler> handler{new EchoHandler()};
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> plain;
    Ref<HttpSvc> service;
};

QelTest::TestPki* CurlTest::pki = nullptr;

TEST_F(CurlTest, AnswersOverHttpAndHttps) {
    for (bool tls : {false, true}) {
        Serve(tls);
        SCOPED_TRACE(tls ? "https" : "http");
        // %20 and %41 come back as a space and an A.
        EXPECT_EQ(Curl(tls, "'" + Url(tls, "/a%20b?x=%41") + "'"), "GET /a b?x=A\n");
        EXPECT_EQ(Curl(tls, "-d hello " + Url(tls, "/post")), "POST /post\nhello");
        // Chunked upload, and a body large enough for curl to ask for 100-continue.
        EXPECT_EQ(
            Curl(tls, "-H 'Transfer-Encoding: chunked' -d chunky " + Url(tls, "/up")),
            "POST /up\nchunky");
        std::string large(3000, 'L');
        EXPECT_EQ(Curl(tls, "-X PUT -d " + large + " " + Url(tls, "/put")),
                  "PUT /put\n" + large);
        EXPECT_EQ(Curl(tls, "--http1.0 " + Url(tls, "/old")), "GET /old\n");
        EXPECT_EQ(Curl(tls, "-X DELETE " + Url(tls, "/gone")), "DELETE /gone\n");
        // A chunked response, and both requests on one connection.
        std::string both = Curl(tls, Url(tls, "/big") + " " + Url(tls, "/second"), true);
        // Matched by substring because the verbose text also holds curl's own notes; the plain run
        // after it compares the bodies exactly.
        EXPECT_NE(both.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_EQ(Curl(tls, Url(tls, "/big") + " " + Url(tls, "/second")),
                  "GET /big\n" + std::string(50000, 'b') + "GET /second\n");
        // curl prints this when the second URL goes over the first one's connection, so the
        // service kept it open after a chunked response.
        EXPECT_NE(both.find("Re-using existing connection"), std::string::npos);
        std::string head = Curl(tls, "-sI " + Url(tls, "/"));
        EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos) << head;
        EXPECT_EQ(Curl(tls, "-o /dev/null -w '%{http_code}' -X TRACE " + Url(tls, "/")),
                  "501");
        // %FF stands for a byte that cannot occur in UTF-8; the request is expected to be refused,
        // not echoed.
        EXPECT_EQ(Curl(tls, "-o /dev/null -w '%{http_code}' " + Url(tls, "/%FF")), "400");
        service->Stop();
        // Without the reset, TearDown would stop the same service a second time.
        service = nullptr;
    }
}

}  // namespace
}  // namespace Quillet::Http
