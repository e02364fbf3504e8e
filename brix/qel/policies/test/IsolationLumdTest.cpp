// An isolated host against a lumdsim process: once another host holds the
// lock on the datastore's protected-list file, the policy writes the
// power-off file of each powered-on VM on the real datastore directory and
// powers the VM off through the inventory and lumd.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/test/IsolationConfig.h"
#include "lib/file/test/TempDir.h"
#include "quillet/system/Clock.h"

namespace {

using namespace std::chrono_literals;
using Brix::Cluster::ClusterDatastore;
using Brix::Policies::IsolationServices;
using Quillet::Ref;

// Answers the datastore's questions with fixed values. The fault domain must stay "fd1": the test
// prepares the agent directory under that id and expects to read it in the power-off files.
class DomainOwner : public ClusterDatastore::HbCheckOwner {
  public:
    std::string LocalHostId() override { return "host-1"; }
    int64_t LivenessNowUs() override { return 0; }
    void PowerOnListRead(const Ref<Brix::Cluster::ClusterSlave>&,
                         const Brix::Cluster::PowerOnListRecord&) override {}
    std::string FaultDomainId() override { return "fd1"; }
};

// The agent's inventory and operations; this test's datastore record for the
// cluster side; a clock that a sleep moves on by its whole length while it
// waits a moment only.
class LumdServices final : public IsolationServices {
  public:
    // The datastore may be null at first, because a ClusterDatastore needs the owner that lives in
    // this object; the test fills it in before the policy runs.
    explicit LumdServices(Ref<ClusterDatastore> datastore)
        : agent(Brix::Policies::MakeAgentIsolationServices(Brix::MakeProcessAgentContext())),
          datastore(std::move(datastore)) {}
    // Real monotonic time plus what the sleeps skipped. SleepMs(10000) adds 10,000,000
    // microseconds here but waits only 20 ms, so long waits of the policy pass quickly while lumd
    // still gets some real time to work.
    int64_t NowUs() override { return Quillet::System::GetMonotonicTimeUs() + skipped; }
    void SleepMs(int64_t ms) override {
        skipped += ms * 1000;
        std::this_thread::sleep_for(20ms);
    }
    // Ignores the delay, so the grace period is not waited for, and runs the work on a thread of
    // its own. Good for one scheduling only: assigning to a thread that has not been joined ends
    // the process.
    void ScheduleOnce(std::function<void()> work, int64_t) override {
        handling = std::thread(std::move(work));
    }
    // Leaves each setting at the default the policy passes in.
    int64_t GetLong(const char*, int64_t defaultValue, bool) override { return defaultValue; }
    void RequestDump(uint32_t) override {}
    void GetLocalVms(std::vector<Ref<Brix::Inventory::Vm>>& out) override {
        agent->GetLocalVms(out);
    }
    bool GetVm(const std::string& id, Ref<Brix::Inventory::Vm>& out) override {
        return agent->GetVm(id, out);
    }
    bool GetDatastoreType(const std::string& path, uint32_t& type) override {
        return agent->GetDatastoreType(path, type);
    }
    bool IsMosselVm(const std::string& id) override { return agent->IsMosselVm(id); }
    bool IsOnDraloDatastore(const std::string& id) override {
        return agent->IsOnDraloDatastore(id);
    }
    bool IsAgentVm(const std::string& id) override { return agent->IsAgentVm(id); }
    void PowerOffAsync(const std::string& id, Done done, Failed failed) override {
        agent->PowerOffAsync(id, done, failed);
    }
    void TerminateAsync(const std::string& id, Done done, Failed failed) override {
        agent->TerminateAsync(id, done, failed);
    }
    void ShutdownGuestAsync(const std::string& id, Done done, Failed failed) override {
        agent->ShutdownGuestAsync(id, done, failed);
    }
    // Only the exact path of the test's datastore is accepted. The lambda passes the lock state on
    // as the plain status number that the callback takes.
    bool CheckDatastoreLock(const std::string& path, StatusCallback callback) override {
        if (path != datastore->Path()) return false;
        datastore->CheckIfLocked(
            [callback](const std::string& p, ClusterDatastore::LockState s) { callback(p, s); });
        // The owner's work is drained here on the calling thread. Checks, file creations and
        // removals share that owner, and the lock lets one thread at a time drain it.
        std::lock_guard<std::mutex> hold(ioLock);
        owner.Drain();
        return true;
    }
    bool CreatePowerOffFile(const std::string& vmPath, StatusCallback callback) override {
        datastore->AddPowerOffFile(vmPath, [callback](const std::string& p,
                                                      ClusterDatastore::PowerOffFileOpStatus s) {
            callback(p, s);
        });
        std::lock_guard<std::mutex> hold(ioLock);
        owner.Drain();
        return true;
    }
    uint32_t CancelPowerOffFile(const std::string& vmPath) override {
        return datastore->CancelPowerOffFileCreation(vmPath);
    }
    void RemovePowerOffFile(const std::string& vmPath) override {
        datastore->RemovePowerOffFile(vmPath);
        std::lock_guard<std::mutex> hold(ioLock);
        owner.Drain();
    }
    std::string GetMyHostId() override { return "host-1"; }
    void PostEvent(const Brix::Policies::IsolationEvent& event) override { agent->PostEvent(event); }

