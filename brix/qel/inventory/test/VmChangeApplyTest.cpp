// Applying VM changes to a real inventory: what the record becomes, how the
// change is edited and whether it is published.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/ConfigSamples.h"
#include "brix/qel/inventory/test/NotificationRecorder.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Inventory;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;
using Brix::Notifications::VmAppStateChange;
using Brix::Notifications::VmHeartbeatStateChange;
using Brix::Notifications::VmStateChange;
using InventoryTest::Recorder;
using Quillet::Ref;

constexpr const char* kLocal = "__localhost__";

class VmApply : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        // Every VM's power-off file check answers at once that none stands,
        // as the cluster manager's does for a VM that no isolation response
        // powered off (InheritedPowerOffsTest.cpp has those that do).
        inv->SetPowerOffFiles({[](const std::string&, std::function<void(uint32_t)> answer) {
                                   answer(1);
                                   return true;
                               },
                               [](const std::string&) {}, [](const std::string&) {}});
        inv->SetEventSink([this](const InventoryManagerImpl::Event& event) {
            events.push_back(event.type + (event.args.empty()
                                               ? std::string()
                                               : " " + event.args.begin()->first + "=" +
                                                     event.args.begin()->second));
        });
        AddHost("host-2");
        AddHost("host-3");
    }
    void AddHost(const std::string& id) {
        Ref<Host> host(new Host(id));
        host->state = Brix::SlaveInfo::Live;
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->AddHosts({host});
    }
    template <class F>
    auto Locked(F f) {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        return f();
    }
    bool Apply(VmStateChange& change, bool* decreased = nullptr) {
        bool scratch = false;
        return Locked([&] { return change.Apply(*inv, decreased ? *decreased : scratch); });
    }
    bool Apply(VmHeartbeatStateChange& change) {
        return Locked([&] { return change.Apply(*inv); });
    }
    bool Apply(VmAppStateChange& change) {
        return Locked([&] { return change.Apply(*inv); });
    }
    Ref<VmStateChange> Power(const std::string& id, VmPowerState state,
                             const std::string& host = "") {
        Ref<VmStateChange> change(new VmStateChange(id));
        change->pwrState = state;
        change->host = host;
        return change;
    }
    // A VM the inventory learnt powered on, on the given hosts.
    Ref<Vm> Running(const std::string& id, const std::vector<std::string>& hosts,
                    bool desireProtected = true) {
        for (const std::string& host : hosts) {
            Ref<VmStateChange> change = Power(id, poweredOn, host == kLocal ? "" : host);
            change->moId = "vm-" + host;
            Apply(*change);
        }
        Ref<Vm> vm = Locked([&] { return inv->GetVmRef(id); });
        if (vm) vm->desireProtected = desireProtected;
        return vm;
    }

    Ref<InventoryManagerImpl> inv;
    std::vector<std::string> events;
};

TEST_F(VmApply, AChangeForAnUnknownVmThatSaysItIsUnprotectedCreatesNothing) {
    VmStateChange change("vm1");
    change.isProtected = false;
    EXPECT_TRUE(Apply(change));
    EXPECT_EQ(inv->GetVmCount(), 0u);
}

TEST_F(VmApply, ARecordForAnUnknownVmWithoutPowerOrProtectionIsNotStored) {
    for (int i = 0; i < 2; ++i) {  // the second finds no VM either
        VmStateChange change("vm1");
        change.numCpu = 2;
        Apply(change);
        EXPECT_EQ(inv->GetVmCount(), 0u);
        EXPECT_EQ(change.numCpu.GetValue(), 2);
    }
}

TEST_F(VmApply, ALocalPowerOnRegistersTheVmHereAndIsPublished) {
    Ref<VmStateChange> change = Power("vm1", poweredOn);
    change->moId = "12";
    EXPECT_TRUE(Apply(*change));
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm1", vm));
    EXPECT_EQ(vm->globalPowerState, poweredOn);
    EXPECT_TRUE(vm->IsRegisteredOn(kLocal));
    EXPECT_EQ(vm->localLumdMoId, "12");
    EXPECT_EQ(vm->hostRegistrations.at(kLocal), "12");
    ASSERT_TRUE(change->pwrState.IsSet());
    EXPECT_TRUE(change->pwrLocalHost.GetValue());
    EXPECT_FALSE(change->unProtectReq.GetValue());

    Ref<VmStateChange> same = Power("vm1", poweredOn);
    same->moId = "12";
    EXPECT_FALSE(Apply(*same));  // no news
    EXPECT_FALSE(same->pwrState.IsSet());
}

