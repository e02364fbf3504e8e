// The simulator's fake VMs and their random changes, applied to a real
// inventory through its map upkeep, leave the maps consistent.
#include <gtest/gtest.h>

#include <thread>

#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/Simulator.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Inventory;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
using namespace std::chrono_literals;

// Each test builds its own simulator over this real inventory. The simulator hands its records to
// ApplyToInventory, and Expect then compares what both sides hold.
class SimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->GetHost(kLocalHostKey)->state = Brix::SlaveInfo::Live;
        // Two datastores are locked and one is not: only the path containing "not-owned" gets
        // locked = false. Expect accepts only VM paths under owned-, so a fake VM placed on the
        // third datastore fails the test.
        for (const char* path : {"/tarvo/volumes/owned-1", "/tarvo/volumes/owned-2",
                                 "/tarvo/volumes/not-owned"}) {
            Ref<Datastore> ds(new Datastore(path));
            ds->lumdMoId = std::string("moid-") + path;
            ds->hosts.insert(kLocalHostKey);
            ds->locked = std::string(path).find("not-owned") == std::string::npos;
            std::vector<Ref<Datastore>> list{ds};
            inv->AddDatastoresToHost(list, kLocalHostKey);
        }
    }
    // Default settings disable the simulator. Its callback uses this fixture, so the loop has to
    // end before the members are destroyed, even when a test stopped early.
    void TearDown() override {
        if (sim) {
            sim->Apply({});
            sim->WaitStopped(5000);
        }
    }

    // Applies the simulator's records through the inventory's map upkeep.
    void ApplyToInventory(const std::vector<Ref<VmStateChange>>& changes) {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        for (const Ref<VmStateChange>& change : changes) {
            // Counts records, not batches, and does so before the removal branch leaves the loop,
            // so removals count too.
            ++applied;
            if (change->removed.IsSet() && change->removed.GetValue()) {
                inv->RemoveVmFromHost(change->id, kLocalHostKey, true);
                continue;
            }
            // The first record for an id creates the VM and registers it on the local host; later
            // ones find it and change only the fields they carry, so a power change leaves the
            // overhead alone.
            Ref<Vm> vm = inv->GetVmRef(change->id);
            if (!vm) {
                vm = new Vm(change->id);
                inv->AddVmToHost(vm, kLocalHostKey, change->moId);
            }
            if (change->pwrState.IsSet()) vm->globalPowerState = change->pwrState.GetValue();
            if (change->overhead.IsSet()) vm->overhead = change->overhead.GetValue();
        }
    }
    // Tests call this straight after Apply, so it also requires that creations and removals have
    // reached the inventory by the time Apply returns.
    void Expect(size_t vms) {
        EXPECT_EQ(sim->GetVmCount(), vms);
        EXPECT_EQ(inv->GetVmCount(), vms);
        std::string problems;
        EXPECT_TRUE(inv->CheckConsistency(problems)) << problems;
        std::vector<Ref<Vm>> local;
        inv->GetHostVms(kLocalHostKey, local);
        EXPECT_EQ(local.size(), vms);
        for (const Ref<Vm>& vm : local) {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(vm->id.rfind("/tarvo/volumes/owned-", 0), 0u) << vm->id;
            EXPECT_GE(vm->overhead, 0) << vm->id;
            EXPECT_LE(vm->overhead, 314'572'800) << vm->id;
        }
    }

    Ref<InventoryManagerImpl> inv;
    Ref<Simulator> sim;
    size_t applied = 0;  // under the simulator's lock
};

TEST_F(SimulatorTest, AThousandFakeVmsWithRandomChangesKeepTheInventoryConsistent) {
    sim = new Simulator(
        inv.GetPtr(), [] { return std::string("host-3"); },
        [this](const std::vector<Ref<VmStateChange>>& changes) { ApplyToInventory(changes); });
    Simulator::Settings settings;
    settings.enabled = true;
    settings.numVms = 1000;
    settings.powerOpsPerMinute = 60000;  // one of each every millisecond
    settings.resourceOpsPerMinute = 60000;
    sim->Apply(settings);
    Expect(1000);
    Ref<Vm> first;
    // The name is built from the host callback's "host-3" and the index 0. Either owned datastore
    // may have received this VM, so both paths are tried.
    EXPECT_TRUE(inv->GetVmCopy("/tarvo/volumes/owned-1/host-3-0.tqx", first) ||
                inv->GetVmCopy("/tarvo/volumes/owned-2/host-3-0.tqx", first));
    std::this_thread::sleep_for(300ms);  // random power and overhead changes meanwhile

    settings.numVms = 400;  // the newest go first
    sim->Apply(settings);
    Expect(400);
    // Index 0 is among the oldest VMs, so shrinking from 1000 to 400 must keep it.
    EXPECT_TRUE(inv->GetVmCopy(first->id, first));

    sim->Apply({});  // disabled: every VM is reported removed and the loop ends
    EXPECT_TRUE(sim->WaitStopped(5000));
    Expect(0);
    // Creating 1000, dropping 600 and then the last 400 makes 2000 records. One more proves that a
    // random change was applied. The loop has ended by now, so the counter is read without a lock.
    EXPECT_GT(applied, 1000u + 600u + 400u);  // creations, removals and some changes
}

TEST_F(SimulatorTest, SettingsWithoutAPositiveWaitAreRefused) {
    sim = new Simulator(inv.GetPtr(), [] { return std::string("h"); },
                        [this](const std::vector<Ref<VmStateChange>>& changes) {
                            ApplyToInventory(changes);
                        });
    Simulator::Settings settings;
    settings.enabled = true;
    settings.numVms = 3;
    settings.powerOpsPerMinute = 120'000;  // half a millisecond: truncated to 0
    sim->Apply(settings);
    EXPECT_EQ(sim->GetVmCount(), 0u);
    // A refusal must not disable the simulator for good: 60 operations a minute give a wait of
    // 1000 ms, and the same object then creates its three VMs.
    settings.powerOpsPerMinute = 60;
    sim->Apply(settings);
    EXPECT_EQ(sim->GetVmCount(), 3u);
}

}  // namespace

namespace {

TEST(Simulator, ALoopWithoutVmsEndsWhenTheSimulatorIsDisabled) {
    KvxTest::ConfigPath();
    // No datastores at all.
    Ref<InventoryManagerImpl> inv(new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
    Ref<Simulator> sim(new Simulator(inv.GetPtr(), [] { return std::string("h"); },
                                     [](const std::vector<Ref<VmStateChange>>&) {}));
    Simulator::Settings settings;
    settings.enabled = true;
    settings.numVms = 5;
    settings.powerOpsPerMinute = 60;
    sim->Apply(settings);
    // Five VMs were asked for, but without a datastore there is nowhere to place them, so the loop
    // runs with none.
    EXPECT_EQ(sim->GetVmCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop waits for VMs
    sim->Apply({});
    EXPECT_TRUE(sim->WaitStopped(3000));  // it used to hold its thread for ever
}

}  // namespace
