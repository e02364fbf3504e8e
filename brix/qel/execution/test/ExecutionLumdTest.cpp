// A failover command from a python master, run on this host against a
// lumdsim process: the VMs are powered on (or fail to), and their outcome
// comes back to the master as type 13 updates.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <thread>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxWorkItem.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace Brix::Execution;
using Quillet::Ref;

std::string IdOf(const std::string& created) {
    const size_t key = created.find("\"id\"");
    const size_t open = created.find('"', created.find(':', key) + 1);
    return created.substr(open + 1, created.find('"', open + 1) - open - 1);
}

std::string RunPeer(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace

TEST(ExecutionLumd, ACommandFromTheMasterPowersTheVmsOnAndTheMasterLearnsTheOutcome) {
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    const fs::path dir = KvxTest::TempDir() + "/execution-lumd";
    fs::create_directories(dir / "ssl");
    // Stopped at exit: the connection's threads outlive the test.
    static LumdsimTest::LumdsimProcess* lumd =
        new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
    std::atexit([] { delete lumd; });
    fs::copy_file(lumd->cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumd->key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    ASSERT_TRUE(Brix::Inventory::InventoryManager::Init());
    bool admin = false;
    HalCnx::Authenticate("admin", "secret", lumd->Port("sdk"), admin);
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
        Brix::Inventory::InventoryManager::GetInstance());
    ASSERT_NE(inventory, nullptr);
    ASSERT_TRUE(inventory->Start());

    // Two VMs left off by their failed host; the first power-on fails.
    std::vector<std::string> paths;
    for (const char* name : {"bad", "good"}) {
        const std::string path = (dir / "volumes/ds1" / name / (std::string(name) + ".tqx")).string();
        const std::string moId = IdOf(lumd->Control(
            "/vm/create", std::string(R"({"datastore":"ds1","name":")") + name + "\"}"));
        KvxMutex::Locker hold(inventory->GetInventoryLock());
        Ref<Brix::Inventory::Vm> vm(new Brix::Inventory::Vm(path));
        vm->localLumdMoId = moId;
        inventory->AddVmToHost(vm, "__localhost__", moId);
        paths.push_back(path);
    }
    lumd->Control("/fault", R"({"method":"PowerOnVM_Task","mode":"failTask","fault":"InsufficientResourcesFault"})");

    Ref<ExecutionManagerImpl> manager;
    static FailoverHost host = InventoryFailoverHost(*inventory);
    host.completed = [&manager](const Ref<CommandAction>& action) { manager->OnActionCompleted(action); };
    host.monitorVm = [&manager](const std::string& id, bool on) { manager->MonitorVm(id, on); };
    host.isVmMonitored = [&manager](const std::string& id) { return manager->IsVmMonitored(id); };

    MsgLib::Init(false);
    Ref<MsgConnection> fromMaster;
    std::mutex lock;
    std::condition_variable accepted;
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor;
    MsgLib::Bind(
        "127.0.0.1", port,
        [&](MsgLib::Acceptor*, MsgConnection* connection, MsgLib::DeadConnectionCallback& dead) {
            std::lock_guard<std::mutex> hold(lock);
            fromMaster = connection;
            dead = [](MsgConnection*) {};
            accepted.notify_all();
        },
        acceptor);

    ExecutionPeers peers;
    peers.myHostId = [] { return std::string("host-7"); };
    peers.master = [&]() -> Ref<Brix::Cluster::ClusterMaster> {
        std::lock_guard<std::mutex> hold(lock);
        return new Brix::Cluster::ClusterMaster("host-1", fromMaster);
    };
    // The batch interval is the master's business; here each batch goes at once.
    peers.schedule = [](std::function<void()> work, int64_t) { KvxUtilScheduleWorkItem(work); };
    peers.actions.failover = [](const std::string& vmId, const std::string& opId, bool pmem,
                                double cpu, double mem) -> Ref<CommandAction> {
        return new FailoverAction(vmId, opId, pmem, cpu, mem, &host);
    };
    peers.run = [](const Ref<CommandAction>& action) {
        KvxUtilScheduleWorkItem([action] { action->Execute(); });
    };
    manager = new ExecutionManagerImpl(std::move(peers), nullptr);
    manager->SetClusterState(2);
    // One failover at a time, so that the failing power-on is the first VM's.
    Brix::HovaOptions options;
    options.perHostConcurrentFailoversLimit = 1;
    manager->ApplyClusterConfig(options);
    for (uint32_t type : {12u, 13u})
        MsgLib::RegisterMsgTypeListener(type, [&manager](MsgConnection* c, MsgLib::Msg* m) {
            manager->ProcessMsg(c, m);
        });

    const std::string out =
        RunPeer("timeout 60 python3 " + std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py exec-master " +
            std::to_string(port) + " host-1:1:abc " + paths[0] + " " + paths[1]);
    EXPECT_NE(out.find("failed " + paths[0] + " zund.fault.InsufficientResourcesFault"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("completed " + paths[1] + " host-1:1:abc-1 host-7"), std::string::npos) << out;
    const std::string state = lumd->State();
    EXPECT_NE(state.find("\"method\":\"PowerOnVM_Task\""), std::string::npos);
    EXPECT_NE(state.find("\"method\":\"ReconfigVM_Task\""), std::string::npos);
    MsgLib::RegisterMsgTypeListener(12, {});
    MsgLib::RegisterMsgTypeListener(13, {});
    acceptor->Close();
}