// A local clean power-off of a VM running here alone, by who powered it off.
TEST_F(VmApply, ALocalCleanPowerOffCarriesWhoPoweredTheVmOff) {
    struct Case {
        const char* name;
        bool agentPowersOff;
        FtVmType type;
        Brix::Notifications::PowerStateReason reason;
        bool unprotect;
    } cases[] = {
        {"by the agent", true, ftPrimary, Brix::Notifications::qelPowerOff, false},
        {"by a user", false, nonFt, Brix::Notifications::userAction, true},
        {"by a user, an FT secondary", false, ftSecondary, Brix::Notifications::userAction,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("vm-") + c.name;
        Ref<Vm> vm = Running(id, {kLocal});
        ASSERT_TRUE(vm);
        vm->vmType = c.type;
        if (c.agentPowersOff) inv->AddToPoweringOffSet(id);
        Ref<VmStateChange> off = Power(id, poweredOff);
        EXPECT_TRUE(Apply(*off));
        ASSERT_TRUE(off->pwrStateReason.IsSet());
        EXPECT_EQ(off->pwrStateReason.GetValue(), c.reason);
        EXPECT_EQ(off->unProtectReq.IsSet() && off->unProtectReq.GetValue(), c.unprotect);
        EXPECT_TRUE(off->cleanPwrOff.GetValue());  // no news of cleanness counts as clean
        EXPECT_EQ(vm->globalPowerState, poweredOff);
        EXPECT_TRUE(vm->IsRegisteredOn(kLocal));
    }
}

TEST_F(VmApply, ARemoteCleanPowerOffRemovesTheVmFromThatHostAndStops) {
    Ref<Vm> vm = Running("vm1", {"host-2", "host-3"});
    ASSERT_EQ(vm->GetPowerOnCount(), 2u);
    Ref<VmStateChange> off = Power("vm1", poweredOff, "host-2");
    off->cleanPwrOff.Set(true);
    off->numCpu = 4;  // not merged: the power step stopped
    EXPECT_FALSE(Apply(*off));  // host-3 still has it
    EXPECT_FALSE(vm->IsRegisteredOn("host-2"));
    EXPECT_FALSE(vm->numCpu.IsSet());

    Ref<VmStateChange> last = Power("vm1", poweredOff, "host-3");
    last->cleanPwrOff.Set(true);
    EXPECT_TRUE(Apply(*last));  // gone from its last host
    Ref<Vm> kept;
    ASSERT_TRUE(inv->GetVmCopy("vm1", kept));  // protected: kept in the unknown state
    EXPECT_EQ(kept->globalPowerState, unknown);
}

// A clean power-off reported by the one host that ran the VM, which this
// host still holds registered and off: the power-off of that host's agent
// (an isolation response) is published for the policy to restart the VM; a
// user's is not.
TEST_F(VmApply, ARemoteCleanPowerOffByThatHostsAgentIsNewsBesideAnOffRegistrationHere) {
    const struct {
        Brix::Notifications::PowerStateReason reason;
        bool published;
    } cases[] = {{Brix::Notifications::qelPowerOff, true},
                 {Brix::Notifications::userAction, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Brix::Notifications::ToString(c.reason));
        const std::string id = "vm-" + Brix::Notifications::ToString(c.reason);
        Ref<Vm> vm = Running(id, {kLocal, "host-2"});
        ASSERT_TRUE(vm);
        Ref<VmStateChange> here = Power(id, poweredOff);
        here->cleanPwrOff.Set(true);
        Apply(*here);
        ASSERT_EQ(vm->globalPowerState, poweredOn);  // host-2 runs it
        Ref<VmStateChange> off = Power(id, poweredOff, "host-2");
        off->cleanPwrOff.Set(true);
        off->pwrStateReason = c.reason;
        EXPECT_EQ(Apply(*off), c.published);
        EXPECT_FALSE(vm->IsRegisteredOn("host-2"));
        EXPECT_EQ(vm->globalPowerState, poweredOff);
        ASSERT_TRUE(off->pwrState.IsSet());
        EXPECT_EQ(off->pwrState.GetValue(), poweredOff);
    }
}

TEST_F(VmApply, ARemoteUncleanPowerOffOfAVmOnThatOneHostMakesItsStateUnknown) {
    Ref<Vm> vm = Running("vm1", {"host-2"});
    Ref<VmStateChange> off = Power("vm1", poweredOff, "host-2");
    off->cleanPwrOff.Set(false);
    EXPECT_TRUE(Apply(*off));
    EXPECT_EQ(vm->globalPowerState, unknown);
    EXPECT_FALSE(vm->IsRegisteredOn("host-2"));
    EXPECT_TRUE(off->pwrState.IsSet());  // news: published with its power state
}

// A failover's registration here, off, of a VM that a host whose agent has
// since gone reported running: the VM stays running there for the check
// before the power-on; the power-on here, once made, drops that host's.
TEST_F(VmApply, ALocalRegistrationOffKeepsAnUnreachableHostRunningTheVm) {
    Ref<Vm> vm = Running("vm1", {"host-2"});
    Locked([&] { inv->GetHost("host-2")->state = Brix::SlaveInfo::QELUnreachable; });
    Ref<VmStateChange> registered = Power("vm1", poweredOff);
    registered->moId = "7";
    registered->cleanPwrOff.Set(true);
    Apply(*registered);
    EXPECT_TRUE(vm->IsRegisteredOn("host-2"));
    EXPECT_TRUE(vm->IsRegisteredOn(kLocal));
    EXPECT_EQ(vm->globalPowerState, poweredOn);

    Ref<VmStateChange> on = Power("vm1", poweredOn);
    on->moId = "7";
    Apply(*on);
    EXPECT_FALSE(vm->IsRegisteredOn("host-2"));
    EXPECT_EQ(vm->GetPowerOnCount(), 1u);
}

TEST_F(VmApply, AUserPowerOffOnASlaveRequestsUnprotectionOnTheMaster) {
    Ref<Vm> vm = Running("vm1", {"host-2"});
    Ref<VmStateChange> off = Power("vm1", poweredOff, "host-2");
    off->cleanPwrOff.Set(true);
    off->pwrStateReason = Brix::Notifications::userAction;
    Apply(*off);
    EXPECT_TRUE(off->unProtectReq.GetValue());
}

TEST_F(VmApply, ARemoteUnregistrationLeavesTheOtherHostsRegistration) {
    Ref<Vm> vm = Running("vm1", {"host-2", "host-3"});
    VmStateChange removed("vm1");
    removed.host = "host-2";
    removed.removed = true;
    EXPECT_FALSE(Apply(removed));
    EXPECT_FALSE(vm->IsRegisteredOn("host-2"));
    EXPECT_TRUE(vm->IsRegisteredOn("host-3"));
}

// A peer may send the flag set to false: that is no unregistration.
TEST_F(VmApply, AChangeSayingTheVmWasNotRemovedKeepsItsRegistration) {
    Ref<Vm> vm = Running("vm1", {"host-2"});
    VmStateChange notRemoved("vm1");
    notRemoved.host = "host-2";
    notRemoved.removed = false;
    notRemoved.numCpu = 2;
    EXPECT_TRUE(Apply(notRemoved));
    EXPECT_TRUE(vm->IsRegisteredOn("host-2"));
    EXPECT_EQ(vm->numCpu.GetValue(), 2);
}

TEST_F(VmApply, ALocalUnregistrationOfAVmStillElsewhereIsPublishedAsLeavingThisHost) {
    Running("vm1", {kLocal, "host-2"});
    VmStateChange removed("vm1");
    removed.removed = true;
    EXPECT_TRUE(Apply(removed));
    EXPECT_FALSE(removed.removed.IsSet());
    EXPECT_FALSE(removed.pwrLocalHost.GetValue());
}

TEST_F(VmApply, MarkingAnUnknownVmProtectedAddsItWithoutAHost) {
    VmStateChange mark("vm1");
    mark.isProtected = true;
    mark.desireProtected = true;
    mark.pwrState = unknown;
    EXPECT_TRUE(Apply(mark));
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm1", vm));
    EXPECT_TRUE(vm->isProtected);
    EXPECT_TRUE(vm->hostRegistrations.empty());

    // Unprotected while protection is still desired, it is kept for a
    // restart; once nobody wants it protected it leaves.
    VmStateChange unmark("vm1");
    unmark.isProtected = false;
    EXPECT_TRUE(Apply(unmark));
    ASSERT_TRUE(inv->GetVmCopy("vm1", vm));
    EXPECT_EQ(vm->globalPowerState, unknown);
    VmStateChange undesire("vm1");
    undesire.desireProtected = false;
    Apply(undesire);
    VmStateChange unmarkAgain("vm1");
    unmarkAgain.isProtected = false;
    EXPECT_TRUE(Apply(unmarkAgain));
    EXPECT_FALSE(inv->GetVmCopy("vm1", vm));
}

TEST_F(VmApply, ProtectingAKnownVmFillsTheChangeFromTheRecord) {
    Ref<Vm> vm = Running("vm1", {"host-2"});
    vm->ftState = 5;
    VmStateChange mark("vm1");
    mark.isProtected = true;
    EXPECT_TRUE(Apply(mark));
    EXPECT_EQ(mark.pwrState.GetValue(), poweredOn);
    EXPECT_EQ(mark.ftState.GetValue(), 5);
    EXPECT_TRUE(mark.cleanPwrOff.IsNull());
}

TEST_F(VmApply, FieldNewsIsMergedAndOnlyRealChangesArePublished) {
    Ref<Vm> vm = Running("vm1", {kLocal});
    VmStateChange cpus("vm1");
    cpus.numCpu = 4;
    cpus.memRes.Set(512);
    EXPECT_TRUE(Apply(cpus));
    EXPECT_EQ(vm->numCpu.GetValue(), 4);
    EXPECT_EQ(vm->memRes, 512);
    VmStateChange same("vm1");
    same.numCpu = 4;
    same.memRes.Set(512);
    EXPECT_FALSE(Apply(same));

    for (int i = 0; i < 2; ++i) {  // a null reservation is news every time
        VmStateChange none("vm1");
        none.memRes.SetNull();
        EXPECT_TRUE(Apply(none));
        EXPECT_EQ(vm->memRes, 0);
    }
}

TEST_F(VmApply, TheReservationDecreaseFlagComparesNetworksPresentBeforeAndAfter) {
    using Res = Vm::VnicReservation;
    auto map = [](std::initializer_list<std::tuple<int, const char*, int64_t>> entries) {
        auto out = std::make_shared<Vm::VnicResMap>();
        for (const auto& [key, network, amount] : entries)
            (*out)[key] = Ref<Res>(new Res(network, amount, dvs));
        return std::shared_ptr<const Vm::VnicResMap>(out);
    };
    struct Case {
        const char* name;
        std::shared_ptr<const Vm::VnicResMap> before, after;
        bool decreased;
    } cases[] = {
        {"a network's sum falls", map({{1, "net-a", 100}, {2, "net-a", 100}}),
         map({{1, "net-a", 100}}), true},
        {"a network disappears", map({{1, "net-a", 200}}), map({{1, "net-b", 50}}), false},
        {"a network's sum grows", map({{1, "net-a", 100}}), map({{1, "net-a", 300}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Vm> vm = Running(std::string("vm-") + c.name, {kLocal});
        vm->vnicResInfo = c.before;
        VmStateChange change(vm->id);
        change.vnicResInfoSet = true;
        change.vnicResInfo = c.after;
        bool decreased = !c.decreased;
        EXPECT_TRUE(Apply(change, &decreased));
        EXPECT_EQ(decreased, c.decreased);
        EXPECT_EQ(vm->vnicResInfo, c.after);
    }
}

TEST_F(VmApply, EmptyPortAndReservationMapsAreStoredAsOneAndEachReportStillCounts) {
    auto report = [this](const std::string& id, bool withPort) {
        auto ports = std::make_shared<Vm::DvsSwitchMap>();
        if (withPort) (*ports)[4000] = {"port-7", "switch-1"};
        VmStateChange change(id);
        change.dvsSwitchMapSet = true;
        change.dvsSwitchMap = ports;
        change.vnicResInfoSet = true;
        change.vnicResInfo = std::make_shared<const Vm::VnicResMap>();
        const bool published = Apply(change);
        return std::make_pair(published, change.dvsSwitchMap);
    };
    Ref<Vm> a = Running("vm-a", {kLocal});
    Ref<Vm> b = Running("vm-b", {"host-2"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A map of a report of its own is news, as it always was.
        EXPECT_TRUE(report("vm-a", false).first);
        EXPECT_TRUE(report("vm-b", false).first);
        ASSERT_TRUE(a->dvsSwitchMap && a->vnicResInfo);
        EXPECT_TRUE(a->dvsSwitchMap->empty() && a->vnicResInfo->empty());
        EXPECT_EQ(a->dvsSwitchMap, b->dvsSwitchMap);
        EXPECT_EQ(a->vnicResInfo, b->vnicResInfo);
    }
    const auto [published, ports] = report("vm-b", true);
    EXPECT_TRUE(published);
    EXPECT_EQ(b->dvsSwitchMap, ports);
    EXPECT_EQ(b->dvsSwitchMap->at(4000).first, "port-7");
    EXPECT_TRUE(a->dvsSwitchMap->empty());
    // A change filled from the record carries the record's own map: no news.
    VmStateChange filled("vm-a");
    filled.dvsSwitchMapSet = true;
    filled.dvsSwitchMap = a->dvsSwitchMap;
    EXPECT_FALSE(Apply(filled));
}

TEST_F(VmApply, AFaultToleranceStateOfAMigratingVmIsSuppressed) {
    Ref<Vm> vm = Running("vm1", {"host-2", "host-3"});
    vm->ftState = 5;
    VmStateChange notConfigured("vm1");
    notConfigured.host = "host-3";
    notConfigured.ftState = 0;
    EXPECT_FALSE(Apply(notConfigured));
    EXPECT_FALSE(notConfigured.ftState.IsSet());
    EXPECT_EQ(vm->ftState, 5);
}

TEST_F(VmApply, AHeartbeatChangeAlwaysLeavesCarryingTheGuestHeartbeat) {
    Running("vm1", {kLocal});
    VmHeartbeatStateChange tools;
    tools.vmId = "vm1";
    tools.toolsStatus = 3;
    EXPECT_FALSE(Apply(tools));
    ASSERT_TRUE(tools.guestHB.IsSet());
    EXPECT_EQ(tools.guestHB.GetValue(), 0);

    VmHeartbeatStateChange green;
    green.vmId = "vm1";
    green.guestHB = 1;
    EXPECT_TRUE(Apply(green));
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm1", vm));
    EXPECT_EQ(vm->toolsStatus.GetValue(), 3);
    EXPECT_EQ(vm->guestHB.GetValue(), 1);

    VmHeartbeatStateChange unknownVm;
    unknownVm.vmId = "vm-nowhere";
    unknownVm.guestHB = 1;
    EXPECT_FALSE(Apply(unknownVm));
}

TEST_F(VmApply, OnlyALaterApplicationHealthChangeRaisesEvents) {
    Running("vm1", {kLocal});
    VmHeartbeatStateChange first;
    first.vmId = "vm1";
    first.appHB = 1;
    EXPECT_TRUE(Apply(first));
    EXPECT_TRUE(events.empty());

    VmHeartbeatStateChange red;
    red.vmId = "vm1";
    red.appHB = 2;
    EXPECT_TRUE(Apply(red));
    EXPECT_EQ(events, (std::vector<std::string>{
                          "com.tolvex.qvp.kelt.VmAppHealthMonitoringStateChangedEvent "
                          "status=appStatusRed",
                          "com.tolvex.qvp.kelt.VmHovaAppHeartbeatFailedEvent"}));

    events.clear();
    VmAppStateChange ok;
    ok.vmId = "vm1";
    ok.appState = 1;
    EXPECT_TRUE(Apply(ok));
    EXPECT_TRUE(events.empty());
    VmAppStateChange reset;
    reset.vmId = "vm1";
    reset.appState = 2;
    EXPECT_TRUE(Apply(reset));
    VmAppStateChange again;
    again.vmId = "vm1";
    again.appState = 2;
    EXPECT_FALSE(Apply(again));
    EXPECT_EQ(events, (std::vector<std::string>{
                          "com.tolvex.qvp.kelt.VmAppHealthStateChangedEvent state=appStateNeedReset"}));
}

// On the master: a slave's host dies; its protected VM stays, in the
// unknown power state, and its unprotected VM leaves the inventory.
TEST_F(VmApply, TheVmsOfADeadHostArePublishedInTheUnknownPowerState) {
    Running("vm-protected", {"host-2"}, true);
    Running("vm-plain", {"host-2"}, false);
    Ref<Recorder<VmStateChange>> recorder(new Recorder<VmStateChange>);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(recorder.GetPtr()));
    inv->StartUpdateQueue();
    Ref<HostStateChange> dead(new HostStateChange("host-2"));
    dead->state = static_cast<uint32_t>(Brix::SlaveInfo::Dead);
    inv->QueueHostChange(dead.GetPtr());
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<VmStateChange>::RemoveListener(recorder.GetPtr());

    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm-protected", vm));
    EXPECT_EQ(vm->globalPowerState, unknown);
    EXPECT_FALSE(inv->GetVmCopy("vm-plain", vm));
    std::set<std::string> published;
    for (const Ref<VmStateChange>& change : recorder->seen) {
        published.insert(change->id);
        EXPECT_EQ(change->pwrState.GetValue(), unknown);
    }
    EXPECT_EQ(published, (std::set<std::string>{"vm-protected", "vm-plain"}));
}

// A host that the host list drops takes no news of its VMs' power with it:
// a protected VM it ran is kept on no host, unknown, and nothing restarts
// it, as that host may run it on outside the cluster. Back in the list,
// that host's report of the VM off is the news, published for a restart,
// once; another host's report is not, nor is one of a VM whose host died,
// whose unknown state was published as it did.
TEST_F(VmApply, AHostTheListDroppedTellsOfItsVmsPowerWhenItReportsThemAgain) {
    Running("vm-left", {"host-2"});
    Running("vm-left-told-by-another", {"host-2"});
    Running("vm-of-a-dead-host", {"host-3"});
    inv->StartUpdateQueue();
    Ref<HostStateChange> removed(new HostStateChange("host-2"));
    removed->removed = true;
    removed->state = static_cast<uint32_t>(Brix::SlaveInfo::Live);
    inv->QueueHostChange(removed.GetPtr());
    Ref<HostStateChange> dead(new HostStateChange("host-3"));
    dead->state = static_cast<uint32_t>(Brix::SlaveInfo::Dead);
    inv->QueueHostChange(dead.GetPtr());
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    AddHost("host-2");  // the list takes it back
    const struct {
        const char* vm;
        const char* host;
        bool published;
    } cases[] = {
        {"vm-left", "host-2", true},
        {"vm-left", "host-2", false},  // told already
        {"vm-left-told-by-another", "host-3", false},
        {"vm-of-a-dead-host", "host-3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vm) + " from " + c.host);
        Ref<Vm> vm = Locked([&] { return inv->GetVmRef(c.vm); });
        ASSERT_TRUE(vm);
        ASSERT_TRUE(vm->hostRegistrations.empty());
        ASSERT_EQ(vm->globalPowerState, unknown);
        Ref<VmStateChange> off = Power(c.vm, poweredOff, c.host);
        off->cleanPwrOff.Set(true);
        EXPECT_EQ(Apply(*off), c.published);
        if (c.published) {
            ASSERT_TRUE(off->pwrState.IsSet());
            EXPECT_EQ(off->pwrState.GetValue(), unknown);
        }
        EXPECT_EQ(vm->globalPowerState, unknown);
    }
}

// Changes posted by several threads are applied and published in the order
// each thread posted them: the last power state a thread posted wins.
TEST_F(VmApply, VmChangesArePublishedInPostingOrderAndEveryBatchIsAnnounced) {
    Ref<Recorder<VmStateChange>> recorder(new Recorder<VmStateChange>);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(recorder.GetPtr()));
    inv->StartUpdateQueue();
    constexpr int kThreads = 4;
    constexpr int kFlips = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string id = "vm" + std::to_string(t);
            for (int i = 0; i < kFlips; ++i) {
                Ref<VmStateChange> change = Power(id, i % 2 ? poweredOff : poweredOn);
                change->cleanPwrOff.Set(true);
                inv->QueueVmChange(change.GetPtr());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(inv->WaitForUpdates(10000));
    Notification<VmStateChange>::RemoveListener(recorder.GetPtr());

    std::map<std::string, std::vector<VmPowerState>> perVm;
    for (const Ref<VmStateChange>& change : recorder->seen)
        if (change->pwrState.IsSet()) perVm[change->id].push_back(change->pwrState.GetValue());
    ASSERT_EQ(perVm.size(), static_cast<size_t>(kThreads));
    for (const auto& [id, states] : perVm) {
        SCOPED_TRACE(id);
        ASSERT_EQ(states.size(), static_cast<size_t>(kFlips));
        for (int i = 0; i < kFlips; ++i) EXPECT_EQ(states[i], i % 2 ? poweredOff : poweredOn);
        Ref<Vm> vm;
        ASSERT_TRUE(inv->GetVmCopy(id, vm));
        EXPECT_EQ(vm->globalPowerState, poweredOff);
    }
    EXPECT_EQ(recorder->batches, kThreads * kFlips);
}

// The numCpu of each VM record a notification brought, one list a
// notification; a snapshot's record (no reporting host) as its negative.
class CpuGroups : public NotificationHandler<VmStateChange>, public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<VmStateChange>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<int> group;
        for (const Ref<VmStateChange>& change : notification->changes) {
            const int cpus = change->numCpu.IsSet() ? change->numCpu.GetValue() : 0;
            group.push_back(change->host.empty() ? -cpus : cpus);
            perVm[change->id].push_back(group.back());
        }
        groups.push_back(group);
    }
    std::mutex lock;
    std::vector<std::vector<int>> groups;
    std::map<std::string, std::vector<int>> perVm;
};

// A slave's records, one a message, that wait together at the queue's tail
// are applied as one item with one notification, at most kSlaveVmBatch of
// them; any other item queued closes the batch, so that no later record is
// applied before it.
TEST_F(VmApply, SlavesRecordsWaitingTogetherAreOneItemUntilAnotherItemIsQueued) {
    Running("vm1", {"host-2"});
    Running("vm2", {"host-3"});
    Ref<CpuGroups> heard(new CpuGroups);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(heard.GetPtr()));
    int cpus = 0;
    auto fromSlave = [&](const std::string& id, const std::string& host, int count) {
        for (int i = 0; i < count; ++i) {
            Ref<VmStateChange> change(new VmStateChange(id));
            change->host = host;
            change->numCpu = ++cpus;
            inv->QueueSlaveVmChange(change.GetPtr());
        }
    };
    const int batch = static_cast<int>(InventoryManagerImpl::kSlaveVmBatch);
    // All queued before the queue runs: they wait together.
    fromSlave("vm1", "host-2", 3);
    inv->QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest("vm1"));
    fromSlave("vm1", "host-2", 2);
    fromSlave("vm2", "host-3", batch + 6);
    inv->QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest("vm2"));
    fromSlave("vm2", "host-3", 1);
    inv->StartUpdateQueue();
    ASSERT_TRUE(inv->WaitForUpdates(10000));
    Notification<VmStateChange>::RemoveListener(heard.GetPtr());

    auto run = [](int from, int to) {
        std::vector<int> values;
        for (int v = from; v <= to; ++v) values.push_back(v);
        return values;
    };
    // Each snapshot sees what was queued before it, and nothing after.
    const std::vector<std::vector<int>> expected = {
        run(1, 3), {-3}, run(4, 3 + batch), run(4 + batch, 11 + batch), {-(11 + batch)},
        {12 + batch}};
    EXPECT_EQ(heard->groups, expected);
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm1", vm));
    EXPECT_EQ(vm->numCpu.GetValue(), 5);
    ASSERT_TRUE(inv->GetVmCopy("vm2", vm));
    EXPECT_EQ(vm->numCpu.GetValue(), cpus);
}

