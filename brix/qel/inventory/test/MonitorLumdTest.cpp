// The monitors against a lumdsim process: what lumdsim is told to change on
// its host reaches the inventory as change records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/DatastoreGoodness.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/VmMonitor.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::ExecutionInterrupt;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::VmStateChange;
using Brix::Notifications::Notification;
using Quillet::Ref;
using namespace std::chrono_literals;

// Keeps what a listener saw and lets the test wait for a condition on it.
template <class T>
class Recorder : public Brix::Notifications::NotificationHandler<T>, public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<T>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& change : notification->changes) seen.push_back(change);
        changed.notify_all();
    }
    bool WaitFor(const std::function<bool(const T&)>& match) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [&] {
            for (const auto& change : seen)
                if (match(*change)) return true;
            return false;
        });
    }
    // The first record from the index on that matches, once it came.
    Ref<T> WaitForFrom(size_t from, const std::function<bool(const T&)>& match) {
        std::unique_lock<std::mutex> hold(lock);
        Ref<T> found;
        changed.wait_for(hold, 10s, [&] {
            for (size_t i = from; i < seen.size() && !found; ++i)
                if (match(*seen[i])) found = seen[i];
            return found != nullptr;
        });
        return found;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Ref<T>> seen;
};

std::string IdOf(const std::string& created) {
    const size_t key = created.find("\"id\"");
    const size_t open = created.find('"', created.find(':', key) + 1);
    return created.substr(open + 1, created.find('"', open + 1) - open - 1);
}

class MonitorLumd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Bindings::RegisterAllSchemaModules();
        Ostik::EnableClientVersionNegotiation();
        KvxTest::ConfigPath();
        const fs::path dir = KvxTest::TempDir() + "/monitor-lumd";
        fs::create_directories(dir / "ssl");
        // Stopped at exit: the connection's threads outlive the tests.
        lumdsim = new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
        std::atexit([] { delete lumdsim; });
        fs::copy_file(lumdsim->cert, dir / "ssl" / "ozo.crt",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(lumdsim->key, dir / "ssl" / "ozo.key",
                      fs::copy_options::overwrite_existing);
        KvxCommon_InitSsl((dir / "ssl").string());
        ASSERT_TRUE(KvxdCert::Initialize());
        KvxCommon_CreateSslContexts();

        datastores = new Recorder<DsStateChange>;
        Notification<DsStateChange>::AddListener(datastores.GetPtr());
        hosts = new Recorder<HostStateChange>;
        Notification<HostStateChange>::AddListener(hosts.GetPtr());
        ASSERT_TRUE(Brix::Inventory::InventoryManager::Init(Brix::MakeProcessAgentContext()));
        bool admin = false;
        HalCnx::Authenticate("admin", "secret", lumdsim->Port("sdk"), admin);
        inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(
            Brix::Inventory::InventoryManager::GetInstance());
        ASSERT_NE(inventory, nullptr);
        ASSERT_TRUE(inventory->Start());
        interrupts = new Recorder<ExecutionInterrupt>;
        Notification<ExecutionInterrupt>::AddListener(interrupts.GetPtr());
        // The VM records go on to the inventory, whose apply step changes
        // them; the test sees copies of them as the monitor made them.
        vmStates = new Recorder<VmStateChange>;
        Brix::HalVmMonitor::Sources sources = inventory->VmMonitorSources();
        auto forward = sources.queueVmChanges;
        sources.queueVmChanges = [forward](const Brix::HalVmMonitor::StateList& changes) {
            std::vector<Ref<VmStateChange>> copies;
            for (const auto& change : changes) copies.emplace_back(new VmStateChange(*change));
            vmStates->Handle(Ref<Notification<VmStateChange>>(
                                 new Notification<VmStateChange>(copies.begin(), copies.end()))
                                 .GetPtr());
            forward(changes);
        };
        inventory->VmMonitor().SetSources(sources);
    }

    static inline LumdsimTest::LumdsimProcess* lumdsim = nullptr;
    static inline Brix::Inventory::InventoryManagerImpl* inventory = nullptr;
    static inline Ref<Recorder<DsStateChange>> datastores;
    static inline Ref<Recorder<HostStateChange>> hosts;
    static inline Ref<Recorder<ExecutionInterrupt>> interrupts;
    static inline Ref<Recorder<VmStateChange>> vmStates;
};

