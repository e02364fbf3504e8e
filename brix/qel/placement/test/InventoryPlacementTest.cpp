// The placement manager over a real inventory: VMs handed in through the
// policies' interface are placed by the simple engine on a compatible live
// host, on the master only; the record rules, the failover events and the
// insufficient-resource window on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/placement/PlacementDataSource.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "brix/qel/placement/ReservationChecks.h"
#include "brix/qel/placement/test/ManagerHelpers.h"
#include "brix/qel/placement/test/PreparationFixtures.h"
#include "brix/qel/service/test/PostedEvents.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix::Placement {
namespace {

using Inventory::InventoryManagerImpl;
using Quillet::Ref;
using VmMetadataUtils::CompatMatrixChange;
using VmMetadataUtils::QuickDictionary;

constexpr int64_t kSec = 1000000;
const std::string kVm = "/tarvo/volumes/a/vm1/vm1.tqx";
const std::string kOther = "/tarvo/volumes/a/vm2/vm2.tqx";

class TestInventory : public InventoryManagerImpl {
  public:
    TestInventory() : InventoryManagerImpl(Brix::MakeProcessAgentContext()) {}
    std::string GetClusterHostId() override { return "host-own"; }
    bool IsZezSupported() override { return false; }
    bool IsVmHostUnknown(const std::string& vmId) override { return hostUnknown.count(vmId); }
    std::set<std::string> hostUnknown;  // the VMs a host not known dead may run, unreported

  protected:
    ~TestInventory() override = default;
};

struct InventoryPlacement : ::testing::Test {
    InventoryPlacement() {
        KvxTest::ConfigPath();
        // h0 failed; h1, h2 and h3 are live, and the VMs may restart on h1 and h3 only.
        const char* hosts[] = {"h0", "h1", "h2", "h3"};
        for (const char* id : hosts) {
            Ref<Inventory::Host> host = Placement::Test::MakeHost(id);
            host->state = std::string(id) == "h0" ? SlaveInfo::Dead : SlaveInfo::Live;
            host->inMaintenanceMode = 0;
            Locked([&] { inventory->AddHosts({host}); });
        }
        Ref<Inventory::Datastore> ds(new Inventory::Datastore("/tarvo/volumes/a"));
        ds->lumdMoId = "ds-a";
        for (const char* id : hosts) {
            ds->hosts.insert(id);
            ds->accessibleHosts.insert(id);
            std::vector<Ref<Inventory::Datastore>> list{ds};
            Locked([&] { inventory->AddDatastoresToHost(list, id); });
        }
        for (const std::string& path : {kVm, kOther}) {
            Ref<Inventory::Vm> vm = Placement::Test::MakeVm(path);
            vm->globalPowerState = Inventory::poweredOff;
            vm->desireProtected = true;
            Locked([&] { inventory->AddVmToHost(vm, "h0", "moid-" + path); });
        }
        Ref<QuickDictionary> dictionary(new QuickDictionary);
        for (int i = 0; i < 4; ++i) dictionary->hosts[i] = hosts[i];
        dictionary->vms[kVm] = 1;
        dictionary->vms[kOther] = 2;
        CompatMatrixChange change;
        change.restartCompat = {{1, {0x0a}}, {2, {0x0a}}};  // h1 and h3
        inventory->UpdateCompatMatrix(change, dictionary.GetPtr(), true);

        manager.SetPlacementService(service);
        manager.SetDataSource(source);
        service.RegisterPlacementEngine(simple, true, false);
    }

    template <class F>
    void Locked(F f) {
        KvxMutex::Locker hold(inventory->GetInventoryLock());
        f();
    }
    void RunWork() { Placement::Test::RunWork(work); }
    // Both VMs' failovers under way on h1.
    void StartBothOnH1() {
        manager.WithRecords([](RecordRepository& r) {
            for (const std::string& id : {kVm, kOther}) {
                r.AddOrUpdate(id, VmFailover, BeingPlaced, 0);
                r.StartExecution(id, "h1", "VmFailover");
                r.SetExecutionHost(id, "h1");
            }
            return 0;
        });
    }
    uint32_t Status(const std::string& id) { return Placement::Test::RecordStatus(manager, id); }

