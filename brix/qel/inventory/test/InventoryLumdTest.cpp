// The inventory module's start against a lumdsim process: Init and Start
// connect to it through the host abstraction, the connection step makes
// the local host live, and the election that the cluster manager runs
// follows the connection and opens the agent's firewall through lumd.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/test/ElectionFixture.h"
#include "brix/qel/cluster/test/HostListPush.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::Notification;
using Quillet::Ref;
using namespace std::chrono_literals;

LumdsimTest::LumdsimProcess* g_lumdsim = nullptr;

class CnxRecorder : public Brix::Notifications::NotificationHandler<HostAgentCnxChange>,
                    public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<HostAgentCnxChange>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& change : notification->changes) states.push_back(change->state);
        changed.notify_all();
    }
    bool WaitForConnected() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [&] {
            return !states.empty() && states.back() == 2u;
        });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> states;
};

// lumdsim, the pinned certificate and the inventory's Init, once per
// process; the connection is started by the test.
void InitOnce() {
    if (g_lumdsim) return;
    // The agent ships with version negotiation off; it is on here, so that
    // the connection meets a service that negotiates (and one that fails to).
    Ostik::SetFeatureSwitchHook([](const std::string& feature) { return feature == "PRAVL_FSS"; });
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    const fs::path dir = KvxTest::TempDir() + "/inventory-lumd";
    fs::create_directories(dir / "ssl");
    // Stopped at exit: the connection's threads outlive the test.
    g_lumdsim = new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
    std::atexit([] { delete g_lumdsim; });
    fs::copy_file(g_lumdsim->cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(g_lumdsim->key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    ASSERT_TRUE(Brix::Inventory::InventoryManager::Init(Brix::MakeProcessAgentContext()));
    // lumd's port is the one that the management server's login used.
    bool admin = false;
    HalCnx::Authenticate("admin", "secret", g_lumdsim->Port("sdk"), admin);
}

TEST(InventoryLumd, StartingTheModuleConnectsToLumdAndLetsTheElectionOpenTheFirewall) {
    InitOnce();
    LumdsimTest::LumdsimProcess* lumdsim = g_lumdsim;
    Ref<CnxRecorder> recorder(new CnxRecorder);
    ASSERT_TRUE(Notification<HostAgentCnxChange>::AddListener(recorder.GetPtr()));
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
        Brix::Inventory::InventoryManager::GetInstance());
    ASSERT_NE(inventory, nullptr);

    // The cluster manager as the module rows make it, its election not run
    // by a thread of its own but passed by hand.
    using namespace Brix::Cluster;
    ClusterSettings settings;
    settings.useSSL = false;
    settings.ioThreads = 1;
    settings.ioRetryThreads = 1;
    settings.election.udpPort = QelElectionTest::FreeUdpPort();
    settings.election.tcpPort = settings.election.udpPort;
    Ref<ClusterManagerImpl> cluster(new ClusterManagerImpl(settings, 0));
    cluster->SetHostId("host-a");
    auto hosts = std::make_shared<ClusterHostList>();
    hosts->version = 1;
    hosts->faultDomainId = "domain-1";
    hosts->hosts = {{"host-a", "a", {"127.0.0.1"}, "", false, {}, {}, {}, {}}};
    cluster->Initialize(hosts);
    Brix::Inventory::JoinClusterToInventory(*cluster, *inventory);
    ClusterElection* election = cluster->GetElection();
    ASSERT_TRUE(election->GetUninitializedReasons() & kReasonHostAgent);

    EXPECT_TRUE(inventory->Start());
    ASSERT_TRUE(recorder->WaitForConnected());
    // The election hears of the connection after this recorder.
    ASSERT_TRUE(QelElectionTest::WaitUntil(
        [&] { return !(election->GetUninitializedReasons() & kReasonHostAgent); }));

    Ref<Brix::Inventory::Host> local;
    inventory->GetHostCopy("__localhost__", local);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->state, Brix::SlaveInfo::Live);
    EXPECT_EQ(local->lumdHttpPort, static_cast<int32_t>(HalCnx::GetHttpProxyPort()));
    Notification<HostAgentCnxChange>::RemoveListener(recorder.GetPtr());

    // Once nothing else holds it back, the election opens the firewall; lumd
    // refusing keeps it Uninitialized with the firewall's reason.
    election->ClearUninitializedReason(kReasonTcpSockets);
    election->UpdateDatastoreCount(1);
    auto qelEnabled = [&] {
        return lumdsim->State().find("{\"key\":\"qel\",\"enabled\":true}") !=
               std::string::npos;
    };
    lumdsim->Control("/fault", "{\"method\":\"EnableRuleset\"}");
    election->Poll(1'000'000);
    EXPECT_EQ(election->GetUninitializedReasons(), kReasonFirewall);
    EXPECT_EQ(election->GetState(), ElectionState::Uninitialized);
    EXPECT_FALSE(qelEnabled());
    // A new host list tries again; now lumd opens it and the election runs.
    auto again = std::make_shared<ClusterHostList>(*hosts);
    again->version = 2;
    election->SetHostList(again);
    election->Poll(2'000'000);
    EXPECT_EQ(election->GetUninitializedReasons(), 0u);
    EXPECT_EQ(election->GetState(), ElectionState::Startup);
    EXPECT_TRUE(qelEnabled());
}