TEST_F(MonitorLumd, AVmIsFollowedFromItsCreationToItsDeletion) {
    const std::string path =
        (fs::path(KvxTest::TempDir()) / "monitor-lumd/volumes/ds1/vm7/vm7.tqx").string();
    lumdsim->Control("/vm/create", R"({"name":"vm7","datastore":"ds1"})");
    ASSERT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.pwrState.IsSet() &&
               change.pwrState.GetValue() == Brix::Inventory::poweredOff && change.numCpu.IsSet() &&
               change.vnicResInfoSet && change.agentVmType.IsSet();
    }));

    // Running, its memory overhead is its configuration's initial
    // reservation: the host's estimate, which would fail, is not asked.
    lumdsim->Control("/fault", R"({"method":"QueryMemoryOverheadEx","times":0})");
    lumdsim->Control("/vm/power", R"({"name":"vm7","state":"on"})");
    EXPECT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.pwrState.IsSet() &&
               change.pwrState.GetValue() == Brix::Inventory::poweredOn &&
               change.overhead.IsSet() && change.overhead.GetValue() == 64LL * 1024 * 1024;
    }));
    lumdsim->Control("/fault/clear", R"({"method":"QueryMemoryOverheadEx"})");
    lumdsim->Control("/vm/power", R"({"name":"vm7","state":"off"})");
    ASSERT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.pwrState.IsSet() &&
               change.pwrState.GetValue() == Brix::Inventory::poweredOff && !change.numCpu.IsSet();
    }));

    lumdsim->Control("/vm/delete", R"({"name":"vm7"})");
    EXPECT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.removed.GetValueOr(false);
    }));
}

// Each stop of a running VM reaches the inventory in one record with the
// power state and whether the stop was clean: a power-off through the
// host's API or a guest shutdown is, a killed VM process is not. The
// monitor follows the runtime by the fields that changed, so a stop whose
// flag stood unchanged would come without it, and an off VM without the
// flag is taken for a clean one (a user's power-off). Twice each, so that
// the second stop meets the flag the first one left.
TEST_F(MonitorLumd, EachStopOfARunningVmArrivesWithWhetherItWasClean) {
    using Stop = std::function<void(const std::string& name, const std::string& moId)>;
    const struct {
        const char* how;
        Stop stop;
        bool clean;
    } cases[] = {
        {"the control's power-off, as a user's",
         [](const std::string& name, const std::string&) {
             lumdsim->Control("/vm/power", "{\"name\":\"" + name + "\",\"state\":\"off\"}");
         },
         true},
        {"PowerOffVM_Task",
         [](const std::string&, const std::string& moId) {
             Ref<Ostik::MoRef> task;
             HalVm::PowerOff(inventory->HostConnection(), moId, task);
         },
         true},
        {"a guest shutdown",
         [](const std::string& name, const std::string& moId) {
             lumdsim->Control("/vm/heartbeat", "{\"name\":\"" + name + "\",\"status\":\"green\"}");
             HalVm::ShutdownGuest(inventory->HostConnection(), moId);
         },
         true},
        {"TerminateVM, a killed VM process",
         [](const std::string&, const std::string& moId) {
             HalVm::Terminate(inventory->HostConnection(), moId);
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = "stop" + std::to_string(++n);
        const std::string path = (fs::path(KvxTest::TempDir()) / "monitor-lumd/volumes/ds1" /
                                  name / (name + ".tqx"))
                                     .string();
        const std::string moId =
            IdOf(lumdsim->Control("/vm/create", "{\"name\":\"" + name + "\",\"datastore\":\"ds1\"}"));
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("stop " + std::to_string(round));
            const size_t before = vmStates->Count();
            lumdsim->Control("/vm/power", "{\"name\":\"" + name + "\",\"state\":\"on\"}");
            ASSERT_TRUE(vmStates->WaitForFrom(before, [&](const VmStateChange& change) {
                return change.id == path && change.pwrState.IsSet() &&
                       change.pwrState.GetValue() == Brix::Inventory::poweredOn;
            }));
            const size_t on = vmStates->Count();
            c.stop(name, moId);
            const Ref<VmStateChange> off =
                vmStates->WaitForFrom(on, [&](const VmStateChange& change) {
                    return change.id == path && change.pwrState.IsSet() &&
                           change.pwrState.GetValue() == Brix::Inventory::poweredOff;
                });
            ASSERT_TRUE(off);
            ASSERT_TRUE(off->cleanPwrOff.IsSet() && !off->cleanPwrOff.IsNull())
                << "the stop's record carries no clean flag";
            EXPECT_EQ(off->cleanPwrOff.GetValue(), c.clean);
        }
        lumdsim->Control("/vm/delete", "{\"name\":\"" + name + "\"}");
    }
}

// A VM whose configuration names no "[datastore] path" is skipped with an
// error; the update chain goes on, so a later change of another VM still
// reaches the inventory.
TEST_F(MonitorLumd, AVmWithAMalformedPathIsSkippedAndLaterUpdatesStillArrive) {
    const std::string path =
        (fs::path(KvxTest::TempDir()) / "monitor-lumd/volumes/ds1/vm8/vm8.tqx").string();
    lumdsim->Control("/vm/create",
                     R"({"name":"bad8","datastore":"ds1","vmPathName":"bad8/bad8.tqx"})");
    lumdsim->Control("/vm/create", R"({"name":"vm8","datastore":"ds1"})");
    ASSERT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) { return change.id == path; }));
    lumdsim->Control("/vm/power", R"({"name":"vm8","state":"on"})");
    EXPECT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.pwrState.IsSet() &&
               change.pwrState.GetValue() == Brix::Inventory::poweredOn;
    }));
    EXPECT_TRUE(QelInvtHost::IsConnected());
    lumdsim->Control("/vm/power", R"({"name":"vm8","state":"off"})");
    lumdsim->Control("/vm/delete", R"({"name":"vm8"})");
    lumdsim->Control("/vm/delete", R"({"name":"bad8"})");
}