    int64_t now = 1000 * kSec;
    std::deque<std::function<void()>> work;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::vector<PlacementResult> executed;
    std::vector<std::pair<std::string, PlacementManager::ClusterEventArgs>> events;
    bool postToManager = false;  // the agent's way as well
    std::vector<Ref<Notifications::VmStateChange>> queued;  // back to the inventory
    Ref<TestInventory> inventory{new TestInventory};
    PlacementManager manager{{
        [this](int64_t us, std::function<void()> f) {
            timers.emplace_back(us, std::move(f));
        },
        {},
        [this] { return now; },
        [] { return std::string("host-own"); },
        inventory->GetLocalHostId(),
        inventory.GetPtr(),
        [this](const std::string& type, const PlacementManager::ClusterEventArgs& args) {
            events.emplace_back(type, args);
            if (postToManager)
                PlacementManager::PostClusterEventToManager(type, args,
                                                            EventManager::GetInstance());
        },
        [this](const std::vector<Ref<Notifications::VmStateChange>>& changes) {
            queued.insert(queued.end(), changes.begin(), changes.end());
        },
        [] { return EventManager::GetInstance(); },  // where PostedEvents collects
        {},
    }};
    PlacementDataSource source{manager, *inventory};
    Placement::Test::NoReservations reservations;
    PlacementService service{{source, reservations, source, manager,
                              [this](std::function<void()> f) { work.push_back(std::move(f)); },
                              [this] { return now; }, [this] { return now; }}};
    SimplePlacementEngine simple{source, manager};
};

TEST_F(InventoryPlacement, AVmHandedInOnTheMasterIsPlacedOnACompatibleLiveHost) {
    manager.SetExecuteRecommendations([this](const PlacementResult& r) { executed.push_back(r); });
    manager.SetClusterState(3);
    Policies::PlacementForPolicies& policies = manager;
    KvxTest::LogCapture log;
    policies.AddVmsToPlace({{kVm, Brix::VmFailover}});
    RunWork();
    ASSERT_EQ(executed.size(), 1u) << log.Get();
    const PlacementResult& r = executed[0];
    ASSERT_EQ(r.vms, std::vector<std::string>{kVm});
    ASSERT_EQ(r.recommendedHosts.size(), 1u);
    const std::string host = r.hostIndex.at(r.recommendedHosts[0]);
    EXPECT_TRUE(host == "h1" || host == "h3") << host;
    std::string running;
    uint32_t type = 0;
    EXPECT_TRUE(manager.WithRecords(
        [&](RecordRepository& records) { return records.GetRunningExecution(kVm, running, type); }));
    EXPECT_EQ(running, host);
}

TEST_F(InventoryPlacement, ASlaveTakesNoVms) {
    manager.SetExecuteRecommendations([this](const PlacementResult& r) { executed.push_back(r); });
    manager.SetClusterState(2);
    Policies::PlacementForPolicies& policies = manager;
    policies.AddVmsToPlace({{kVm, Brix::VmFailover}});
    RunWork();
    EXPECT_EQ(Status(kVm), 99u);
    EXPECT_TRUE(executed.empty());
    EXPECT_TRUE(timers.empty());
}

TEST_F(InventoryPlacement, RemoveVmsDropsOnlyRecordsOfTheListedType) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}, {kOther, FtRestartSecondary}}, 30, now);
    Policies::PlacementForPolicies& policies = manager;
    policies.RemoveVms({{kVm, Brix::FtRestartSecondary}, {kOther, Brix::FtRestartSecondary}});
    EXPECT_EQ(Status(kVm), ToBePlaced);
    EXPECT_EQ(Status(kOther), 99u);
}

TEST_F(InventoryPlacement, DelayedVmsWaitTheirDelayAndAResetMakesThemDue) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}}, 30, now);
    EXPECT_EQ(manager.WithRecords([](RecordRepository& r) { return r.GetNextAttemptTime(kVm); }),
              now + 30 * kSec);
    // The largest delay saturates instead of wrapping into the past.
    const int64_t late = std::numeric_limits<int64_t>::max() - 10 * kSec;
    manager.AddVmsWithDelayAt({{kOther, VmFailover}}, 30, late);
    EXPECT_EQ(manager.WithRecords([](RecordRepository& r) { return r.GetNextAttemptTime(kOther); }),
              std::numeric_limits<int64_t>::max());
    manager.ResetNextAttemptTimes({kVm});
    manager.ReevaluateAllVms(false);
    EXPECT_EQ(Status(kVm), BeingPlaced);
}

TEST_F(InventoryPlacement, RestartSettingsFollowTheTypeAndTheVmsPriority) {
    bool enabled = false;
    int32_t priority = -1;
    manager.GetVmRestartSettings(FtRestartSecondary, kVm, enabled, priority);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(priority, 6);
    manager.GetVmRestartSettings(VmFailover, kVm, enabled, priority);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(priority, 3);  // the cluster's "medium" before any configuration
    enabled = false, priority = -1;
    manager.GetVmRestartSettings(VmReservation, kVm, enabled, priority);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(priority, -1);
}

TEST_F(InventoryPlacement, AnUnplaceableVmIsRetriedInItsWindowThenWaitsForResources) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}}, 0, now);
    manager.ReevaluateAllVms(false);
    ASSERT_EQ(Status(kVm), BeingPlaced);
    NotPlacedList none;
    AddNotPlacedVm(kVm, "VmCannotPlace", "VmFailover", PlacementFault::InsufficientResources, none);
    manager.HandleNotPlacedVms(none);
    EXPECT_EQ(Status(kVm), ToBePlaced);  // the 60-second window opens
    manager.WithRecords([](RecordRepository& r) { return r.SetState(kVm, BeingPlaced); });
    now += 59 * kSec;
    manager.HandleNotPlacedVms(none);
    EXPECT_EQ(Status(kVm), ToBePlaced);
    manager.WithRecords([](RecordRepository& r) { return r.SetState(kVm, BeingPlaced); });
    now += 1 * kSec;
    manager.HandleNotPlacedVms(none);
    EXPECT_EQ(Status(kVm), AwaitingResource);
    manager.ReevaluateOnHostChanges(true, false, {});
    EXPECT_EQ(Status(kVm), ToBePlaced);
}

