// Two agents in one process, each over its own stand-in host service inside
// the test process: every call an agent's inventory makes, direct or through
// its operation queue, and its service's login checks reach its own agent's
// host, also while the other agent's connection is the process's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "tools/lumdsim/InProcessHost.h"
#include "tools/lumdsim/Objects.h"

// AgentPeersServiceLinks.cpp: the service object's default links of
// context's agent, connecting and checking a login.
bool ServiceLinksConnect(const Quillet::Ref<Brix::AgentContext>& context);
bool ServiceLinksCheckLogin(const Quillet::Ref<Brix::AgentContext>& context,
                            const std::string& user, const std::string& password);

namespace {

namespace fs = std::filesystem;
using Brix::Inventory::InventoryManagerImpl;
using Quillet::Ref;
using namespace std::chrono_literals;

using HalTest::InProcessEndpoints;

// An agent's context and inventory, whose connection reaches its own host,
// which takes the account "admin" with the host's name as its password.
struct Agent {
    Agent(const std::string& host, const fs::path& volumes)
        : service(SettingsFor(host, volumes)),
          context(new Brix::AgentContext(timers, [] { return int64_t{0}; }, nullptr)),
          inventory(new InventoryManagerImpl(context)) {
        Cnx().SetEndpoints(std::make_shared<InProcessEndpoints>(service.GetConnectionSpec()));
        // What InventoryManager::Init does for its agent.
        context->Peers().Install(static_cast<Brix::Inventory::InventoryManager*>(
            inventory.GetPtr()));
        context->Peers().Install(&Cnx());
    }
    ~Agent() { Cnx().Disconnected(); }

    static Lumdsim::Settings SettingsFor(const std::string& host, const fs::path& volumes) {
        Lumdsim::Settings settings;
        settings.volumes = volumes.string();
        settings.hostName = host;
        settings.heartbeatIntervalMs = 0;
        settings.accounts.push_back("admin:" + host);
        return settings;
    }

    HalConnection& Cnx() { return inventory->HostConnection(); }

    // The task's info once it has ended, read on this agent's host.
    Ref<Zund::TaskInfo> Ended(Ostik::MoRef* task) {
        Ref<Zund::TaskInfo> info;
        for (int i = 0; i < 1000 && task; ++i) {
            Cnx().GetStub<Zund::TaskStub>(Zund::Task::_GetStaticType(), task)->GetInfo(info);
            if (info && info->state != Zund::TaskInfo_::State::queued &&
                info->state != Zund::TaskInfo_::State::running)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return info;
    }

    // The inventory's record "vm-1" for the VM that lumd knows as moId.
    void Record(const std::string& moId) {
        KvxMutex::Locker hold(inventory->GetInventoryLock());
        Ref<Brix::Inventory::Vm> local(new Brix::Inventory::Vm("vm-1"));
        local->localLumdMoId = moId;
        inventory->AddVmToHost(local, "__localhost__", moId);
    }

    size_t HostVms() { return service.GetInventory().VmRefs()->GetLength(); }

    int64_t LockedPowerOns() {
        Lumdsim::Inventory& host = service.GetInventory();
        std::lock_guard<std::mutex> hold(host.mutex);
        return host.lockedPowerOns;
    }

    Brix::SteppableScheduler timers;
    Lumdsim::InProcessHost service;
    Ref<Brix::AgentContext> context;
    Ref<InventoryManagerImpl> inventory;
};

// Makes connection the process's, as the program's inventory does with its
// own, until it goes (before the agents, whose clocks the connection uses).
class ProcessConnection {
  public:
    explicit ProcessConnection(HalConnection& connection) { HalCnx::Install(&connection); }
    ~ProcessConnection() { HalCnx::Install(nullptr); }
};

class AgentHostsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { HalTest::SetUpSoap(); }

    void SetUp() override {
        volumes = fs::path(KvxTest::TempDir()) / "agent-hosts";
        fs::remove_all(volumes);
        fs::create_directories(volumes / "ds1" / "vm1");
        std::ofstream(volumes / "ds1" / "vm1" / "vm1.tqx") << "displayName = vm1\nuuid = 42\n";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(volumes, ignored);
    }