// Slaves' records queued from several threads, each thread's with other
// items between them, while the queue runs: every record is applied once,
// in its thread's order, and each snapshot sees its thread's records up to
// it.
TEST_F(VmApply, SlavesRecordsKeepTheirOrderWithTheItemsQueuedBetweenThem) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    constexpr int kSnapshotEvery = 7;
    for (int t = 0; t < kThreads; ++t) Running("vm" + std::to_string(t), {"host-2"});
    Ref<CpuGroups> heard(new CpuGroups);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(heard.GetPtr()));
    inv->StartUpdateQueue();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string id = "vm" + std::to_string(t);
            for (int i = 1; i <= kRecords; ++i) {
                Ref<VmStateChange> change(new VmStateChange(id));
                change->host = "host-2";
                change->numCpu = i;
                inv->QueueSlaveVmChange(change.GetPtr());
                if (i % kSnapshotEvery == 0)
                    inv->QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest(id));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(inv->WaitForUpdates(10000));
    Notification<VmStateChange>::RemoveListener(heard.GetPtr());

    std::vector<int> expected;
    for (int i = 1; i <= kRecords; ++i) {
        expected.push_back(i);
        if (i % kSnapshotEvery == 0) expected.push_back(-i);
    }
    ASSERT_EQ(heard->perVm.size(), static_cast<size_t>(kThreads));
    for (const auto& [id, values] : heard->perVm) {
        SCOPED_TRACE(id);
        EXPECT_EQ(values, expected);
    }
}

