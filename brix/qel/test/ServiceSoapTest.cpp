// The agent's SOAP service on loopback against an independent python3 client
// that plays the management server: the login goes through lumdsim's
// credentials and the agent's own connection to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/QelOstik.h"
#include "brix/qel/QelDiagnostics.h"
#include "brix/qel/QelServiceImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/test/FakeCluster.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;

TEST(QelServiceSoap, TheManagementServerLogsInPushesAndReads) {
    Ostik::SetFeatureSwitchHook([](const std::string& f) { return f == "PRAVL_FSS"; });
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    const fs::path dir = fs::path(KvxTest::TempDir()) / "service";
    fs::create_directories(dir / "ssl");
    LumdsimTest::LumdsimProcess lumdsim(dir, {"--account", "admin:secret"});
    fs::copy_file(lumdsim.cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumdsim.key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    HalCnx::Init();
    QelInvtHost::Init();
    KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());

    Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster());
    QelServiceLinks links = QelDefaultServiceLinks();
    links.cluster = [&cluster] { return cluster.GetPtr(); };
    ASSERT_TRUE(QelOstik::Init());
    ASSERT_TRUE(QelDebugManager::Init());
    ASSERT_TRUE(QelServiceImpl::Init(links));
    ASSERT_TRUE(LogsvcManager::Init());
    ASSERT_TRUE(QelMoProfiler::Init());
    ASSERT_TRUE(QelProfiler::Init());
    ASSERT_TRUE(QelProfileManager::Init());
    LogsvcManager::Register();
    // Loggers for the level changes: a child follows, one at quiet stays.
    Quillet::Service::Logger* diag = nullptr;
    Quillet::Service::Logger* quiet = nullptr;
    Quillet::Service::MakeModuleLogger(diag, "QelDiag", Quillet::Service::Level::Info);
    Quillet::Service::MakeModuleLogger(quiet, "QelDiagQuiet", Quillet::Service::Level::Quiet);
    Ref<Quillet::Service::Logger> child;
    Quillet::Service::CreateLogger(child, diag, "QelDiag.child");
    ASSERT_TRUE(QelServiceImpl::StartInstance());
    const uint16_t port = Quillet::System::Test::FreePort();
    ASSERT_TRUE(QelOstik::Start(port));

    const std::string command =
        "python3 " + std::string(QEL_SOURCE_DIR) + "/brix/qel/test/service_client.py --port " +
        std::to_string(port) + " --user admin --password secret --lumd-port " +
        std::to_string(lumdsim.Port("sdk"));
    int status = -1;
    const std::string output = Ostik::Soap::Test::RunCommand(command, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(cluster->hostId, "host-1");
    EXPECT_EQ(cluster->calls, (std::vector<std::string>{"hostList 3", "clusterConfig 5"}));
    KvxOstik::Stop();
    KvxOstik::SetAdaptersStarted(false);
}

}  // namespace
