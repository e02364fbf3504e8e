// WaitForUpdatesEx end to end: an independent python3 SOAP client (standard
// library only) watches an object served by the collector front over SOAP
// on HTTP on loopback, and is answered when the object changes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/soap/service/SoapRequestHandler.h"
#include "ostik/soap/service/SoapSessions.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"

namespace {

namespace fs = std::filesystem;
using namespace Ostik;
using namespace Ostik::PropertyCollectorInt;
using Quillet::Ref;

uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class WatcherAuth final : public Quillet::SessionAuthData, public Quillet::ObjectImpl {
public:
    std::string GetUserName() override { return "watcher"; }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}
};

// The test service logs every caller in on its first call, so that its
// session is kept; then the registry serves the call.
class LoggingInServer final : public AdapterServer, public Quillet::ObjectImpl {
public:
    explicit LoggingInServer(RegistryAdapterServer* registry) : _registry(registry) {}
    void Invoke(Activation* activation) override {
        if (!activation->GetSession()->HasAuthData()) {
            activation->GetSession()->SetAuthData(Quillet::MakeRef<WatcherAuth>().GetPtr());
        }
        _registry->Invoke(activation);
    }
    void InvokeAndWait(Activation* activation) override { Invoke(activation); }

private:
    Ref<RegistryAdapterServer> _registry;
};

TEST(CollectorSoapTest, WaitForUpdatesExSeesTheObjectChange) {
    char pattern[] = "/tmp/pcSoapXXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    std::ofstream(dir / "qel.cfg") << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
                                   << dir.string() << "</directory><name>pcSoap</name><level>info</level></log>"
                                   << "</ConfigRoot>\n";
    Quillet::Service::InitApp(nullptr, (dir / "qel.cfg").string());
    Quillet::System::RegisterTcpSocketCreators();
    PcTest::RegisterPcTestModule();
    Ref<Quillet::SessionPool> pool;
    Quillet::CreateSessionPool(nullptr, pool);
    Soap::Service::SetSessionPool(pool.GetPtr());

    Ref<RegistryAdapterServer> registry(new RegistryAdapterServer());
    RegistryAdapterServer::InstallAccessPolicy();
    Ref<PropertyCollectorSingleton> front;
    CreatePropertyCollectorSingleton("propertyCollector", registry.GetPtr(), front);
    registry->RegisterObject(front.GetPtr());
    Ref<PcTest::TestNode> node(new PcTest::TestNode("pctest.Node", "n1"));
    node->state.name = "first";
    registry->RegisterObject(node.GetPtr());

    Ref<Quillet::System::TCPServerSocketAsio> socket(new Quillet::System::TCPServerSocketAsio());
    const uint16_t port = FreePort();
    socket->Listen("127.0.0.1", port);
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "CollectorSoapTest");
    Ref<LoggingInServer> server(new LoggingInServer(registry.GetPtr()));
    Ref<Soap::Adapter> adapter;
    Soap::CreateAdapterOnHttpServer(adapter, logger.GetPtr(), "", server.GetPtr(), socket.GetPtr(), "");
    const Version* version = VersionMap::Get()->FindVersion("pctest.version.version1");
    ASSERT_NE(version, nullptr);
    adapter->AddSupportedVersion(logger.GetPtr(), version, true);
    adapter->Start();
    Ref<Soap::SupportedVersion> supported = Soap::CreateSupportedVersion(logger.GetPtr(), version);

    const std::string command = "python3 " + std::string(QEL_SOURCE_DIR) +
                                "/tests/peers/property_collector_client.py --port " + std::to_string(port) +
                                " --namespace " + supported->GetNamespaceKey() +
                                " --action " + supported->GetVersionUri() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        if (std::string(line) != "WAITING\n") continue;
        // Change the object once the client's wait is parked in its collector.
        Ref<PropertyCollectorImpl> collector;
        for (int i = 0; i < 1000 && !(collector && collector->HasIdleWait()); ++i) {
            std::vector<Ref<Quillet::Session>> sessions;
            pool->GetSessions(sessions);
            for (auto& session : sessions) {
                Ref<Quillet::SessionObject> stored;
                session->GetSessionObject("PropertyCollector", stored);
                if (auto* found = dynamic_cast<PropertyCollectorImpl*>(stored.GetPtr())) collector = found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(collector && collector->HasIdleWait());
        node->state.name = "second";
        node->RecordOp(PropertyJournal::ASSIGN, "name");
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    adapter->Stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
