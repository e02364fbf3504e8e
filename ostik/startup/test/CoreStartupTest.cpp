// A process started through the one start-up function uses every layer it
// starts: a SOAP login from a python3 client joins the App's session pool,
// the project's HTTP client connects over the factory's TCP sockets, curl
// speaks HTTP/2 to an HTTP service that is not the SOAP one, and the
// managed-object reference table runs with its setting, and stream time-outs
// fire while stalled uploads hold every worker. The App is one per process,
// so each case runs in a child.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostik/rpc/Activation.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/http/ClientMessage.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/UserAgent.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/main/session/Impersonate.h"
#include "quillet/main/session/Session.h"
#include "quillet/posix/test/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;

// Made by the parent and removed when the test ends.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/coreStartupXXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

std::string WriteConfig(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/qel.cfg";
    std::ofstream(path) << "<ConfigRoot><log><outputToConsole>false</outputToConsole>"
                           "<directory>"
                        << dir << "</directory><name>startup</name></log>" << body
                        << "</ConfigRoot>\n";
    return path;
}

const Quillet::Service::ProductInfo kProduct{
    .name = "qel", .version = "1.0.0", .buildNumber = 7};

// Answers only the login, as the agent's adapters do before anything else.
class LoginServer final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    void InvokeAndWait(Ostik::Activation* activation) override { Invoke(activation); }
    void Invoke(Ostik::Activation* activation) override {
        Ostik::ActivationResponse* response = activation->GetResponse();
        const auto* user =
            Ostik::Soap::Test::Arg<Ostik::Primitive<std::string>>(activation, 0);
        const auto* password =
            Ostik::Soap::Test::Arg<Ostik::Primitive<std::string>>(activation, 1);
        if (activation->GetMethod()->GetName() != "login" || !user || !password ||
            user->GetValue() != "admin" || password->GetValue() != "s3cret") {
            auto fault = Quillet::MakeRef<Ostik::Fault::SecurityError>();
            fault->msg =
                "Cannot complete login due to an incorrect user name or password.";
            response->SetError(fault.GetPtr());
            return;
        }
        activation->GetSession()->SetAuthData(
            Quillet::MakeRef<Ostik::Soap::Test::UserAuthData>("admin").GetPtr());
        Ref<Ostik::Any> result(Ostik::Primitive<std::string>::Create("admin"));
        response->SetResult(result.GetPtr());
    }
};

// Names the protocol version a request came in.
class PlainHandler final : public Quillet::Http::Test::AnyMethodHandler {
    void Serve(Quillet::Http::Request* q, Quillet::Http::Response* r) override {
        const std::string text = "plain " + q->GetURI();
        r->SetContentType("text/plain", "");
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }
};

// Reads what the request brought, then names it.
class UploadHandler final : public Quillet::Http::Test::AnyMethodHandler {
    void Serve(Quillet::Http::Request* q, Quillet::Http::Response* r) override {
        char buffer[4096];
        int64_t total = 0;
        for (int32_t n; (n = q->Read(buffer, sizeof buffer)) > 0;) total += n;
        const std::string text = q->GetURI() + " " + std::to_string(total);
        r->SetContentType("text/plain", "");
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }
};

// A blocking loopback client whose reads give up after limitS seconds.
class LoopbackClient {
  public:
    LoopbackClient(uint16_t port, int limitS) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{limitS, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected =
            ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient() { ::close(_fd); }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (_connected && sent < bytes.size()) {
            ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return _connected;
    }
    // Everything until the server closes: "timed out" when the read limit
    // passed first.
    std::string ReadToClose() {
        std::string got;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                return got;
            } else {
                return "timed out";
            }
        }
    }

  private:
    int _fd;
    bool _connected = false;
};

