// The management server's requests to the inventory: the marks around FT
// and storage moves, and disabling a datastore for maintenance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.host.h"
#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/ConfigSamples.h"
#include "brix/qel/inventory/test/NotificationRecorder.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Brix::Inventory;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
using namespace std::chrono_literals;

using InventoryTest::Recorder;

// Fixes the cluster's host id, so that the fault of a failed disabling can be compared with
// "host-7". The destructor is protected, so an object has to be made with new and held by a Ref.
class TestInventory : public InventoryManagerImpl {
  public:
    TestInventory() : InventoryManagerImpl(Brix::MakeProcessAgentContext()) {}
    std::string GetClusterHostId() override { return "host-7"; }

  protected:
    ~TestInventory() override = default;
};

// Gives each test a fresh inventory with its update queue running, recorders for VM and datastore
// changes, short waits for disabling and a heartbeat read that the test controls.
class Requests : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static bool registered = false;
        if (!registered) Bindings::RegisterAllSchemaModules();
        registered = true;
    }
    void SetUp() override {
        KvxTest::ConfigPath();
        inv = new TestInventory;
        inv->StartUpdateQueue();
        // Listeners belong to the notification type and not to inv, so TearDown has to remove
        // them; otherwise the changes of a later test could reach this test's recorders as well.
        ASSERT_TRUE(Notification<VmStateChange>::AddListener(vmChanges.GetPtr()));
        ASSERT_TRUE(Notification<DsStateChange>::AddListener(dsChanges.GetPtr()));
        InventoryManagerImpl::DisableTimings timings;
        timings.releaseWaitMs = 2000;
        timings.settleUs = 1000;
        inv->SetDisableTimings(timings);
        InventoryManagerImpl::HostReads reads = inv->DefaultHostReads();
        // Each read takes one from the counter and answers true if it was above zero: a start of 2
        // gives true, true, false and leaves -1. The counter is atomic because disabling may run
        // on another thread than the one that sets it.
        reads.usedForHeartbeat = [this](const std::string&) { return heartbeatPolls-- > 0; };
        inv->SetHostReads(reads);
    }
    void TearDown() override {
        inv->WaitForUpdates(5000);
        Notification<VmStateChange>::RemoveListener(vmChanges.GetPtr());
        Notification<DsStateChange>::RemoveListener(dsChanges.GetPtr());
    }
    // Enters the datastore as mounted on the local host, with the path in its lumdMoId, for
    // example "moid/tarvo/volumes/ds1". The tests that wait for the first datastore change rely on
    // this call bringing none.
    void MountLocally(const std::string& path) {
        Ref<Datastore> ds(new Datastore(path));
        ds->lumdMoId = "moid" + path;
        ds->hosts.insert(kLocalHostKey);
        std::vector<Ref<Datastore>> list{ds};
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddDatastoresToHost(list, kLocalHostKey);
    }
    // Drains the queue first, then copies the types in order of arrival under the recorder's lock,
    // since changes may be recorded on another thread.
    std::vector<int32_t> DsChangeTypes() {
        inv->WaitForUpdates(5000);
        std::lock_guard<std::mutex> hold(dsChanges->lock);
        std::vector<int32_t> types;
        for (const auto& change : dsChanges->seen) types.push_back(change->changeType);
        return types;
    }
    // Notifies the release once the Disabled change was published.
    std::thread ReleaseWhenDisabled(const std::string& path) {
        return std::thread([this, path] {
            // Waits at most 500 rounds of 2 ms, about a second, and then notifies in either case,
            // so the thread ends even if no change comes. A datastore change recorded earlier in
            // the test would bring the release too soon.
            for (int i = 0; i < 500 && dsChanges->Count() == 0; ++i)
                std::this_thread::sleep_for(2ms);
            inv->NotifyDatastoreLocally(path);
        });
    }

    Ref<TestInventory> inv;
    Ref<Recorder<VmStateChange>> vmChanges{new Recorder<VmStateChange>};
    Ref<Recorder<DsStateChange>> dsChanges{new Recorder<DsStateChange>};
    std::atomic<int> heartbeatPolls{0};
};

