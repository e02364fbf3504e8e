// A failover command from a python master, run on this host against a
// lumdsim process: the VMs are powered on (or fail to), and their outcome
// comes back to the master as type 13 updates.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/execution/test/PeerProcess.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "kvx/common/KvxWorkItem.h"

namespace {

using namespace Brix::Execution;
using Quillet::Ref;

}  // namespace

TEST(ExecutionLumd, ACommandFromTheMasterPowersTheVmsOnAndTheMasterLearnsTheOutcome) {
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("execution-lumd");
    ASSERT_NE(env.inventory, nullptr);
    auto* inventory = env.inventory;
    auto* lumd = env.lumd;
    KvxTest::LogCapture log;
    // Two VMs left off by their failed host; the first power-on fails.
    // And one whose files lie on the datastore, registered nowhere.
    lumd->Control("/vm/create", R"({"datastore":"ds1","name":"fresh","register":false})");
    const std::vector<std::string> paths = {InventoryTest::AddLocalVm(env, "bad"),
                                            InventoryTest::AddLocalVm(env, "good"),
                                            (env.dir / "volumes/ds1/fresh/fresh.tqx").string()};
    lumd->Control("/fault", R"({"method":"PowerOnVM_Task","mode":"failTask","fault":"InsufficientResourcesFault"})");

    Ref<ExecutionManagerImpl> manager;
    static FailoverHost host = InventoryFailoverHost(*inventory, Brix::MakeProcessAgentContext());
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
        [&](MsgLib::Acceptor*, MsgConnection* connection,
            MsgLib::DeadConnectionCallback& dead) {
            std::lock_guard<std::mutex> hold(lock);
            fromMaster = connection;
            dead = [](MsgConnection*) {};
            accepted.notify_all();
        },
        acceptor, Brix::ProcessTimers());

    ExecutionPeers peers;

    peers.nowUs = [] { return int64_t{0}; };  // pending actions never age here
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
        ExecutionTest::RunPeer("timeout 60 python3 " + std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py exec-master " +
            std::to_string(port) + " host-1:1:abc " + paths[0] + " " + paths[1] + " " + paths[2]);
    EXPECT_NE(out.find("failed " + paths[0] + " zund.fault.InsufficientResourcesFault"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("completed " + paths[1] + " host-1:1:abc-1 host-7"), std::string::npos) << out;
    EXPECT_NE(out.find("completed " + paths[2] + " host-1:1:abc-2 host-7"), std::string::npos) << out;
    const std::string state = lumd->State();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "LOG:\n%s\n", log.Get().c_str());
    EXPECT_NE(state.find("\"method\":\"PowerOnVM_Task\""), std::string::npos);
    EXPECT_NE(state.find("\"method\":\"ReconfigVM_Task\""), std::string::npos);
    // The registered VM runs here, known to the inventory by its file's path.
    const size_t fresh = state.find("\"name\":\"fresh\"");
    ASSERT_NE(fresh, std::string::npos) << state;
    EXPECT_NE(state.find("\"powerState\":\"poweredOn\"", fresh), std::string::npos) << state;
    EXPECT_NE(state.find("\"method\":\"RegisterV"), std::string::npos) << state;
    Ref<Brix::Inventory::Vm> registered;
    EXPECT_TRUE(inventory->GetLocalVmCopy(paths[2], registered));

    // The registration reports lumd's id of the VM it registered.
    lumd->Control("/vm/create", R"({"datastore":"ds1","name":"reg","register":false})");
    std::promise<std::string> registering;
    host.registerVm(
        "[ds1] reg/reg.tqx", [&](const std::string& id) { registering.set_value(id); },
        [&](const std::string& fault) { registering.set_value("fault " + fault); });
    auto result = registering.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string id = result.get();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.rfind("fault", 0), std::string::npos) << id;
    EXPECT_NE(lumd->State().find("\"" + id + "\""), std::string::npos) << id;

    // A failover's checks between its tasks read the VM's configuration and
    // runtime as the host's updates brought them: with every property read
    // on lumd failing, they still answer for a VM the updates brought, and
    // fail for one they did not.
    for (const char* read : {"GetRuntime", "GetConfig"})
        lumd->Control("/fault", std::string(R"({"method":")") + read +
                                    R"(","mode":"fail","fault":"HostCommunication","times":"0"})");
    struct Check {
        const char* what;
        std::function<std::string(const std::string&)> run;
    } checks[] = {
        {"cleanly powered off",
         [](const std::string& vm) {
             bool clean = true;
             const std::string fault = host.cleanlyPoweredOff(vm, clean);
             return fault.empty() ? std::string(clean ? "clean" : "not clean") : fault;
         }},
        {"FT secondary", [](const std::string& vm) {
             bool secondary = true;
             const std::string fault = host.ftSecondary(vm, secondary);
             return fault.empty() ? std::string(secondary ? "secondary" : "not secondary") : fault;
         }},
    };
    // fresh: registered by its failover, powered on here.
    const std::string expected[] = {"not clean", "not secondary"};
    for (size_t i = 0; i < std::size(checks); ++i) {
        EXPECT_EQ(checks[i].run(paths[2]), expected[i]) << checks[i].what;
        EXPECT_NE(checks[i].run("/tarvo/volumes/ds1/none/none.tqx"), expected[i])
            << checks[i].what;
    }
    // After a reload lumd may know more than the updates told yet: asked.
    // good was registered before its failover, which reloaded it.
    EXPECT_EQ(host.reload(paths[2]), "");
    for (const std::string& vm : {paths[1], paths[2]})
        for (size_t i = 0; i < std::size(checks); ++i)
            EXPECT_EQ(checks[i].run(vm), "pravl.fault.HostCommunication") << checks[i].what;
    lumd->Control("/fault/clear", "{}");

    // An FT primary here starts its secondary through lumd; the secondary
    // host's first address cannot be reached, its second can. lumd tells of
    // no FT configuration, so the secondary's path and the host list are
    // the test's.
    const std::string primary = InventoryTest::AddLocalVm(env, "prim");
    static SecondaryHost secondary = InventorySecondaryHost(*inventory);
    secondary.lookup = [](const std::string&, std::string& cfg) {
        cfg = "[ds1] prim/prim-sec.tqx";
        return true;
    };
    std::promise<void> ended;
    secondary.hostInfo = [](const std::string&, std::vector<std::string>& addresses,
                            std::string& thumbprint) {
        addresses = {"127.0.0.2", "127.0.0.3"};
        thumbprint = "AB:CD";
        return true;
    };
    secondary.completed = [&ended](const Ref<CommandAction>&) { ended.set_value(); };
    lumd->Control("/fault", R"({"method":"FTManagerStartSecondaryOnRemoteHost_Task","mode":"failTask","fault":"HostConnectFault"})");
    Ref<StartSecondaryAction> start(
        new StartSecondaryAction(primary, "host-1:2:def", "host-3", 8300, &secondary));
    start->Execute();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::string described;
    start->Describe(described);
    EXPECT_TRUE(start->Succeeded()) << described;
    const std::string tasks = lumd->State();
    size_t starts = 0;
    const std::string task = R"("method":"FTManagerStartSecondaryOnRemoteHost_Task")";
    for (size_t at = tasks.find(task); at != std::string::npos; at = tasks.find(task, at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << tasks;

    MsgLib::RegisterMsgTypeListener(12, {});
    MsgLib::RegisterMsgTypeListener(13, {});
    acceptor->Close();
}

// The failover host times its waits on the agent context's clock, so agents
// sharing a process each keep their own time.
TEST(ExecutionLumd, TheFailoverHostReadsTheContextsClock) {
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("execution-clock");
    ASSERT_NE(env.inventory, nullptr);
    Brix::SteppableScheduler clock(42'000'000);
    FailoverHost host = InventoryFailoverHost(
        *env.inventory, new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
    EXPECT_EQ(host.nowUs(), 42'000'000);
    clock.Step(3'000'000);
    EXPECT_EQ(host.nowUs(), 45'000'000);
}

// Undoing a registration of a VM the host no longer knows is logged as an
// invalid path, not as a failure of the host.
TEST(ExecutionLumd, UnregisteringAnUnknownVmIsLoggedAsAnInvalidPath) {
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("execution-unregister");
    ASSERT_NE(env.inventory, nullptr);
    Brix::Execution::ExecutionLogger()->SetLevel(Quillet::Service::Level::Verbose);
    FailoverHost host = InventoryFailoverHost(*env.inventory, Brix::MakeProcessAgentContext());
    KvxTest::LogCapture log;
    host.unregister("/tarvo/volumes/ds1/gone/gone.tqx");
    EXPECT_TRUE(log.Contains("Failed to unregister VM having invalid cfgPath=/tarvo/volumes/ds1/gone/gone.tqx"))
        << log.Get();
    EXPECT_FALSE(log.Contains("Failed to unregister VM cfgPath=")) << log.Get();
}