// A not-placed record may give events another fault than the one that
// decides the VM's road: the record's own fault decides, the event fault is
// what the log and the events report.
TEST_F(InventoryPlacement, TheRecordsFaultDecidesAndItsEventFaultIsReported) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-own");
    manager.SetClusterState(3);
    Quillet::Service::Logger* log = GetPlacementLogger();
    KvxTest::LogCapture captured;
    const int32_t level = log->GetLevel();
    log->SetLevel(Quillet::Service::Level::Verbose);
    const struct {
        const char* name;
        PlacementFault fault;
        std::string line;
        std::vector<std::string> events;
    } cases[] = {
        // An invalid request goes back to be placed, unreported.
        {"invalid state", PlacementFault::InvalidState,
         "to 0, zund.fault.InsufficientResourcesFault (zund.fault.InvalidState)", {}},
        // No active host is no invalid request: its window opens and it is reported.
        {"no active host", PlacementFault::NoActiveHostInCluster,
         "to 0, zund.fault.InsufficientResourcesFault (zund.fault.NoActiveHostInCluster)",
         {"zund.event.NotEnoughResourcesToStartVmEvent vm=" + kVm +
          " host=host-own reason=zund.fault.InsufficientResourcesFault"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.WithRecords([](RecordRepository& r) {
            r.Clear();
            r.AddOrUpdate(kVm, VmFailover, BeingPlaced, 0);
            return 0;
        });
        NotPlacedList notPlaced;
        AddNotPlacedVm(kVm, "VmCannotPlace", "VmFailover", c.fault, notPlaced);
        notPlaced.back().eventFault = PlacementFault::InsufficientResources;
        const size_t before = captured.Get().size();
        manager.HandleNotPlacedVms(notPlaced);
        EXPECT_EQ(Status(kVm), ToBePlaced);
        EXPECT_NE(captured.Get().find("Reset the placement status of vm " + kVm + " " + c.line,
                                      before),
                  std::string::npos)
            << captured.Get().substr(before);
        EXPECT_EQ(posted.Take(), c.events);
    }
    log->SetLevel(level);
}

// A VM that finds no host is reported once per record through the event
// manager, as a restart that lacks resources or, for an FT secondary's
// restart, as a primary without a compatible host; a VM the inventory does
// not know is not reported.
TEST_F(InventoryPlacement, AnUnplaceableVmIsReportedOncePerRecord) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-own");
    manager.SetClusterState(3);
    // The secondary's restart is reported for its primary.
    Locked([&] {
        Ref<Inventory::Vm> vm = Placement::Test::MakeVm(kOther);
        vm->vmType = Inventory::ftPrimary;
        inventory->AddVmToHost(vm, "h0", "moid-" + kOther);
    });
    struct Case {
        std::string vm;
        uint32_t type;
        const char* typeName;
        PlacementFault fault;
        std::vector<std::string> lines;
        std::string host = "";  // where the engine says the VM failed
    } cases[] = {
        {kVm,
         VmFailover,
         "VmFailover",
         PlacementFault::InsufficientResources,
         {"zund.event.NotEnoughResourcesToStartVmEvent vm=" + kVm +
          " host=h2 reason=zund.fault.InsufficientResourcesFault"},
         "h2"},
        {kOther,
         FtRestartSecondary,
         "FtRestartSecondary",
         PlacementFault::InsufficientResources,
         {"zund.event.VmNoCompatibleHostForSecondaryEvent vm=" + kOther +
          " host=host-own"}},
        {"/tarvo/volumes/a/gone/gone.tqx",
         VmFailover,
         "VmFailover",
         PlacementFault::InsufficientResources,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vm);
        manager.AddVmsWithDelayAt({{c.vm, static_cast<PlacementType>(c.type)}}, 0, now);
        for (int round = 0; round < 2; ++round) {
            manager.WithRecords(
                [&](RecordRepository& r) { return r.SetState(c.vm, BeingPlaced); });
            NotPlacedList none;
            AddNotPlacedVm(c.vm, "VmCannotPlace", c.typeName, c.fault, none);
            none.back().host = c.host;
            manager.HandleNotPlacedVms(none);
        }
        EXPECT_EQ(posted.Take(), c.lines);
    }
}