// ---- marks ----

TEST_F(Requests, MarksAreKeptOncePerVmAndTheirEndRepublishesTheVm) {
    // Two marks and a single end: the mark is a flag and not a count, so one MarkFTDone is enough
    // to clear it.
    inv->MarkFT("/v");
    inv->MarkFT("/v");
    EXPECT_TRUE(inv->IsFtMarked("/v"));
    inv->MarkFTDone("/v");
    EXPECT_FALSE(inv->IsFtMarked("/v"));
    inv->MarkFTDone("/never-marked");  // still republished
    inv->MarkSTravin("/w");
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        EXPECT_TRUE(inv->IsStorageTravin("/w"));
    }
    inv->MarkSTravinDone("/w");
    inv->MarkSTravinDone("/never-moved");  // nothing to republish
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    // The loops read seen directly under this lock. Count() must not be called while it is held,
    // as it locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> hold(vmChanges->lock);
    std::vector<std::string> ids;
    for (const auto& change : vmChanges->seen) ids.push_back(change->id);
    // Ends publish and marks do not: "/v" was marked twice but appears once, and the order is that
    // in which the marks ended.
    EXPECT_EQ(ids, (std::vector<std::string>{"/v", "/never-marked", "/w"}));
    for (const auto& change : vmChanges->seen)  // none of them is in the inventory
        EXPECT_TRUE(change->removed.IsSet() && change->removed.GetValue()) << change->id;
    KvxMutex::Locker lock(inv->GetInventoryLock());
    EXPECT_FALSE(inv->IsStorageTravin("/w"));
}