TEST_F(VmApply, AVmTakenOnThisHostOrItsNewConnectionWakesItsWaiterAndNothingElseDoes) {
    // A failover waits for the VM it registered to reach the inventory; the
    // update queue wakes it when it applies the VM, not at its next poll.
    inv->StartUpdateQueue();
    constexpr int64_t kLongUs = 30 * 1000000;
    uint64_t seen = inv->LocalVmEpoch();
    auto settle = [&] { ASSERT_TRUE(inv->WaitForUpdates(10000)); };

    // Another host's VM, and a local change without news, leave it asleep.
    Ref<VmStateChange> remote = Power("vm1", poweredOn, "host-2");
    remote->moId = "vm-host-2";
    inv->QueueVmChange(remote.GetPtr());
    settle();
    EXPECT_EQ(inv->LocalVmEpoch(), seen);
    EXPECT_FALSE(inv->WaitLocalVmEpoch(seen, 0));

    struct Step {
        const char* name;
        std::function<Ref<VmStateChange>()> change;
        bool wakes;
    };
    const Step steps[] = {
        {"registered here", [&] {
             Ref<VmStateChange> c = Power("vm2", poweredOff);
             c->moId = "12";
             return c;
         }, true},
        {"the same news again", [&] {
             Ref<VmStateChange> c = Power("vm2", poweredOff);
             c->moId = "12";
             return c;
         }, false},
        {"connected", [&] {
             Ref<VmStateChange> c(new VmStateChange("vm2"));
             c->cnxState = static_cast<int32_t>(VmCnxState::connected);
             return c;
         }, true},
        {"the other host's VM powers off", [&] { return Power("vm1", poweredOff, "host-2"); },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        bool woke = false;
        // Waiting before the change is queued: only the queue's wake ends it early.
        std::thread waiter;
        if (step.wakes) waiter = std::thread([&] { woke = inv->WaitLocalVmEpoch(seen, kLongUs); });
        inv->QueueVmChange(step.change().GetPtr());
        settle();
        if (waiter.joinable()) waiter.join();
        EXPECT_EQ(woke, step.wakes);
        EXPECT_EQ(inv->LocalVmEpoch() != seen, step.wakes);
        seen = inv->LocalVmEpoch();
    }
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetLocalVmCopy("vm2", vm));
    EXPECT_EQ(CnxStateOf(vm->cnxState.GetValue()), VmCnxState::connected);
}