// Each kind of not-placed event goes out once in a row per record, also on
// the road that does not mark the record; an FT primary whose secondary is
// being started, and an object the engine did not find, are not reported.
TEST_F(InventoryPlacement, NotPlacedEventsAreNotRepeatedAndWaitForABusyPartner) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-own");
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}}, 0, now);
    // An object the engine did not find lacks no resources.
    KvxTest::LogCapture log;
    manager.PostNotPlacedEvents({{kVm, PlacementFault::NotFound}});
    EXPECT_TRUE(posted.Take().empty());
    EXPECT_TRUE(log.Contains("Skipping Vm " + kVm + " (zund.fault.NotFound)")) << log.Get();
    for (int round = 0; round < 3; ++round)
        manager.PostNotPlacedEvents({{kVm, PlacementFault::CannotAccessVmComponent}});
    EXPECT_EQ(posted.Take(), std::vector<std::string>{
                                 "zund.event.NotEnoughResourcesToStartVmEvent vm=" + kVm +
                                 " host=host-own reason=zund.fault.CannotAccessVmComponent"});

    Locked([&] {
        Ref<Inventory::Vm> primary = Placement::Test::MakeVm(kOther);
        primary->vmType = Inventory::ftPrimary;
        primary->ftPairCfg = kVm;
        inventory->AddVmToHost(primary, "h0", "moid-" + kOther);
        Ref<Inventory::Vm> secondary = Placement::Test::MakeVm(kVm);
        secondary->vmType = Inventory::ftSecondary;
        secondary->ftPairCfg = kOther;
        inventory->AddVmToHost(secondary, "h0", "moid-" + kVm);
    });
    manager.AddVmsWithDelayAt({{kOther, VmFailover}}, 0, now);
    manager.WithRecords([](RecordRepository& r) {
        return r.StartExecution(kVm, "h1", "FtRestartSecondary");
    });
    manager.PostNotPlacedEvents({{kOther, PlacementFault::InsufficientResources}});
    EXPECT_TRUE(posted.Take().empty());
}

// An aborted failover asks for the VM's unprotection; a given-up VM that
// was suspended to memory for a preferred host loses that preference.
TEST_F(InventoryPlacement, GivenUpVmsGoBackToTheInventory) {
    manager.SetClusterState(3);
    Locked([&] {
        Ref<Inventory::Vm> vm = Placement::Test::MakeVm(kOther);
        vm->stmVMFailoverPreferredHostId = std::string("h1");
        vm->stmStartTimeUSecs = int64_t{1'800'000'000'000'000};
        inventory->AddVmToHost(vm, "h0", "moid-" + kOther);
    });
    manager.AddVmsWithDelayAt({{kVm, VmFailover}, {kOther, VmFailover}}, 0, now);
    manager.HandleFailedPlacement(VmFailover, "h1",
                                  {{kVm, "brix.fault.FailoverAbort"},
                                   {kOther, "brix.fault.FailoverAbort"}},
                                  RetryVmSets{});
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& change : queued) {
        std::string what;
        if (change->unProtectReq.IsSet() && change->unProtectReq.GetValue()) what = "unprotect";
        if (change->stmVMFailoverPreferredHostId.IsSet())
            what = "stm host='" + change->stmVMFailoverPreferredHostId.GetValue() +
                   "' start=" + std::to_string(change->stmStartTimeUSecs.GetValue());
        seen[change->id].push_back(what);
    }
    EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                        {kVm, {"unprotect"}},
                        {kOther, {"stm host='' start=0", "unprotect"}},
                    }));
}

// A host without local or remote distributed storage still tells the retry
// of a failed placement which VMs lie on a distributed datastore and which
// are fault tolerant: the first waits for the datastore's accessibility, the
// second (on such a datastore too) backs off; neither uses up an attempt.
TEST_F(InventoryPlacement, AFailedPlacementOnAnOlderHostKnowsItsDistributedAndFtVms) {
    manager.SetClusterState(3);
    Ref<Inventory::Datastore> ds;
    ASSERT_TRUE(inventory->GetDatastoreByMoId("ds-a", ds));
    Locked([&] {
        ds->dsType = Notifications::DsStateChange::Dralo;
        Ref<Inventory::Vm> ft = Placement::Test::MakeVm(kOther);
        ft->vmType = Inventory::ftPrimary;
        inventory->AddVmToHost(ft, "h0", "moid-" + kOther);
    });
    StartBothOnH1();
    Quillet::Service::Logger* log = GetPlacementLogger();
    const int32_t level = log->GetLevel();
    log->SetLevel(Quillet::Service::Level::Trivia);
    KvxTest::LogCapture captured;
    Execution::PlacementForExecution& execution = manager;
    execution.HandleFailedPlacement(
        VmFailover, "h1",
        {{kVm, "zund.fault.InsufficientResourcesFault"},
         {kOther, "zund.fault.InsufficientResourcesFault"}},
        "op-8");
    log->SetLevel(level);
    EXPECT_EQ(Status(kVm), AwaitingDraloVmChg) << captured.Get();
    EXPECT_EQ(Status(kOther), ToBePlaced);
    EXPECT_TRUE(captured.Contains("Vm " + kOther + " will be retried with backoff"))
        << captured.Get();
    for (const std::string& id : {kVm, kOther})
        EXPECT_EQ(manager.WithRecords([&](RecordRepository& r) { return r.GetAttemptCount(id); }),
                  0)
            << id;
}