// A service that shares no version of the management API with the agent
// still takes the management server's login, in a fixed version.
TEST(InventoryLumd, AuthenticationFallsBackToAFixedVersionWhenNoneIsShared) {
    InitOnce();
    g_lumdsim->Control("/fault", R"({"method":"selectCommonVersions"})");
    bool admin = false;
    EXPECT_TRUE(HalCnx::Authenticate("admin", "secret", g_lumdsim->Port("sdk"), admin));
    EXPECT_TRUE(admin);
    g_lumdsim->Control("/fault/clear", "{}");
}

std::string IdOf(const std::string& created) {
    const size_t key = created.find("\"id\"");
    const size_t open = created.find('"', created.find(':', key) + 1);
    return created.substr(open + 1, created.find('"', open + 1) - open - 1);
}

// Whether the task ended in success, once it ended (lumdsim's tasks run on
// after the call that made them).
bool TaskSucceeded(Ostik::MoRef* task) {
    if (!task) return false;
    Ref<Zund::TaskInfo> info = LumdsimTest::EndedTaskInfo([task](Ref<Zund::TaskInfo>& out) {
        HalCnx::GetStub<Zund::TaskStub>(Zund::Task::_GetStaticType(), task)->GetInfo(out);
    });
    return info && info->state == Zund::TaskInfo_::State::success;
}

TEST(InventoryLumd, TheDirectOperationsActOnVmsOfThisHostThroughLumd) {
    InitOnce();
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
        Brix::Inventory::InventoryManager::GetInstance());
    ASSERT_TRUE(inventory);
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(inventory->Start());
    }
    ASSERT_TRUE(QelInvtHost::IsConnected());
    LumdsimTest::LumdsimProcess& lumd = *g_lumdsim;
    const std::string moId =
        IdOf(lumd.Control("/vm/create", "{\"name\":\"direct\",\"datastore\":\"ds1\"}"));
    {
        KvxMutex::Locker hold(inventory->GetInventoryLock());
        Ref<Brix::Inventory::Vm> local(new Brix::Inventory::Vm("vm-local"));
        local->localLumdMoId = moId;
        inventory->AddVmToHost(local, "__localhost__", moId);
        inventory->AddVmToHost(new Brix::Inventory::Vm("vm-remote"), "host-b", "vm-9");
    }

    // Only a VM registered on this host is acted on.
    for (const char* id : {"vm-unknown", "vm-remote"}) {
        SCOPED_TRACE(id);
        try {
            inventory->ReportFailoverCompleted(id);
            ADD_FAILURE() << "no InvalidKey";
        } catch (const Zund::Fault::InvalidKey::Exception& e) {
            EXPECT_EQ(e.GetFault()->key, id);
        }
    }

    Ref<Ostik::MoRef> task;
    inventory->PowerOn("vm-local", task);
    EXPECT_TRUE(TaskSucceeded(task.GetPtr()));
    EXPECT_FALSE(inventory->WasCleanlyPoweredOff("vm-local"));
    lumd.Control("/vm/power", "{\"name\":\"direct\",\"state\":\"off\"}");
    // A user's power-off through the host's API.
    EXPECT_TRUE(inventory->WasCleanlyPoweredOff("vm-local"));
    Ref<Zund::Vm::ConfigInfo> config;
    inventory->GetVmConfig("vm-local", config);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, "direct");
    Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec());
    inventory->Reconfigure("vm-local", spec.GetPtr(), task);
    EXPECT_TRUE(TaskSucceeded(task.GetPtr()));
    lumd.Control("/vm/question",
                 "{\"name\":\"direct\",\"id\":\"q1\",\"text\":\"go?\",\"choices\":\"0,1\"}");
    inventory->AnswerVm("vm-local", "q1", "1");
    EXPECT_NE(lumd.State().find("\"lastAnswer\":\"1\""), std::string::npos);
    inventory->ReloadVm("vm-local");
    inventory->ReportFailoverCompleted("vm-local");
    inventory->UnregisterVm("vm-local");
    EXPECT_EQ(lumd.State().find("\"name\":\"direct\""), std::string::npos);
    inventory->RegisterVm("[ds1] direct/direct.tqx", std::string("direct"), task);
    EXPECT_TRUE(TaskSucceeded(task.GetPtr()));
    EXPECT_NE(lumd.State().find("\"name\":\"direct\""), std::string::npos);

    EXPECT_TRUE(inventory->IsLumdVersionSupported(HalCnx::GetNegotiatedVersion().GetPtr()));
    EXPECT_FALSE(inventory->IsLumdVersionSupported(nullptr));
}