TEST_F(VmApply, LockStatesBecomeDatastoreChangesAndAMissingSlaveStateARemoval) {
    Ref<Recorder<DsStateChange>> datastores(new Recorder<DsStateChange>);
    Ref<Recorder<HostStateChange>> hosts(new Recorder<HostStateChange>);
    ASSERT_TRUE(Notification<DsStateChange>::AddListener(datastores.GetPtr()));
    ASSERT_TRUE(Notification<HostStateChange>::AddListener(hosts.GetPtr()));
    inv->StartUpdateQueue();
    // Datastores the inventory does not hold: every record is still applied
    // and published as the record it was built as.
    inv->ReportDatastoreLockStates(
        {{"/ds0", 0}, {"/ds1", 1}, {"/ds2", 2}, {"/ds3", 3}, {"/ds4", 4}});
    inv->ReportSlaveState("host-3", Quillet::Optional<uint32_t>());
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<DsStateChange>::RemoveListener(datastores.GetPtr());
    Notification<HostStateChange>::RemoveListener(hosts.GetPtr());

    std::map<std::string, int32_t> types;
    for (const Ref<DsStateChange>& change : datastores->seen) types[change->path] = change->changeType;
    EXPECT_EQ(types, (std::map<std::string, int32_t>{{"/ds1", DsStateChange::Locked},
                                                      {"/ds2", DsStateChange::LockedRemotely},
                                                      {"/ds3", DsStateChange::Unlocked},
                                                      {"/ds4", DsStateChange::LockError}}));
    ASSERT_EQ(hosts->seen.size(), 1u);
    EXPECT_TRUE(hosts->seen[0]->removed);
    EXPECT_FALSE(Locked([&] { return inv->GetHost("host-3"); }));
}