// A host that dies, or leaves the cluster, answers the master no more: the
// VMs being placed there go to be placed anew, at once. Another host's
// change leaves them be, and so does a host that left while it may still
// start one (the execution side says which): that one waits.
TEST_F(InventoryPlacement, TheVmsBeingPlacedOnAHostThatDiesOrLeavesTheClusterArePlacedAnew) {
    const struct {
        const char* name;
        std::function<void(Notifications::HostStateChange&)> change;
        std::string host;
        std::set<std::string> held;  // by the host that left
        uint32_t status, otherStatus;
    } cases[] = {
        {"it dies", [](auto& c) { c.state = 2u; }, "h1", {kVm}, ToBePlaced, ToBePlaced},
        {"it leaves the cluster", [](auto& c) { c.removed = true; }, "h1", {}, ToBePlaced,
         ToBePlaced},
        {"it leaves, able to start one", [](auto& c) { c.removed = true; }, "h1", {kVm},
         BeingPlaced, ToBePlaced},
        {"another host leaves", [](auto& c) { c.removed = true; }, "h3", {}, BeingPlaced,
         BeingPlaced},
        {"it is live", [](auto& c) { c.state = 0u; }, "h1", {}, BeingPlaced, BeingPlaced},
    };
    manager.SetClusterState(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartBothOnH1();
        manager.SetHeldByRemovedHost([&c](const std::string& host) {
            return host == "h1" ? c.held : std::set<std::string>();
        });
        Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(c.host));
        c.change(*change);
        manager.ReevaluateOnHostChanges({change});
        EXPECT_EQ(Status(kVm), c.status);
        EXPECT_EQ(Status(kOther), c.otherStatus);
    }
}

// A start that the host carrying out a VM's attempt tells of ends that
// attempt, which its power-on might never have: the VM's placement is over
// where the inventory has it running; asked to be placed while the attempt
// ran (seen down since) and not running, it is placed anew at once; neither,
// a minute later, unless running then (its host's word of it running may be
// on its way, or never come: that host cut off as the VM stopped again). A
// start told by another host changes nothing.
TEST_F(InventoryPlacement, AStartItsHostTellsOfEndsTheVmsAttempt) {
    manager.SetExecuteRecommendations([this](const PlacementResult& r) { executed.push_back(r); });
    manager.SetClusterState(3);
    const struct {
        const char* name;
        bool askedSince, runsNow;
        std::string from;
        uint32_t status;
        bool placedAnew;
        // A minute on: whether it is placed then, running by then or not.
        bool placedLater, runsLater;
        bool askedAfter = false;  // once the start was told
    } cases[] = {
        {"by its host, running", false, true, "h1", 99u, false, false, true},
        {"by its host, not seen running", false, false, "h1", ToBePlaced, false, true, false},
        {"by its host, seen running within the minute", false, false, "h1", ToBePlaced, false,
         false, true},
        {"by its host, not seen running, then seen down", false, false, "h1", BeingPlaced, true,
         false, false, true},
        {"asked since", true, false, "h1", BeingPlaced, true, false, false},
        {"asked since, running now", true, true, "h1", 99u, false, false, true},
        {"by another host", true, false, "h3", BeingPlaced, false, false, false},
    };
    Execution::PlacementForExecution& execution = manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.WithRecords([](RecordRepository& r) {
            r.Clear();
            return 0;
        });
        executed.clear();
        Locked([&] {
            inventory->GetVmRef(kVm)->globalPowerState =
                c.runsNow ? Inventory::poweredOn : Inventory::poweredOff;
        });
        StartBothOnH1();
        if (c.askedSince) manager.AddVmsToPlace(std::map<std::string, uint32_t>{{kVm, VmFailover}});
        execution.HandleStartedVms(c.from, {kVm}, "op-1");
        RunWork();
        if (c.askedAfter) {
            manager.AddVmsToPlace(std::map<std::string, uint32_t>{{kVm, VmFailover}});
            RunWork();
        }
        EXPECT_EQ(Status(kVm), c.status);
        EXPECT_EQ(Status(kOther), BeingPlaced);
        ASSERT_EQ(executed.size(), c.placedAnew ? 1u : 0u);
        if (c.placedAnew) {
            EXPECT_EQ(executed[0].vms, std::vector<std::string>{kVm});
        }
        EXPECT_EQ(execution.IsExecutingOn(kVm, "h1"), c.from != "h1");
        executed.clear();
        Locked([&] {
            inventory->GetVmRef(kVm)->globalPowerState =
                c.runsLater ? Inventory::poweredOn : Inventory::poweredOff;
        });
        now += 59 * kSec;
        manager.ReevaluateAllVms(true);
        RunWork();
        EXPECT_TRUE(std::none_of(executed.begin(), executed.end(), [](const PlacementResult& r) {
            return std::count(r.vms.begin(), r.vms.end(), kVm) > 0;
        }));
        now += 2 * kSec;
        manager.ReevaluateAllVms(true);
        RunWork();
        EXPECT_EQ(c.placedLater,
                  std::any_of(executed.begin(), executed.end(), [](const PlacementResult& r) {
                      return std::count(r.vms.begin(), r.vms.end(), kVm) > 0;
                  }));
    }
}