    fs::path volumes;
};

const char* const kVmPath = "[ds1] vm1/vm1.tqx";

TEST_F(AgentHostsTest, EachAgentsInventoryRegistersAndPowersOnOnItsOwnHost) {
    Agent a("host-a", volumes), b("host-b", volumes);
    ASSERT_TRUE(a.Cnx().Connect());
    ASSERT_TRUE(b.Cnx().Connect());
    ProcessConnection installed(a.Cnx());

    // Agent A, through the inventory's direct calls.
    Ref<Ostik::MoRef> task;
    a.inventory->RegisterVm(kVmPath, std::string("vm1"), task);
    Ref<Zund::TaskInfo> registered = a.Ended(task.GetPtr());
    ASSERT_TRUE(registered && registered->state == Zund::TaskInfo_::State::success);
    auto* onA = dynamic_cast<Ostik::MoRef*>(registered->result.GetPtr());
    ASSERT_TRUE(onA);
    a.Record(onA->GetId());
    a.inventory->PowerOn("vm-1", task);
    Ref<Zund::TaskInfo> powered = a.Ended(task.GetPtr());
    ASSERT_TRUE(powered);
    EXPECT_EQ(powered->state, Zund::TaskInfo_::State::success);

    // Agent B, through its operation queue, which runs on its agent's timers,
    // and whose tasks it follows on its own connection.
    std::promise<std::string> registeredOnB;
    b.inventory->RegisterVmAsync(
        kVmPath, std::string("vm1"), [&](const std::string& id) { registeredOnB.set_value(id); },
        [&](Quillet::Exception* e) { registeredOnB.set_value("failed: " + e->GetMessage()); });
    b.timers.RunDue();
    std::future<std::string> onB = registeredOnB.get_future();
    ASSERT_EQ(onB.wait_for(30s), std::future_status::ready);
    const std::string idOnB = onB.get();
    ASSERT_TRUE(b.service.GetInventory().FindVm(idOnB)) << idOnB;
    b.Record(idOnB);
    std::promise<std::string> poweredOnB;
    b.inventory->PowerOnAsync(
        "vm-1", [&] { poweredOnB.set_value("powered on"); },
        [&](Quillet::Exception* e) {
            auto* fault = dynamic_cast<Ostik::MethodFault::Exception*>(e);
            const bool locked =
                fault && dynamic_cast<Zund::Fault::FileLocked*>(fault->GetFault());
            poweredOnB.set_value(locked ? "file locked" : e->GetMessage());
        });
    b.timers.RunDue();
    std::future<std::string> powerOnB = poweredOnB.get_future();
    ASSERT_EQ(powerOnB.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(powerOnB.get(), "file locked");

    // Each host saw only its own agent's calls.
    EXPECT_EQ(a.HostVms(), 1u);
    EXPECT_EQ(b.HostVms(), 1u);
    EXPECT_EQ(a.service.GetInventory().FindVm(onA->GetId())->power,
              Zund::VirtualMachine_::PowerState::poweredOn);
    EXPECT_EQ(a.LockedPowerOns(), 0);
    EXPECT_EQ(b.LockedPowerOns(), 1);
}

// The service checks a login against its own agent's host; before its
// inventory made the agent's connection it has none, and never uses the
// installed one, another agent's.
TEST_F(AgentHostsTest, EachAgentsServiceChecksLoginsOnItsOwnHost) {
    Agent a("host-a", volumes), b("host-b", volumes);
    ProcessConnection installed(a.Cnx());
    for (Agent* agent : {&a, &b}) {
        ASSERT_TRUE(ServiceLinksConnect(agent->context));
        EXPECT_TRUE(agent->Cnx().IsConnected());
        const std::string host = agent->service.GetInventory().GetSettings().hostName;
        for (const std::string password : {"host-a", "host-b"}) {
            SCOPED_TRACE(password + " at " + host);
            EXPECT_EQ(ServiceLinksCheckLogin(agent->context, "admin", password),
                      host == password);
        }
    }
    const Ref<Brix::AgentContext> early(
        new Brix::AgentContext(a.timers, [] { return int64_t{0}; }, nullptr));
    EXPECT_FALSE(ServiceLinksConnect(early));
    EXPECT_FALSE(ServiceLinksCheckLogin(early, "admin", "host-a"));
}

}  // namespace