TEST_F(Requests, AnFtMarkThatTheServerNeverEndsEndsByItsTimer) {
    // The short timeout is in place only around MarkFT, so the test relies on the timer being set
    // from the value at the time of marking.
    KvxTest::SetConfig("qel/ftCleanupTimeout", "1");
    inv->MarkFT("/v");
    KvxTest::SetConfig("qel/ftCleanupTimeout", "");
    EXPECT_TRUE(inv->IsFtMarked("/v"));
    for (int i = 0; i < 500 && inv->IsFtMarked("/v"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(inv->IsFtMarked("/v"));
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_EQ(vmChanges->Count(), 1u);
}

// ---- datastore disabling ----

TEST_F(Requests, TheDatastoresLockIsNamedAfterItsPath) {
    // Each slash of the path becomes a dash, the leading one too, which is why a dash follows the
    // #.
    EXPECT_EQ(InventoryManagerImpl::DisabledDsLockName("/tarvo/volumes/ds1"),
              "DisabledDsLock#-tarvo-volumes-ds1");
}

TEST_F(Requests, ADatastoreNotMountedHereStaysDisabledUntilItsMarkEnds) {
    InventoryManagerImpl::DisableTimings timings;
    // A new set of timings carries none of SetUp's values. The mark is to last 200,000 us or 0.2
    // s, well within the 3 s that the loop below allows.
    timings.markLifetimeUs = 200'000;
    inv->SetDisableTimings(timings);
    inv->SetDatastoreDisabled("/tarvo/volumes/elsewhere");  // returns without waiting
    EXPECT_TRUE(inv->IsDatastoreDisabled("/tarvo/volumes/elsewhere"));
    for (int i = 0; i < 300 && inv->IsDatastoreDisabled("/tarvo/volumes/elsewhere"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(inv->IsDatastoreDisabled("/tarvo/volumes/elsewhere"));
    KvxTest::LogCapture log;
    inv->UnsetDatastoreDisabled("/tarvo/volumes/elsewhere");
    EXPECT_TRUE(log.Contains("Datastore (/tarvo/volumes/elsewhere) not disabled. Do nothing"));
}

TEST_F(Requests, DisablingReturnsOnceTheClusterModulesReleaseTheDatastore) {
    MountLocally("/tarvo/volumes/ds1");
    heartbeatPolls = 2;  // still heartbeating at the release and the first poll
    std::thread release = ReleaseWhenDisabled("/tarvo/volumes/ds1");
    EXPECT_NO_THROW(inv->SetDatastoreDisabled("/tarvo/volumes/ds1"));
    release.join();
    EXPECT_TRUE(inv->IsDatastoreDisabled("/tarvo/volumes/ds1"));
    // Three reads took place, with the counter at 2, 1 and 0; the last answered false and ended
    // the polling. A higher value would mean that the call returned while the datastore was still
    // used for heartbeats.
    EXPECT_EQ(heartbeatPolls.load(), -1);
    inv->UnsetDatastoreDisabled("/tarvo/volumes/ds1");
    EXPECT_FALSE(inv->IsDatastoreDisabled("/tarvo/volumes/ds1"));
    // Disabled is published when the mark is set, Added when it is taken away; the mounting itself
    // leaves no entry.
    EXPECT_EQ(DsChangeTypes(), (std::vector<int32_t>{DsStateChange::Disabled, DsStateChange::Added}));
}

TEST_F(Requests, WithoutARelease_OrWhileStillHeartbeating_DisablingFailsAndUndoesTheMark) {
    // The cases share one inventory and one datastore, so each round also depends on the one
    // before having taken its mark away.
    struct Case {
        const char* name;
        int64_t releaseWaitMs;
        bool release;
        int heartbeatPolls;
        const char* log;
    } cases[] = {
        {"no release", 200, false, 0, "Timeout waiting for datastore (/tarvo/volumes/ds1) to be released"},
        // A zero wait used to mean no limit at all.
        {"no time to wait", 0, false, 0, "Timeout waiting for datastore (/tarvo/volumes/ds1) to be released"},
        {"heartbeating throughout", 200, true, 1000, "Datastore (/tarvo/volumes/ds1) still used for HB"},
    };
    MountLocally("/tarvo/volumes/ds1");
    for (const Case& c : cases) {
        InventoryManagerImpl::DisableTimings timings;
        timings.releaseWaitMs = c.releaseWaitMs;
        inv->SetDisableTimings(timings);
        // Set anew in each round, since the reads count it down. 1000 is meant to outlast the
        // polling, so that the answer stays true until the call gives up; with 0 the first read
        // already answers false.
        heartbeatPolls = c.heartbeatPolls;
        KvxTest::LogCapture log;
        std::thread release;
        if (c.release)
            release = std::thread([this] {
                // Repeats the notification for about 100 ms, as a single one could come before the
                // call has begun to wait. ReleaseWhenDisabled would not help here: dsChanges still
                // holds the changes of earlier rounds, so it would notify at once.
                for (int i = 0; i < 100; ++i) {
                    inv->NotifyDatastoreLocally("/tarvo/volumes/ds1");
                    std::this_thread::sleep_for(1ms);
                }
            });
        // The call runs on its own thread, so that one that never returns is reported after 10 s
        // instead of hanging the test.
        auto call = std::async(std::launch::async,
                               [this] { inv->SetDatastoreDisabled("/tarvo/volumes/ds1"); });
        // The destructor of a future from std::async waits for its call, so a call that is still
        // waiting must be released before the round is left.
        if (call.wait_for(10s) != std::future_status::ready) {
            inv->NotifyDatastoreLocally("/tarvo/volumes/ds1");  // lets the call end
            ADD_FAILURE() << c.name << ": still waiting";
            continue;
        }
        try {
            call.get();
            ADD_FAILURE() << c.name << ": no fault";
        } catch (const Zund::Fault::QuiesceDatastoreIOForHAFailed::Exception& e) {
            auto* fault = dynamic_cast<const Zund::Fault::QuiesceDatastoreIOForHAFailed*>(
                e.GetFault());
            ASSERT_TRUE(fault);
            // Both name fields hold the path, and the host is the one that GetClusterHostId gives
            // above. The id of ds is not the lumdMoId "moid/tarvo/volumes/ds1" that the mounted
            // record has.
            EXPECT_EQ(fault->name.GetValue(), "/tarvo/volumes/ds1");
            EXPECT_EQ(fault->dsName, "/tarvo/volumes/ds1");
            EXPECT_EQ(fault->hostName, "host-7");
            EXPECT_EQ(fault->host->GetId(), "host-7");
            EXPECT_EQ(fault->ds->GetId(), "datastore-1");
        }
        if (release.joinable()) release.join();
        EXPECT_FALSE(inv->IsDatastoreDisabled("/tarvo/volumes/ds1")) << c.name;
        EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
}

TEST_F(Requests, ASecondRequestAnswersOnlyWithTheFirstOnesOutcome) {
    MountLocally("/tarvo/volumes/ds1");
    auto first = std::async(std::launch::async,
                            [this] { inv->SetDatastoreDisabled("/tarvo/volumes/ds1"); });
    // The first request must own the mark before the second starts, and its Disabled change is the
    // sign of that. The wait ends after about a second at the latest.
    for (int i = 0; i < 500 && dsChanges->Count() == 0; ++i) std::this_thread::sleep_for(2ms);
    auto second = std::async(std::launch::async,
                             [this] { inv->SetDatastoreDisabled("/tarvo/volumes/ds1"); });
    // Nothing has let go of the datastore yet.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    inv->NotifyDatastoreLocally("/tarvo/volumes/ds1");
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());

    // When the first fails, so does the second.
    inv->UnsetDatastoreDisabled("/tarvo/volumes/ds1");
    InventoryManagerImpl::DisableTimings timings;
    timings.releaseWaitMs = 300;
    inv->SetDisableTimings(timings);
    // The mark was taken away above, so this request starts a new attempt, which nobody releases
    // and which fails after 300 ms.
    first = std::async(std::launch::async,
                       [this] { inv->SetDatastoreDisabled("/tarvo/volumes/ds1"); });
    // Polls the mark and not dsChanges, which already holds the changes of the first half and
    // would end the wait at once.
    for (int i = 0; i < 500 && !inv->IsDatastoreDisabled("/tarvo/volumes/ds1"); ++i)
        std::this_thread::sleep_for(1ms);
    // Has to be called within the 300 ms in which the first request still waits, to share its
    // failure and not begin an attempt of its own.
    EXPECT_THROW(inv->SetDatastoreDisabled("/tarvo/volumes/ds1"),
                 Zund::Fault::QuiesceDatastoreIOForHAFailed::Exception);
    EXPECT_THROW(first.get(), Zund::Fault::QuiesceDatastoreIOForHAFailed::Exception);
}

}  // namespace

namespace {

// ---- thumbprints ----

TEST_F(Requests, ThumbprintsAreAddedThenRemovedUnderTheAgentsOwnerTagOnlyWhileConnected) {
    struct Call {
        std::string action, principal, ownerTag;
        std::vector<std::string> thumbprints;
    };
    std::vector<Call> calls;
    InventoryManagerImpl::HostReads reads = inv->DefaultHostReads();
    // Records what would be sent to the host. It refers to the local calls, so it must not run
    // after the test body has ended.
    reads.updateThumbprints = [&](Zund::Host::SslThumbprintInfo* info, const std::string& action) {
        calls.push_back(
            {action, info->principal, info->ownerTag, info->sslThumbprints->elements});
    };
    inv->SetHostReads(reads);
    inv->PushFtThumbprints({"aa:bb"}, {});  // lumd not connected yet: dropped
    EXPECT_TRUE(calls.empty());

    // The connection state changes on the update queue, so the test waits for it before it pushes
    // again.
    inv->QueueHostAgentCnxChange(InventoryManagerImpl::Connected);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    inv->PushFtThumbprints({}, {});
    // Empty lists bring no call. This also shows that what was pushed before the connection is
    // lost and not kept for later.
    EXPECT_TRUE(calls.empty());
    inv->PushFtThumbprints({"aa:bb"}, {"cc:dd"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, "add");
    EXPECT_EQ(calls[0].thumbprints, std::vector<std::string>{"aa:bb"});
    EXPECT_EQ(calls[1].action, "remove");
    EXPECT_EQ(calls[1].thumbprints, std::vector<std::string>{"cc:dd"});
    for (const Call& call : calls) {
        EXPECT_EQ(call.principal, "tolvex-mgmt");
        EXPECT_EQ(call.ownerTag, "Tolvex.Hova.Ft");
    }
}

}  // namespace

namespace {

// ---- the whole inventory ----

TEST_F(Requests, TheStateDumpLeavesZeroValuesAndTheHostMapsOutOfAShortDump) {
    Ref<Vm> plain(new Vm("/tarvo/volumes/ds1/plain.tqx"));
    Ref<Vm> busy(new Vm("/tarvo/volumes/ds1/busy.tqx"));
    busy->memRes = 64;
    busy->ftState = 2;
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->GetHost(kLocalHostKey)->state = Brix::SlaveInfo::Live;
        inv->AddVmToHost(plain, kLocalHostKey, "vm-1");
        inv->AddHosts({Ref<Host>(new Host("h2"))});
        // busy is registered on two hosts, so its line has to name both, each with the id it has
        // there: vm-2 and vm-22.
        inv->AddVmToHost(busy, kLocalHostKey, "vm-2");
        inv->AddVmToHost(busy, "h2", "vm-22");
    }
    MountLocally("/tarvo/volumes/ds1");
    auto dump = [&](uint32_t kind) {
        Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
        inv->DumpState(*writer, kind);
        return writer->GetString();
    };
    const std::string brief = dump(1);
    EXPECT_EQ(brief.rfind("\nMODULE=InventoryManager\n", 0), 0u) << brief;
    // Cuts out the part from plain's path to its numCpu line. Searching the whole text would not
    // do, as busy's memRes and ftState are rightly in it.
    const std::string plainPart =
        brief.substr(brief.find("\t/tarvo/volumes/ds1/plain.tqx\n"));
    const std::string plainVm = plainPart.substr(0, plainPart.find("\t\tnumCpu"));
    EXPECT_EQ(plainVm.find("memRes="), std::string::npos) << plainVm;
    EXPECT_EQ(plainVm.find("ftState="), std::string::npos) << plainVm;
    EXPECT_NE(brief.find("\t\tmemRes=64 \n"), std::string::npos) << brief;
    EXPECT_NE(brief.find("\t\tftState=2 \n"), std::string::npos) << brief;
    EXPECT_TRUE(brief.find("host(s)=ID __localhost__ MoID on host vm-2ID h2 MoID on host vm-22\n") !=
                std::string::npos) << brief;
    EXPECT_EQ(brief.find("Host-to-vm map"), std::string::npos);
    const std::string full = dump(0);
    EXPECT_NE(full.find("\t\tmemRes=0 cpuRes=0 memOvrd=0 \n"), std::string::npos) << full;
    EXPECT_NE(full.find("\nHost-to-vm map (2):\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\nHost-to-datastore map (1):\n"), std::string::npos) << full;
}

// The VMs are written without the inventory lock, from one view of them:
// a change made while they are written shows in the next dump only.
TEST_F(Requests, TheStateDumpWritesItsVmsWithoutTheLockFromCopies) {
    Ref<Vm> first(new Vm("/tarvo/volumes/ds1/a.tqx"));
    Ref<Vm> second(new Vm("/tarvo/volumes/ds1/b.tqx"));
    first->memRes = 64;
    second->memRes = 64;
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddVmToHost(first, kLocalHostKey, "vm-1");
        inv->AddVmToHost(second, kLocalHostKey, "vm-2");
    }
    // At the first VM line: is the lock held, and a change to both records.
    class Probe : public Quillet::StringWriterImpl {
      public:
        Probe(InventoryManagerImpl* inventory, std::vector<Ref<Vm>> vms)
            : _inventory(inventory), _vms(std::move(vms)) {}
        // Watches the dump as it is written. The first piece that starts with a VM's type line
        // triggers the probe, and probed keeps it from acting again.
        void Write(const char* data, int32_t length) override {
            if (!probed && std::string_view(data, length).find("\t\ttype=") == 0) {
                probed = true;
                lockHeld = _inventory->GetInventoryLock()->IsLockedByCurrentThread();
                // Changes the records only if this thread does not hold the lock. The Refs point
                // to the same objects that were added to the inventory, so the change reaches the
                // live records.
                if (!lockHeld) {
                    KvxMutex::Locker hold(_inventory->GetInventoryLock());
                    for (const Ref<Vm>& vm : _vms) vm->memRes = 128;
                }
            }
            StringWriterImpl::Write(data, length);
        }
        bool probed = false, lockHeld = false;

      private:
        InventoryManagerImpl* _inventory;
        std::vector<Ref<Vm>> _vms;
    };
    Ref<Probe> probe(new Probe(inv.GetPtr(), {first, second}));
    inv->DumpState(*probe, 1);
    ASSERT_TRUE(probe->probed);
    EXPECT_FALSE(probe->lockHeld);
    const std::string& text = probe->GetString();
    // If the dump read the live records, the VM written second would show 128, since both were
    // changed while the first one's lines were written.
    EXPECT_EQ(text.find("memRes=128"), std::string::npos) << text;
    const std::string once = "\t\tmemRes=64 \n";
    const size_t at = text.find(once);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(once, at + 1), std::string::npos) << text;
    EXPECT_LT(text.find("\nVMs (2):\n"), at);
    EXPECT_LT(at, text.find("\nFT VMs (0):\n"));

    Ref<Quillet::StringWriterImpl> next(new Quillet::StringWriterImpl);
    inv->DumpState(*next, 1);
    EXPECT_NE(next->GetString().find("\t\tmemRes=128 \n"), std::string::npos);
}

// The sections after the VMs: agent VMs from the cluster configuration, the
// VMs whose power-off file is retried, the masking switch, connection states
// by name, and the monitors' tables at the end.
TEST_F(Requests, TheStateDumpEndsWithTheAgentVmsTheRetrySetAndTheMonitors) {
    Ref<Vm> vm(new Vm("/tarvo/volumes/ds1/lost.tqx"));
    vm->cnxState = 3;
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddVmToHost(vm, kLocalHostKey, "vm-3");
    }
    Brix::HovaOptions options;
    options.maskCleanShutdownEnabled = false;
    Ref<Brix::Notifications::ClusterConfigChange> config(new Brix::Notifications::ClusterConfigChange(
        InventoryTest::MakeClusterConfig({}, {{"/tarvo/volumes/ds1/agent.tqx", "host-2"}}, 1),
        options));
    Notification<Brix::Notifications::ClusterConfigChange> note(config.GetPtr());
    inv->Handle(&note);
    inv->AddToRetryCreatePowerOffFile("/tarvo/volumes/ds1/lost.tqx");

    Brix::HalDsMonitor& datastores = inv->DsMonitor();
    // Both monitors start from empty tables, because the counts expected below are exact.
    datastores.Reset();
    inv->VmMonitor().Reset();
    Ref<Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>> pairs(
        Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>::CreateEmpty());
    Ref<Zund::Vm::ConfigInfo_::DatastoreUrlPair> pair(new Zund::Vm::ConfigInfo_::DatastoreUrlPair);
    pair->name = "ds1";
    pair->url = "/tarvo/volumes/ds1";
    pairs->Append(pair.GetPtr());
    datastores.UpdateDatastoreUrls(pairs.GetPtr());

    std::map<uint32_t, std::string> dumps;
    for (uint32_t kind : {0u, 1u}) {
        Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
        inv->DumpState(*writer, kind);
        dumps[kind] = writer->GetString();
    }
    datastores.Reset();

    struct Case {
        const char* text;
        bool inFull, inBrief;
    };
    // Each text comes with whether the full and the short dump must hold it. The last two belong
    // to the full dump only, so for the short one the loop checks that they are absent.
    const Case cases[] = {
        {"Masking cleanShutdown for inaccessible VMs enabled: false\n", true, true},
        {"\t\tconnectionState=inaccessible\n", true, true},
        {"\nAgent VMs (1):\n\t/tarvo/volumes/ds1/agent.tqx(host-2)\n"
         "\nNumber of required agent VMs: 1\n",
         true, true},
        {"\nRetryCreatePowerOffFile set (1):\n\t/tarvo/volumes/ds1/lost.tqx\n", true, true},
        {"\nHalDsMonitor state\ndsNameToPath (1)\n\tds1 -> /tarvo/volumes/ds1\n", true, true},
        {"dsPathToName (1)\n\t/tarvo/volumes/ds1 -> ds1\nmoIdToPath (0)\n", true, false},
        {"\nHalVmMonitor state\nmoIdToPath (0)\n", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dumps[0].find(c.text) != std::string::npos, c.inFull) << c.text << dumps[0];
        EXPECT_EQ(dumps[1].find(c.text) != std::string::npos, c.inBrief) << c.text << dumps[1];
    }
    // The monitors follow the inventory's own sections, the datastores' first.
    const std::string& full = dumps[0];
    EXPECT_LT(full.find("\nRetryCreatePowerOffFile set"), full.find("\nHalDsMonitor state"));
    EXPECT_LT(full.find("\nHalDsMonitor state"), full.find("\nHalVmMonitor state"));
}

TEST_F(Requests, TheCompleteStateLeavesOutInvalidVmsThatAreNotRunning) {
    // Both VMs have the same connection state; the power state tells them apart and decides which
    // one is left out.
    Ref<Vm> invalid(new Vm("/tarvo/volumes/ds1/invalid.tqx"));
    invalid->cnxState = 3;
    invalid->localPowerState = poweredOff;
    Ref<Vm> counted(new Vm("/tarvo/volumes/ds1/on.tqx"));
    counted->cnxState = 3;
    counted->localPowerState = poweredOn;
    counted->numCpu = 1;
    KvxTest::LogCapture log;
    Quillet::Service::Logger* logger = InvtLogger();
    const int32_t level = logger->GetLevel();
    // The logger is set to Verbose for the skip message and put back before the first ASSERT,
    // which could otherwise leave the test with the level still changed.
    logger->SetLevel(Quillet::Service::Level::Verbose);
    std::vector<Ref<VmStateChange>> vms;
    std::vector<Ref<DsStateChange>> datastores;
    std::vector<Ref<Brix::Notifications::HostStateChange>> hosts;
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddVmToHost(invalid, kLocalHostKey, "vm-1");
        inv->AddVmToHost(counted, kLocalHostKey, "vm-2");
        inv->GetAllState(vms, datastores, hosts);
    }
    logger->SetLevel(level);
    ASSERT_EQ(vms.size(), 1u);
    EXPECT_EQ(vms[0]->id, "/tarvo/volumes/ds1/on.tqx");
    EXPECT_TRUE(log.Contains("skipping VM /tarvo/volumes/ds1/invalid.tqx since it is invalid "
                             "and is not powered on"));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->hostId, kLocalHostKey);
}

}  // namespace

namespace {

TEST_F(Requests, ANewRolePublishesTheCompleteStateLocally) {
    Ref<Vm> vm(new Vm("/tarvo/volumes/ds1/vm.tqx"));
    {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddVmToHost(vm, kLocalHostKey, "vm-1");
    }
    // Neither the VM nor the datastore has been published so far, so what the recorders hold at
    // the end was brought by the new role.
    MountLocally("/tarvo/volumes/ds1");
    KvxTest::LogCapture log;
    inv->QueueClusterChange(Brix::ClusterInfo::Slave);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_TRUE(log.Contains("There is no master"));
    EXPECT_EQ(DsChangeTypes(), std::vector<int32_t>{DsStateChange::Added});
    // Taken after DsChangeTypes, which waits for the queue: holding it during that wait could keep
    // Handle, and so the queue, from going on.
    std::lock_guard<std::mutex> hold(vmChanges->lock);
    ASSERT_EQ(vmChanges->seen.size(), 1u);
    EXPECT_EQ(vmChanges->seen[0]->id, "/tarvo/volumes/ds1/vm.tqx");
}

}  // namespace