// The policies' withdrawal of what the placement holds of a VM whose host
// is unknown for a moment: a retry goes, and so does this master's own
// start under way (its failover powers nothing on once not awaited), but a
// slave's start under way stays, its outcome awaited: placed again now, the
// VM would meet the lock of that start.
TEST_F(InventoryPlacement, APolicysWithdrawalKeepsASlavesStartUnderWay) {
    manager.SetClusterState(3);
    const std::string local = "vm-local";
    manager.WithRecords([&](RecordRepository& r) {
        for (const auto& [id, host] : std::map<std::string, std::string>{
                 {kVm, "h1"}, {kOther, "h1"}, {local, "__localhost__"}}) {
            r.AddOrUpdate(id, VmFailover, BeingPlaced, 0);
            r.StartExecution(id, host, "VmFailover");
            r.SetExecutionHost(id, host);
        }
        return 0;
    });
    manager.HandleFailedPlacement(VmFailover, "h1", {{kOther, "zund.fault.FileLocked"}}, "op-9");
    ASSERT_EQ(Status(kOther), ToBePlaced);
    manager.WithdrawRetries(std::multimap<std::string, PlacementType>{
        {kVm, Brix::VmFailover}, {kOther, Brix::VmFailover}, {local, Brix::VmFailover}});
    Execution::PlacementForExecution& execution = manager;
    EXPECT_EQ(Status(kVm), BeingPlaced);
    EXPECT_TRUE(execution.IsExecutingOn(kVm, "h1"));
    EXPECT_EQ(Status(kOther), 99u);
    EXPECT_EQ(Status(local), 99u);
    EXPECT_FALSE(execution.IsExecutingOn(local, "__localhost__"));
}

// A retry of a failed start waits while a host not known dead that has not
// reported its VMs may run the VM (the start may have met it running
// there), and is placed once that host has reported; another VM's retry
// goes on meanwhile.
TEST_F(InventoryPlacement, ARetryWaitsForAHostThatMayRunItsVmToReport) {
    manager.SetExecuteRecommendations([this](const PlacementResult& r) { executed.push_back(r); });
    manager.SetClusterState(3);
    StartBothOnH1();
    manager.HandleFailedPlacement(VmFailover, "h1",
                                  {{kVm, "zund.fault.FileLocked"}, {kOther, "zund.fault.FileLocked"}},
                                  "op-9");
    ASSERT_EQ(Status(kVm), ToBePlaced);
    inventory->hostUnknown = {kVm};
    now += 3600 * kSec;
    manager.ReevaluateAllVms(true);
    RunWork();
    EXPECT_EQ(Status(kVm), ToBePlaced);
    EXPECT_EQ(Status(kOther), BeingPlaced);
    inventory->hostUnknown.clear();
    now += 2 * kSec;
    manager.ReevaluateAllVms(true);
    RunWork();
    EXPECT_EQ(Status(kVm), BeingPlaced);
}

// A VM kept to be placed since no host fitted it (it has no failed start)
// waits as well, whatever runs the placement again (a change of the
// compatible hosts, the timer), until the host that may run it reports.
TEST_F(InventoryPlacement, AnUnplacedVmWaitsForAHostThatMayRunItToReport) {
    manager.SetClusterState(3);
    manager.WithRecords([](RecordRepository& r) {
        for (const std::string& id : {kVm, kOther}) r.AddOrUpdate(id, VmFailover, ToBePlaced, 0);
        return 0;
    });
    inventory->hostUnknown = {kVm};
    manager.HandleCompatListChange();
    manager.ReevaluateAllVms(false);
    RunWork();
    EXPECT_EQ(Status(kVm), ToBePlaced);
    EXPECT_EQ(Status(kOther), BeingPlaced);
    now += 2 * kSec;
    manager.ReevaluateAllVms(true);
    RunWork();
    EXPECT_EQ(Status(kVm), ToBePlaced);
    inventory->hostUnknown.clear();
    now += 2 * kSec;
    manager.ReevaluateAllVms(true);
    RunWork();
    EXPECT_EQ(Status(kVm), BeingPlaced);
}

// The execution side's report names the operation that failed.
TEST_F(InventoryPlacement, AFailedExecutionIsLoggedWithItsOperation) {
    manager.SetClusterState(3);
    Quillet::Service::Logger* log = GetPlacementLogger();
    KvxTest::LogCapture captured;
    const int32_t level = log->GetLevel();
    log->SetLevel(Quillet::Service::Level::Verbose);
    Execution::PlacementForExecution& execution = manager;
    execution.HandleFailedPlacement(VmFailover, "h1", {{kVm, "zund.fault.Timedout"}}, "op-7");
    log->SetLevel(level);
    EXPECT_TRUE(captured.Contains("Reset state for 1 vms (opID=[op-7])")) << captured.Get();
}

TEST_F(InventoryPlacement, AVmReportedRunningLosesItsRecordAndAReservationIsNotExecuted) {
    std::vector<std::string> reserved;
    manager.SetReservationHooks(
        [&](const std::string& vm, const std::string& host, const std::string&) {
            reserved.push_back(vm + "@" + host);
        },
        {});
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}, {kOther, VmReservation}}, 0, now);
    NotPlacedList running;
    AddNotPlacedVm(kVm, "VmCannotPlace", "VmFailover", PlacementFault::InvalidPowerState, running);
    manager.HandleNotPlacedVms(running);
    EXPECT_EQ(Status(kVm), 99u);

    PlacementResult result;
    result.hostIndex = {"h1", "host-own"};
    result.vms = {kOther};
    result.types = {"VmReservation"};
    result.recommendedHosts = {1};
    EXPECT_FALSE(manager.ApplyRecommendation(result));
    EXPECT_TRUE(result.vms.empty());
    EXPECT_EQ(reserved, std::vector<std::string>{kOther + "@" + inventory->GetLocalHostId()});
    EXPECT_EQ(Status(kOther), 99u);
}