// Polls lumdsim's state until it holds exactly thumbprints under the
// agent's owner tag (30 seconds at most: a reconnection waits for the
// connection's monitor).
bool LumdTrusts(const std::vector<std::string>& thumbprints) {
    std::string expected = "\"ownerTag\":\"Tolvex.Hova.Ft\",\"thumbprints\":[";
    for (size_t i = 0; i < thumbprints.size(); ++i)
        expected += (i ? ",\"" : "\"") + thumbprints[i] + "\"";
    expected += "]";
    for (int i = 0; i < 300; ++i) {
        if (g_lumdsim->State().find(expected) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "expected " << expected << " in " << g_lumdsim->State();
    return false;
}

// The cluster manager gives lumd the thumbprints of the host list's hosts
// after each change of the list, taking back those of a host that left, and
// all of them again once lumd is back from a restart that lost them.
TEST(InventoryLumd, TheHostListsThumbprintsReachLumdAfterAChangeAndAfterAReconnect) {
    InitOnce();
    KvxTest::SetConfig(KvxConfig::TranslateKey("qel.lumdMonitorPeriod"), "1");
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
        Brix::Inventory::InventoryManager::GetInstance());
    ASSERT_TRUE(inventory);
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(inventory->Start());
    }
    ASSERT_TRUE(QelElectionTest::WaitUntil([] { return QelInvtHost::IsConnected(); }));

    using namespace Brix::Cluster;
    const fs::path dir = KvxTest::TempDir() + "/inventory-lumd-thumbprints";
    fs::create_directories(dir);
    ClusterSettings settings;
    settings.useSSL = false;
    settings.ioThreads = 1;
    settings.ioRetryThreads = 1;
    settings.configDirectory = dir.string() + "/";
    settings.tcpPort = 0;
    settings.election.udpPort = QelElectionTest::FreeUdpPort();
    Ref<ClusterManagerImpl> cluster(new ClusterManagerImpl(settings, 0));
    cluster->SetHostId("host-1");
    auto hosts = [](int64_t version, std::vector<int> members) {
        auto list = std::make_shared<ClusterHostList>();
        list->version = version;
        list->faultDomainId = "domain-1";
        for (int n : members) {
            const std::string id = "host-" + std::to_string(n);
            list->hosts.push_back(
                {id, id, {"127.0.0.1"}, "AA:BB:0" + std::to_string(n), false, {}, {}, {}, {}});
        }
        return list;
    };
    cluster->Initialize(hosts(0, {}));
    Brix::Inventory::JoinClusterToInventory(*cluster, *inventory);
    cluster->GetIoWorkQueue()->Start(false);
    cluster->GetMembershipQueue()->Start(false);

    ClusterTest::PushHostList(*cluster, *hosts(1, {1, 2}));
    EXPECT_TRUE(LumdTrusts({"AA:BB:01", "AA:BB:02"}));
    ClusterTest::PushHostList(*cluster, *hosts(2, {1, 3}));
    EXPECT_TRUE(LumdTrusts({"AA:BB:01", "AA:BB:03"}));

    const uint16_t port = g_lumdsim->Port("sdk");
    g_lumdsim->Stop(SIGKILL);
    ASSERT_TRUE(QelElectionTest::WaitUntil([] { return !QelInvtHost::IsConnected(); }));
    g_lumdsim->Start(port);
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    EXPECT_TRUE(LumdTrusts({"AA:BB:01", "AA:BB:03"}));
    cluster->Stop();
    fs::remove_all(dir);
}

}  // namespace
