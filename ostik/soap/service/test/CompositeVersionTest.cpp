// The SOAP adapter with composite versions switched on (a process of its
// own, since the switch is read once when the type system starts): the first
// adapter puts the version-namespace object into the adapter server, every
// adapter accepts calls in the infrastructure version, and a python3 client
// negotiates versions over loopback.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"
#include "ostik/soap/service/SoapSessions.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/SystemFactory.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;
using namespace Ostik;

bool CompositeVersionsOn(const std::string& feature) {
    return feature == "PRAVL_FSS";
}

class CompositeVersionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/soapCompositeXXXXXX";
        s_dir = ::mkdtemp(pattern);
        const fs::path config = s_dir / "qel.cfg";
        std::ofstream(config)
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
            << s_dir.string() << "</directory><name>soapComposite</name></log></ConfigRoot>\n";
        Quillet::Service::InitApp(nullptr, config.string());
        Quillet::System::RegisterTcpSocketCreators();
        SetFeatureSwitchHook(&CompositeVersionsOn);
        SrvTest::RegisterModules();
        Quillet::CreateSessionPool(nullptr, s_pool);
        Soap::Service::SetSessionPool(s_pool.GetPtr());
        s_registry = Quillet::MakeRef<RegistryAdapterServer>();
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(s_dir, ignored);
    }

    // An adapter serving srvtest on a loopback port; its port.
    uint16_t StartAdapter(Ref<Soap::Adapter>& adapter) {
        Ref<Quillet::System::TCPServerSocket> socket(new Quillet::System::TCPServerSocketAsio());
        const uint16_t port = Soap::Test::ListenOnLoopback(socket.GetPtr());
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateLogger(logger, "CompositeVersionTest");
        Soap::CreateAdapterOnHttpServer(adapter, logger.GetPtr(), "", s_registry.GetPtr(),
                                        socket.GetPtr(), "");
        adapter->AddVersion("srvtest");
        adapter->Start();
        return port;
    }

    static fs::path s_dir;
    static Ref<Quillet::SessionPool> s_pool;
    static Ref<RegistryAdapterServer> s_registry;
};

fs::path CompositeVersionTest::s_dir;
Ref<Quillet::SessionPool> CompositeVersionTest::s_pool;
Ref<RegistryAdapterServer> CompositeVersionTest::s_registry;

TEST_F(CompositeVersionTest, AdaptersServeVersionNegotiation) {
    ASSERT_TRUE(IsFeatureSwitchEnabled());
    Ref<Soap::Adapter> first;
    Ref<Soap::Adapter> second;
    const uint16_t ports[] = {StartAdapter(first), StartAdapter(second)};

    // One object for the process, registered by the first adapter.
    EXPECT_EQ(s_registry->Count(), 1u);
    const auto* type =
        AsManagedObjectType(TypeRegistry::Get()->GetType("pravl.infra.PravlNs"));
    Ref<ManagedObject> object;
    s_registry->LookupManagedObject(MoRef::Create(type, Infra::PravlNsImpl::kId).GetPtr(),
                                    object);
    EXPECT_NE(dynamic_cast<Infra::PravlNs*>(object.GetPtr()), nullptr);

    // Both adapters answer the negotiation in the infrastructure version.
    for (uint16_t port : ports) {
        const std::string script =
            std::string(QEL_SOURCE_DIR) + "/tests/peers/soap_server_client.py";
        int status = 0;
        const std::string output = Soap::Test::RunCommand(
            "python3 " + script + " --port " + std::to_string(port) + " negotiation", status);
        EXPECT_EQ(status, 0) << port << "\n" << output;
    }
    first->Stop();
    second->Stop();
}

}  // namespace