// A failed reservation is answered from what the inventory knows: whether
// some host's resources cannot be seen, the FT pair's records, and whether
// the fault refused the request itself.
TEST_F(InventoryPlacement, AFailedReservationCarriesTheInventorysView) {
    Locked([&] {
        Ref<Inventory::Vm> primary = Placement::Test::MakeVm(kVm);
        primary->vmType = Inventory::ftPrimary;
        primary->ftPairCfg = kOther;
        Ref<Inventory::Vm> secondary = Placement::Test::MakeVm(kOther);
        secondary->vmType = Inventory::ftSecondary;
        secondary->ftPairCfg = kVm;
        inventory->AddVmToHost(primary, "h0", "moid-" + kVm);
        inventory->AddVmToHost(secondary, "h1", "moid-" + kOther);
    });
    std::vector<PlacementManager::FailedReservationInfo> failed;
    manager.SetReservationHooks({}, [&](const PlacementManager::FailedReservationInfo& info) {
        failed.push_back(info);
    });
    manager.SetClusterState(3);
    const struct {
        const char* name;
        bool partitioned;
        PlacementFault fault;
        bool invalid;
    } cases[] = {
        {"no active host is no invalid request", false, PlacementFault::NoActiveHostInCluster,
         false},
        {"an invalid state is", false, PlacementFault::InvalidState, true},
        {"a partitioned host hides resources", true, PlacementFault::InsufficientResources, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Inventory::Host> h2 = Placement::Test::MakeHost("h2");
        h2->state = c.partitioned ? SlaveInfo::Partitioned : SlaveInfo::Live;
        h2->inMaintenanceMode = 0;
        Locked([&] { inventory->AddHosts({h2}); });
        failed.clear();
        NotPlacedList notPlaced;
        AddNotPlacedVm(kVm, "VmCannotPlace", "FtReserveFailover", c.fault, notPlaced);
        manager.HandleNotPlacedVms(notPlaced);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].vm, kVm);
        EXPECT_EQ(failed[0].type, uint32_t{FtReserveFailover});
        EXPECT_EQ(failed[0].invalidRequest, c.invalid);
        EXPECT_EQ(failed[0].resourcesUnknown, c.partitioned);
        ASSERT_TRUE(failed[0].record && failed[0].partner);
        EXPECT_EQ(failed[0].record->id, kVm);
        EXPECT_EQ(failed[0].partner->id, kOther);
    }
}

TEST_F(InventoryPlacement, FailoverEventsFollowTheCountBeyondTheThreshold) {
    manager.SetClusterState(3);
    std::vector<std::string> names;
    for (int i = 0; i < 14; ++i) names.push_back("/vm" + std::to_string(i));
    auto keep = [&](size_t count) {
        manager.WithRecords([&](RecordRepository& r) {
            r.Clear();
            for (size_t i = 0; i < count; ++i)
                r.AddOrUpdate(names[i], VmFailover, AwaitingResource, 0);
            return 0;
        });
        manager.ReevaluateAllVms(false);
    };
    const std::vector<std::string> expected[] = {
        {"com.tolvex.qvp.HA.ClusterFailoverActionInitiatedEvent"},
        {"com.tolvex.qvp.HA.ClusterFailoverInProgressEvent"},  // the stored count was 0
        {},                                                     // 10 %: within the threshold
        {"com.tolvex.qvp.HA.ClusterFailoverInProgressEvent"},  // 27 %
        {"com.tolvex.qvp.HA.ClusterFailoverActionCompletedEvent"},
    };
    const size_t counts[] = {10, 10, 11, 14, 0};
    for (size_t step = 0; step < 5; ++step) {
        events.clear();
        keep(counts[step]);
        std::vector<std::string> posted;
        for (const auto& [type, args] : events) posted.push_back(type);
        EXPECT_EQ(posted, expected[step]) << "step " << step;
    }
}

// The agent posts the failover events through the event manager as
// extended events without a host, the counts in their order.
TEST_F(InventoryPlacement, TheFailoverEventsReachTheEventManager) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-own");
    postToManager = true;
    manager.SetClusterState(3);
    auto keep = [&](size_t count) {
        manager.WithRecords([&](RecordRepository& r) {
            r.Clear();
            for (size_t i = 0; i < count; ++i)
                r.AddOrUpdate("/vm" + std::to_string(i), VmFailover, AwaitingResource, 0);
            return 0;
        });
        manager.ReevaluateAllVms(false);
    };
    const struct {
        size_t count;
        std::vector<std::string> lines;
    } steps[] = {
        {3,
         {"com.tolvex.qvp.HA.ClusterFailoverActionInitiatedEvent info vm= host= "
          "pendingVms=3"}},
        {3,
         {"com.tolvex.qvp.HA.ClusterFailoverInProgressEvent info vm= host= "
          "numBeingPlaced=0 "
          "numToBePlaced=0 numAwaitingResource=3 numAwaitingDraloVmChange=0"}},
        {0, {"com.tolvex.qvp.HA.ClusterFailoverActionCompletedEvent info vm= host="}},
    };
    for (const auto& step : steps) {
        keep(step.count);
        EXPECT_EQ(posted.Take(), step.lines) << step.count;
    }
}