    const std::shared_ptr<IsolationServices> agent;
    // Declared before the datastore, which is built on it, so that it is destroyed after it.
    StorageTest::FakeOwner owner;
    std::mutex ioLock;
    Ref<ClusterDatastore> datastore;
    // Atomic because the handling thread adds to it while other threads may read the clock.
    std::atomic<int64_t> skipped{0};
    std::thread handling;
};

// Searches the text instead of parsing it: it finds the VM's name, then takes the first powerState
// after it, so the name has to come first in a VM's record. The quotes in the pattern keep "vm1"
// from matching "vm10". An unknown name gives an empty string.
std::string PowerState(const std::string& lumdState, const std::string& name) {
    const size_t at = lumdState.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    const size_t key = lumdState.find("\"powerState\":\"", at);
    const size_t begin = key + std::strlen("\"powerState\":\"");
    return lumdState.substr(begin, lumdState.find('"', begin) - begin);
}

TEST(IsolationLumd, AnIsolatedHostPowersOffItsVmsAndLeavesTheirPowerOffFiles) {
    // A volumes directory as long as the cluster file system's, so that the
    // datastore of a VM path is the directory lumdsim serves.
    QelTest::TempDir temp("qis");
    const std::string volumes = temp.path();
    // 14 is the length of "/tarvo/volumes". A path of another length would be split at the wrong
    // place, so the test stops here.
    ASSERT_EQ(volumes.size(), 14u);
    InventoryTest::LumdInventory env =
        InventoryTest::StartLumdInventory("isolation-lumd", volumes);
    ASSERT_NE(env.inventory, nullptr);
    // Waits up to ten real seconds, 100 times 100 ms. The loop also ends when time runs out, hence
    // the assertion after it.
    for (int i = 0; i < 100 && !QelInvtHost::IsConnected(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(QelInvtHost::IsConnected());
    // The checks below read the policy's log lines, so the lowest level is enabled before the
    // capture starts.
    Brix::Policies::GetPolicyLogger()->SetLevel(Quillet::Service::Level::Trivia);
    KvxTest::LogCapture log;

    for (const char* name : {"vm1", "vm2", "vm3"})
        env.lumd->Control("/vm/create", std::string(R"({"datastore":"ds1","name":")") + name + "\"}");
    // vm3 is left off on purpose, as the VM that the isolation must not touch.
    for (const char* name : {"vm1", "vm2"})
        env.lumd->Control("/vm/power", std::string(R"({"state":"on","name":")") + name + "\"}");
    const std::string ds = volumes + "/ds1";
    const std::string vm1 = ds + "/vm1/vm1.tqx", vm2 = ds + "/vm2/vm2.tqx",
                      vm3 = ds + "/vm3/vm3.tqx";
    // The inventory hears of the VMs and their power states from lumd.
    auto poweredOn = [&](const std::string& id) {
        // GetVmCopy fails until the inventory has learned of the VM, which counts as not yet
        // powered on.
        Ref<Brix::Inventory::Vm> vm;
        return env.inventory->GetVmCopy(id, vm) && vm->globalPowerState == Brix::Inventory::poweredOn;
    };
    for (int i = 0; i < 100 && !(poweredOn(vm1) && poweredOn(vm2)); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(poweredOn(vm1) && poweredOn(vm2)) << env.lumd->State();

    // The master on the other side holds the datastore's lock.
    Brix::Cluster::ClusterFileIO::Init();
    std::string agentDir;
    ASSERT_EQ(Brix::Cluster::VerifyAgentDirectory(ds, "fd1", true, agentDir), 0);
    const std::string listFile = agentDir + "/" + ClusterDatastore::kFileName;
    // flock belongs to the open file description, so a separate open of the same file conflicts
    // with it even within this process; that is how the test can play the other host. LOCK_NB
    // makes a failure show at once instead of hanging. The descriptor stays open until the end to
    // keep the lock.
    const int held = ::open(listFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // Declared before the services so that it outlives the datastore, which is given its address.
    DomainOwner domain;
    auto services = std::make_shared<LumdServices>(nullptr);
    services->datastore = new ClusterDatastore(services->owner, ds, 1, 0);
    services->datastore->SetHbCheck(&domain, ClusterDatastore::HbCheckSettings());
    // The datastore is reported as mounted before the policy can ask for a lock check.
    services->datastore->LocalMountChange(true, true);
    Ref<Brix::Policies::ClusterConfigCache> cache = new Brix::Policies::ClusterConfigCache;
    Ref<Zund::Cluster::HovaVmSettings> defaults = new Zund::Cluster::HovaVmSettings;
    defaults->isolationResponse = std::string("powerOff");
    // Host monitoring has to be on, or the handling would skip the response. There are no per-VM
    // settings, so vm1, vm2 and vm3 all fall under the powerOff default.
    IsolationTest::ApplyConfig(*cache, defaults, {}, true, 300);
    Ref<Brix::Policies::LocalIsolationPolicy> policy =
        new Brix::Policies::LocalIsolationPolicy(nullptr, cache, services);

    Brix::Notifications::Notification<Brix::Notifications::IsolationChange> isolated(
        new Brix::Notifications::IsolationChange(1));
    // Delivered straight to the policy, which therefore need not be enabled or registered as a
    // listener.
    policy->Handle(&isolated);
    ASSERT_TRUE(services->handling.joinable());
    // The handling ends by itself once the VMs are dealt with; after the join no more requests
    // come from its thread.
    services->handling.join();
    // The power-offs end in lumd after the handling has issued them.
    auto completed = [&] {
        return log.Contains("Power off vm " + vm1 + " completed") &&
               log.Contains("Power off vm " + vm2 + " completed");
    };
    // Gives lumd up to ten seconds to finish. Running out of time is not reported here but by the
    // expectations that follow.
    for (int i = 0; i < 100 && !completed(); ++i) std::this_thread::sleep_for(100ms);

    const std::string state = env.lumd->State();
    EXPECT_EQ(PowerState(state, "vm1"), "poweredOff") << state;
    EXPECT_EQ(PowerState(state, "vm2"), "poweredOff") << state;
    // The files stay for the master, which restarts the VMs they name.
    for (const std::string& vm : {vm1, vm2}) {
        // The file lies in the VM's own directory, beside its .tqx file, and holds the fault
        // domain id of the host that wrote it.
        const std::string file = Brix::GetParentPath(vm) + "/" + ClusterDatastore::kPowerOffFileName;
        EXPECT_EQ(StorageTest::ReadFile(file), "fd1") << file;
        EXPECT_TRUE(log.Contains("Power off vm " + vm + " completed")) << log.Get();
    }
    // A VM that was already off gets no file, since the file would pass that earlier power-off for
    // one made by the isolation response.
    EXPECT_FALSE(StorageTest::Exists(Brix::GetParentPath(vm3) + "/" +
                                     ClusterDatastore::kPowerOffFileName));
    EXPECT_TRUE(log.Contains("VM " + vm3 + " is poweredOff. Ignored for host isolation"));
    // As the event manager logs the events it is given outside a cluster.
    EXPECT_EQ(log.Count("Event=zund.event.VmPowerOffOnIsolationEvent vm="), 2u) << log.Get();
    ::close(held);
}

}  // namespace