// Follows the VMs as the VM listener does and fails on its first update
// set, as a listener that cannot take a record would.
class FailingOnce : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*) override {
        if (!failed.exchange(true)) throw Quillet::InternalErrorException("listener failed");
    }
    Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override {
        return Ref<HalVm>(new HalVm())->GetFilterSpec();
    }
    bool WantsPartialUpdates() override { return true; }
    std::atomic<bool> failed{false};
};

// A failure while the updates are dispatched ends the connection as a
// failed wait does, so that the reconnection remakes the chain: updates
// arrive again afterwards.
TEST_F(MonitorLumd, AFailedDispatchEndsTheConnectionAndTheReconnectionResumesTheUpdates) {
    ASSERT_TRUE(QelInvtHost::IsConnected());
    Ref<FailingOnce> listener(new FailingOnce);
    HalCnx::RegisterListener(listener.GetPtr());
    // A VM's arrival brings the next update set, which the listener fails.
    const std::string path =
        (fs::path(KvxTest::TempDir()) / "monitor-lumd/volumes/ds1/vm9/vm9.tqx").string();
    lumdsim->Control("/vm/create", R"({"name":"vm9","datastore":"ds1"})");
    bool lost = false;
    for (int i = 0; i < 500 && !lost; ++i) {
        std::this_thread::sleep_for(20ms);
        lost = listener->failed && !QelInvtHost::IsConnected();
    }
    EXPECT_TRUE(listener->failed);
    EXPECT_TRUE(lost) << "still reported connected after the chain stopped";
    HalCnx::LumdMonitor::ConnectNow();
    ASSERT_TRUE(QelInvtHost::IsConnected());
    lumdsim->Control("/vm/power", R"({"name":"vm9","state":"on"})");
    EXPECT_TRUE(vmStates->WaitFor([&](const VmStateChange& change) {
        return change.id == path && change.pwrState.IsSet() &&
               change.pwrState.GetValue() == Brix::Inventory::poweredOn;
    }));
    HalCnx::UnregisterListener(listener.GetPtr());
    lumdsim->Control("/vm/power", R"({"name":"vm9","state":"off"})");
    lumdsim->Control("/vm/delete", R"({"name":"vm9"})");
}

TEST_F(MonitorLumd, TheHostsFiguresReachTheLocalHostRecord) {
    ASSERT_TRUE(hosts->WaitFor([](const HostStateChange& change) {
        return change.numCpuCores.IsSet() && change.inMaintenanceMode.IsSet();
    }));
    Ref<Brix::Inventory::Host> local;
    inventory->GetHostCopy("__localhost__", local);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->numCpuCores, 8u);
    EXPECT_EQ(local->cpuFrequencyHz, 2000000000);
    EXPECT_EQ(local->totalMemoryBytes, 16LL * 1024 * 1024 * 1024);
    EXPECT_EQ(local->maxVm, 1024);
    EXPECT_EQ(local->maxVCpu, 4096);
    EXPECT_EQ(local->inMaintenanceMode, 0u);  // a new record starts in maintenance mode
    EXPECT_FALSE(local->version.empty());
}

TEST_F(MonitorLumd, ADatastoreMadeInaccessibleBecomesADatastoreChangeRecord) {
    const std::string url = (fs::path(KvxTest::TempDir()) / "monitor-lumd/volumes/ds1").string();
    ASSERT_TRUE(datastores->WaitFor([&](const DsStateChange& change) {
        return change.changeType == DsStateChange::Added && change.path == url &&
               change.accessible.GetValueOr(false);
    }));
    Ref<Brix::Inventory::Datastore> stored;
    ASSERT_TRUE(inventory->GetDatastoreCopy(url, stored));
    EXPECT_EQ(stored->dsType, static_cast<uint32_t>(DsStateChange::Nfs));

    // The counter of the election's goodness sees the same records.
    std::vector<uint32_t> counts;
    std::mutex countLock;
    Ref<Brix::Inventory::LocalDatastoreCounter> counter(
        new Brix::Inventory::LocalDatastoreCounter([&](uint32_t count) {
            std::lock_guard<std::mutex> hold(countLock);
            counts.push_back(count);
        }));
    Ref<Notification<DsStateChange>> sofar;
    {
        std::lock_guard<std::mutex> hold(datastores->lock);
        sofar = new Notification<DsStateChange>(datastores->seen.begin(), datastores->seen.end());
    }
    counter->Handle(sofar.GetPtr());
    Notification<DsStateChange>::AddListener(counter.GetPtr());

    lumdsim->Control("/datastore/access", R"({"name":"ds1","accessible":false})");
    EXPECT_TRUE(datastores->WaitFor([&](const DsStateChange& change) {
        return change.changeType == DsStateChange::Updated && change.path == url &&
               change.accessible.IsSet() && !change.accessible.GetValue();
    }));
    ASSERT_TRUE(inventory->WaitForUpdates(5000));
    Notification<DsStateChange>::RemoveListener(counter.GetPtr());
    std::lock_guard<std::mutex> hold(countLock);
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 0}));
}

}  // namespace