TEST_F(InventoryPlacement, ReservationRecordsPostNoFailoverEvents) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmReservation}}, 100, now);
    manager.ReevaluateAllVms(false);
    EXPECT_TRUE(events.empty());
}

TEST_F(InventoryPlacement, ACompatibilityChangeMakesWaitingVmsDueAgain) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}}, 0, now);
    manager.WithRecords([](RecordRepository& r) { return r.SetState(kVm, AwaitingResource); });
    manager.HandleCompatListChange();
    EXPECT_EQ(Status(kVm), ToBePlaced);
}

TEST_F(InventoryPlacement, TheDumpNamesTheSettingsAndEveryRecord) {
    manager.SetClusterState(3);
    manager.AddVmsWithDelayAt({{kVm, VmFailover}}, 5, now);
    std::string text;
    Quillet::StackStringWriter out(text);
    manager.Dump(out);
    EXPECT_NE(text.find("\nMODULE = PlacementManagerImpl\n"), std::string::npos);
    EXPECT_NE(text.find("\t _reevaluationIntervalSeconds = 60\n"), std::string::npos);
    EXPECT_NE(text.find("\t VmId = " + kVm + " \n"), std::string::npos);
    EXPECT_NE(text.find("Type = VmFailover, Status = ToBePlaced, numAtt = 0, delaySecs = 5\n"),
              std::string::npos)
        << text;
}

TEST_F(InventoryPlacement, AReservationRequestIsPlacedAndAnsweredToItsHost) {
    // The VM runs on h1, which asks the master to hold room for its restart.
    Locked([&] { inventory->GetVmRef(kVm)->globalPowerState = Inventory::poweredOn; });
    std::vector<std::pair<std::string, std::string>> sent;
    Vmcp::VmcpVmReservationManagerImpl reservations{{
        [this](int64_t us, std::function<void()> f) { timers.emplace_back(us, std::move(f)); },
        [this] { return now; },
        [this](const std::map<std::string, PlacementType>& vms) { manager.AddVmsToPlace(vms); },
        {},
        [] { return std::string("host-own"); },
        inventory->GetLocalHostId(),
        [this](const std::string& id) { return source.GetVm(id); },
        [&](const std::string& host, const std::string& text) {
            sent.emplace_back(host, text);
            return true;
        },
        {},
    }};
    ReservationChecks checks(reservations, source);
    PlacementService withReservations{{source, checks, source, manager,
                                       [this](std::function<void()> f) { work.push_back(std::move(f)); },
                                       [this] { return now; }, [this] { return now; }}};
    SimplePlacementEngine engine{source, manager};
    withReservations.RegisterPlacementEngine(engine, true, false);
    manager.SetPlacementService(withReservations);
    manager.SetExecuteRecommendations([this](const PlacementResult& r) { executed.push_back(r); });
    ConnectReservations(manager, reservations,
                        [this](std::function<void()> f) { work.push_back(std::move(f)); });
    manager.SetClusterState(3);
    reservations.SetClusterState(3);

    reservations.ProcessVmReservationRequest({{kVm, Brix::VmReservation}}, "h1", 42);
    auto batch = std::find_if(timers.begin(), timers.end(),
                              [](const auto& t) { return t.first == 30 * kSec; });
    ASSERT_NE(batch, timers.end());
    batch->second();
    RunWork();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "h1");
    VmReservationResult result;
    ASSERT_TRUE(result.Deserialize(sent[0].second));
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(result.entries[0].vmId, kVm);
    EXPECT_EQ(result.entries[0].value, VmReservationResult::RESOURCE_RESERVED);
    EXPECT_EQ(result.entries[0].issueTime, 42);
    std::unordered_map<std::string, Vmcp::VmcpVmReservationManagerImpl::Reservation> held;
    reservations.GetReservations(held);
    ASSERT_EQ(held.count(kVm), 1u);
    EXPECT_TRUE(held[kVm].host == "h1" || held[kVm].host == "h3") << held[kVm].host;
    EXPECT_TRUE(executed.empty());  // a reservation starts nothing
    EXPECT_EQ(Status(kVm), 99u);
}

TEST_F(InventoryPlacement, AConfigurationChangeRereadsTheTimers) {
    KvxTest::SetConfig("qel/placementReevaluationPeriod", "10");
    manager.ApplyClusterConfig(nullptr, HovaOptions());
    KvxTest::SetConfig("qel/placementReevaluationPeriod", "");
    manager.SetClusterState(3);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 10 * kSec);
    // The chain goes on from each run; off the master it ends.
    timers[0].second();
    ASSERT_EQ(timers.size(), 2u);
    manager.SetClusterState(2);
    timers[1].second();
    EXPECT_EQ(timers.size(), 2u);
}

}  // namespace
}  // namespace Brix::Placement