TEST_F(VmApply, TheMastersProtectionDecisionsReachTheVmRecords) {
    inv->StartUpdateQueue();
    inv->MarkVmsProtected({"vm-new"});
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm-new", vm));
    EXPECT_TRUE(vm->isProtected);
    EXPECT_TRUE(vm->desireProtected);
    EXPECT_EQ(vm->globalPowerState, unknown);

    inv->SetDesiredProtection({"vm-new"}, false);
    inv->MarkVmsUnprotected({"vm-new"});
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_FALSE(inv->GetVmCopy("vm-new", vm));
}

// A desire for protection goes two ways: a user's unprotect removes the
// power-off file a VM's isolation response left, and the desire this host
// gives up with its datastore's lock keeps it for the master that takes the
// datastore over, whose failover reads it. A user's unprotect that comes
// after the lock let the desire go still removes it: the file would stand
// for an unprotected VM that is off, and a failover after the VM is
// protected again would start it.
TEST_F(VmApply, ADesireGivenUpWithTheDatastoresLockKeepsThePowerOffFile) {
    struct Case {
        const char* id;
        bool letGo;        // the datastore's lock let the desire go
        bool unprotected;  // then a user unprotected the VM
        bool removed;
    } cases[] = {
        {"vm-let-go", true, false, false},
        {"vm-unprotected", false, true, true},
        {"vm-let-go-then-unprotected", true, true, true},
    };
    std::vector<std::string> removed;
    inv->SetPowerOffFiles({[](const std::string&, std::function<void(uint32_t)> answer) {
                               answer(1);
                               return true;
                           },
                           [&removed](const std::string& vmId) { removed.push_back(vmId); },
                           [](const std::string&) {}});
    inv->StartUpdateQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        removed.clear();
        inv->MarkVmsProtected({c.id});
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        if (c.letGo) inv->LetDesiredProtectionGo({c.id});
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        if (c.unprotected) inv->SetDesiredProtection({c.id}, false);
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        EXPECT_EQ(removed, c.removed ? std::vector<std::string>{c.id}
                                     : std::vector<std::string>{});
        Ref<Vm> vm;
        ASSERT_TRUE(inv->GetVmCopy(c.id, vm));
        EXPECT_FALSE(vm->desireProtected);
    }
}