// Uploads that send what the server reads ahead of the handler and then go
// silent, more of them than the pool has workers: each handler blocks in
// its read, so only ticks that run off the workers can end them. A read
// time-out shorter than the five-second tick ends those that hold a worker
// at the first tick and the others, whose handlers start then, at the
// second; the clients wait three. A request after them is served.
std::string StalledUploadsTimeOut(uint16_t port, int workers) {
    std::vector<std::unique_ptr<LoopbackClient>> stalled;
    for (int i = 0; i < workers + 4; ++i) {
        stalled.push_back(std::make_unique<LoopbackClient>(port, 15));
        if (!stalled.back()->Send("POST /up HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                                  std::string(70000, 'b')))
            return "a stalled client could not send";
    }
    std::vector<std::string> ends(stalled.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < stalled.size(); ++i)
        readers.emplace_back([&, i] { ends[i] = stalled[i]->ReadToClose(); });
    for (auto& reader : readers) reader.join();
    std::string failure;
    for (const std::string& end : ends) {
        if (end == "timed out") {
            failure = "a stalled upload was not timed out\n";
            break;
        }
    }
    LoopbackClient unrelated(port, 10);
    unrelated.Send("GET /after HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string answer = unrelated.ReadToClose();
    if (answer.find("HTTP/1.1 200") != 0 || answer.find("/after 0") == std::string::npos)
        failure += "the request after them: " + answer + "\n";
    return failure;
}

std::string LoginFromPython() {
    Ref<Ostik::Soap::Adapter> adapter;
    Ref<Quillet::System::TCPServerSocket> socket(
        new Quillet::System::TCPServerSocketAsio());
    const uint16_t bound = Ostik::Soap::Test::ListenOnLoopback(socket.GetPtr());
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "CoreStartupTest");
    Ref<LoginServer> server(new LoginServer());
    Ostik::Soap::CreateAdapterOnHttpServer(adapter, logger.GetPtr(), "", server.GetPtr(),
                                           socket.GetPtr(), "");
    SrvTest::ServeCalc(adapter.GetPtr());
    adapter->Start();
    int status;
    const std::string output =
        Ostik::Soap::Test::RunCommand("python3 " + std::string(QEL_SOURCE_DIR) +
                                          "/tests/peers/soap_server_client.py --port " +
                                          std::to_string(bound) + " login",
                                      status);
    adapter->Stop();
    if (status != 0) return "python3 login: " + output;
    std::vector<Ref<Quillet::Session>> sessions;
    Quillet::GetSessionPool()->GetSessionsByUser("admin", sessions);
    return sessions.size() == 1 ? "" : "the login is not in the App's pool";
}

// An HTTP service of the App's configuration on a fresh loopback port.
struct LoopbackService {
    explicit LoopbackService(Quillet::Http::RequestHandler* handler)
        : socket(new Quillet::System::TCPServerSocketAsio()),
          port(Ostik::Soap::Test::ListenOnLoopback(socket.GetPtr())),
          service(Quillet::Http::CreateHttpSvc(socket.GetPtr(), nullptr,
                                               Quillet::Http::GetEnabledResponseHeaders(),
                                               Quillet::Service::GetApp()->GetConfig())) {
        service->SetDefaultRequestHandler(handler);
        service->Start();
    }
    ~LoopbackService() { service->Stop(); }

    Ref<Quillet::System::TCPServerSocket> socket;
    const uint16_t port;
    Ref<Quillet::Http::HttpSvc> service;
};

std::string PlainServiceOverBothProtocols() {
    Ref<PlainHandler> handler(new PlainHandler());
    LoopbackService served(handler.GetPtr());
    const uint16_t port = served.port;
    std::string failure;

    int status;
    const std::string h2 = Ostik::Soap::Test::RunCommand(
        "curl -s -i --max-time 10 --http2-prior-knowledge http://127.0.0.1:" +
            std::to_string(port) + "/h2",
        status);
    if (h2.find("HTTP/2 200") == std::string::npos ||
        h2.find("plain /h2") == std::string::npos)
        failure += "HTTP/2 on a plain service: " + h2 + "\n";

    // The client makes its socket through the system factory.
    Ref<Quillet::Http::ConnectionSpec> spec;
    Quillet::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
    Ref<Quillet::Http::UserAgent> agent;
    Quillet::Http::CreateUserAgent(spec.GetPtr(), agent);
    Ref<Quillet::Http::ClientRequest> get;
    Quillet::Http::CreateClientRequest(static_cast<uint32_t>(Quillet::Http::Method::Get),
                                       "/h1", get);
    Ref<Quillet::Http::ClientResponse> response;
    agent->SendRequest(get.GetPtr(), response);
    uint32_t code = 0;
    std::string reason, body;
    response->GetStatusLine(code, reason);
    char buffer[256];
    for (int32_t n; (n = response->Read(buffer, sizeof buffer)) != -1;)
        body.append(buffer, n);
    if (code != 200 || body != "plain /h1")
        failure += "HTTP client: " + std::to_string(code) + " " + body + "\n";
    return failure;
}

TEST(CoreStartup, EveryLayerOfAStartedProcessServes) {
    ScratchDir dir;
    const std::string report = QelTest::RunInChild([&]() -> std::string {
        if (!std::freopen("/dev/null", "w", stdout)) return "stdout";
        SrvTest::RegisterModules();
        Ostik::StartCoreLayers(
            kProduct,
            WriteConfig(
                dir.path,
                "<quillet><impersonate>true</impersonate></quillet>"
                "<ostik><MoRef><useFakeServerGuid>true</useFakeServerGuid></MoRef>"
                "</ostik>"));
        std::string failure;
        if (!Quillet::GetSessionPool()) return "no session pool";
        Ref<Quillet::Impersonate::ImpersonateManager> impersonation;
        Quillet::Impersonate::GetImpersonateManager(impersonation);
        if (!impersonation) failure += "impersonation not set up\n";
        Ostik::MoRefStripedHashMap& table = Ostik::MoRefStripedHashMap::Get();
        if (!table.IsStarted() || !table.UsesFakeServerGuid())
            failure += "reference table not started with its setting\n";
        // The plain service first: the SOAP one would switch HTTP/2 on itself.
        failure += PlainServiceOverBothProtocols();
        failure += LoginFromPython();
        return failure;
    });
    EXPECT_EQ(report, "");
}

TEST(CoreStartup, StreamTimeoutsFireWhileHandlersHoldEveryWorker) {
    constexpr int kWorkers = 6;
    ScratchDir dir;
    const std::string report = QelTest::RunInChild([&]() -> std::string {
        Ostik::StartCoreLayers(
            kProduct,
            WriteConfig(dir.path, "<quillet><threadPool><maxThreads>" +
                                      std::to_string(kWorkers) +
                                      "</maxThreads></threadPool><http><readTimeoutMs>"
                                      "1000</readTimeoutMs></http></quillet>"));
        Ref<UploadHandler> handler(new UploadHandler());
        LoopbackService served(handler.GetPtr());
        return StalledUploadsTimeOut(served.port, kWorkers);
    });
    EXPECT_EQ(report, "");
}

// Without the setting the table starts with the real server GUIDs.
TEST(CoreStartup, ReferenceTableDefaultsToRealServerGuids) {
    ScratchDir dir;
    const std::string report = QelTest::RunInChild([&]() -> std::string {
        Ostik::StartCoreLayers(kProduct, WriteConfig(dir.path, ""));
        Ostik::MoRefStripedHashMap& table = Ostik::MoRefStripedHashMap::Get();
        if (!table.IsStarted()) return "not started";
        return table.UsesFakeServerGuid() ? "fake GUIDs without the setting" : "";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