// The first role and every role of slave or master republish this host's
// complete state; a slave without a master record sends nothing.
TEST_F(VmApply, ANewRolePublishesTheCompleteStateOfThisHost) {
    Running("vm-here", {kLocal});
    Running("vm-there", {"host-2"});
    Ref<Recorder<VmStateChange>> vms(new Recorder<VmStateChange>);
    Ref<Recorder<DsStateChange>> datastores(new Recorder<DsStateChange>);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(vms.GetPtr()));
    ASSERT_TRUE(Notification<DsStateChange>::AddListener(datastores.GetPtr()));
    inv->StartUpdateQueue();
    KvxTest::LogCapture log;
    inv->QueueClusterChange(Brix::ClusterInfo::Startup);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    ASSERT_EQ(vms->batches, 1);
    EXPECT_EQ(datastores->batches, 1);  // announced although it holds none
    ASSERT_EQ(vms->seen.size(), 1u);
    EXPECT_EQ(vms->seen[0]->id, "vm-here");
    EXPECT_EQ(vms->seen[0]->pwrState.GetValue(), poweredOn);
    EXPECT_EQ(vms->seen[0]->moId, "vm-__localhost__");
    EXPECT_FALSE(vms->seen[0]->pwrLocalHost.IsSet());

    inv->QueueClusterChange(Brix::ClusterInfo::Slave);
    inv->QueueClusterChange(Brix::ClusterInfo::Slave);  // no news: nothing
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_TRUE(log.Contains("There is no master"));
    EXPECT_EQ(vms->batches, 2);
    Notification<VmStateChange>::RemoveListener(vms.GetPtr());
    Notification<DsStateChange>::RemoveListener(datastores.GetPtr());
}

// On the master a new fault-domain layout is stamped on every VM of every
// host; the same layout again changes nothing.
TEST_F(VmApply, TheMasterStampsChangedFaultDomainsOnTheVmsOfEveryHost) {
    Running("vm-2", {"host-2"});
    Running("vm-3a", {"host-3"});
    Running("vm-3b", {"host-3"});
    inv->StartUpdateQueue();
    inv->QueueClusterChange(Brix::ClusterInfo::Master);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Ref<Recorder<VmStateChange>> vms(new Recorder<VmStateChange>);
    ASSERT_TRUE(Notification<VmStateChange>::AddListener(vms.GetPtr()));
    auto publish = [&](const std::map<std::string, std::string>& domains) {
        Brix::HovaOptions options;
        options.enableMultiFdSupport = true;
        Ref<Brix::Notifications::ClusterConfigChange> change(
            new Brix::Notifications::ClusterConfigChange(
                InventoryTest::MakeClusterConfig(domains, {{"/agent.tqx", "host-2"}}, 1),
                options));
        Notification<Brix::Notifications::ClusterConfigChange> note(change.GetPtr());
        inv->Handle(&note);
        EXPECT_TRUE(inv->WaitForUpdates(5000));
    };
    publish({{"host-2", "fd-a"}, {"host-3", "fd-a"}});
    const size_t first = vms->seen.size();
    publish({{"host-2", "fd-a"}, {"host-3", "fd-a"}});
    EXPECT_EQ(vms->seen.size(), first);  // unchanged: nothing queued
    publish({{"host-2", "fd-a"}, {"host-3", "fd-b"}});
    Notification<VmStateChange>::RemoveListener(vms.GetPtr());

    std::map<std::string, std::string> stamped;
    for (size_t i = first; i < vms->seen.size(); ++i)
        stamped[vms->seen[i]->id] = vms->seen[i]->vmFaultDomainId.GetValue();
    EXPECT_EQ(stamped, (std::map<std::string, std::string>{{"vm-3a", "fd-b"}, {"vm-3b", "fd-b"}}));
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("vm-2", vm));
    EXPECT_EQ(vm->vmFaultDomainId.GetValue(), "fd-a");
    ASSERT_TRUE(inv->GetVmCopy("vm-3a", vm));
    EXPECT_EQ(vm->vmFaultDomainId.GetValue(), "fd-b");
}

}  // namespace
