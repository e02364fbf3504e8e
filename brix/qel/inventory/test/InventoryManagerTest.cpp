// The inventory manager's maps and their upkeep, and its update queue:
// changes applied and published in posting order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/zund/zund.fault.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/test/NotificationRecorder.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/ClusterConfigRead.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Clock.h"

namespace {

using namespace Brix::Inventory;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::Notification;
using Brix::Notifications::NotificationHandler;
using Brix::Notifications::VmStateChange;
using InventoryTest::Recorder;
using Quillet::Ref;

class Inventory : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
    }
    void LocalHostLive() {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        inv->GetHost("__localhost__")->state = Brix::SlaveInfo::Live;
    }

    // The mutators run with the inventory lock held, as on the update queue.
    template <class F>
    auto Locked(F f) {
        KvxMutex::Locker hold(inv->GetInventoryLock());
        return f();
    }
    void AddHost(const std::string& id, uint32_t state) {
        Ref<Host> host(new Host(id));
        host->state = state;
        Locked([&] { inv->AddHosts({host}); });
    }
    Ref<Vm> AddVm(const std::string& id, const std::string& host, bool desireProtected = false,
                  FtVmType type = nonFt) {
        Ref<Vm> vm = Locked([&] { return inv->GetVmRef(id); });
        if (!vm) {
            vm = new Vm(id);
            vm->desireProtected = desireProtected;
            vm->vmType = type;
        }
        Locked([&] { inv->AddVmToHost(vm, host, "moid-" + id); });
        return vm;
    }
    // As a datastore change makes it: already naming the host it is added to.
    Ref<Datastore> NewDs(const std::string& path, const std::string& moId,
                         const std::string& host = "__localhost__") {
        Ref<Datastore> ds(new Datastore(path));
        ds->lumdMoId = moId;
        ds->hosts.insert(host);
        return ds;
    }

    Ref<InventoryManagerImpl> inv;
};

TEST_F(Inventory, AfterConstructionItHoldsOnlyTheUnreachableLocalHost) {
    std::vector<Ref<Host>> hosts;
    inv->GetHostCopies(hosts);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->hostId, "__localhost__");
    EXPECT_EQ(hosts[0]->state, Brix::SlaveInfo::QELUnreachable);
    EXPECT_EQ(inv->GetLocalHostId(), "__localhost__");
}

TEST_F(Inventory, VmRemovalFromItsLastHostKeepsOnlyProtectedVmsInUnknownPowerState) {
    struct Case {
        const char* name;
        bool desireProtected;
        bool removeIfUnhosted;
        bool stays;
    };
    const Case cases[] = {
        {"protected, VM change", true, false, true},
        {"protected, host removal", true, true, false},
        {"unprotected, VM change", false, false, false},
        {"unprotected, host removal", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        AddHost("host-2", Brix::SlaveInfo::Dead);
        Ref<Vm> vm = AddVm("/vm/a.tqx", "host-2", c.desireProtected, ftPrimary);
        vm->globalPowerState = poweredOn;
        EXPECT_TRUE(Locked([&] { return inv->RemoveVmFromHost("/vm/a.tqx", "host-2",
                                                               c.removeIfUnhosted); }));
        Ref<Vm> copy;
        EXPECT_EQ(inv->GetVmCopy("/vm/a.tqx", copy), c.stays);
        if (c.stays) {
            EXPECT_EQ(copy->globalPowerState, unknown);
            EXPECT_TRUE(copy->hostRegistrations.empty());
        }
    }
}

// A VM that no host has reported is of unknown whereabouts while a live slave
// has not yet sent its own record (which follows its VMs); a dead host, or a
// record that is not the slave's own, holds nothing.
TEST_F(Inventory, AVmOnNoHostIsOfUnknownWhereaboutsUntilEveryLiveSlaveReported) {
    AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
    AddHost("host-3", Brix::SlaveInfo::Dead);
    AddHost("host-4", Brix::SlaveInfo::Dead);
    HostStateChange live("host-2");
    live.state = Brix::SlaveInfo::Live;  // as the cluster manager reports it
    Locked([&] { return live.Apply(*inv); });
    AddVm("/vm/a.tqx", "", true);
    AddVm("/vm/b.tqx", "host-3", true);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/b.tqx"));
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/none.tqx"));

    HostStateChange own("host-2");
    own.fromSlave = true;
    Locked([&] { return own.Apply(*inv); });
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));

    // A slave that has sent nothing for two minutes holds nothing back.
    AddHost("host-5", Brix::SlaveInfo::Live);
    Ref<Host> quiet = Locked([&] { return inv->GetHost("host-5"); });
    quiet->liveSinceUs = Quillet::System::GetMonotonicTimeUs() - 119'000'000;
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    quiet->liveSinceUs -= 2'000'000;
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
}

// A slave taken back (live again after it was lost) has to report its VMs
// anew before a VM no host has reported is placed: what it reported before
// it was lost does not count, nor once it was taken dead.
TEST_F(Inventory, ASlaveTakenBackHoldsAVmOnNoHostUntilItReportsAgain) {
    AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
    AddVm("/vm/a.tqx", "", true);
    AddVm("/vm/b.tqx", "host-2", true);
    auto apply = [&](std::optional<uint32_t> state, bool fromSlave,
                     Quillet::Optional<bool> loaded = {}) {
        HostStateChange change("host-2");
        if (state) change.state = *state;
        change.fromSlave = fromSlave;
        change.vmsLoaded = loaded;
        Locked([&] { return change.Apply(*inv); });
    };
    apply(Brix::SlaveInfo::Live, false);
    apply(std::nullopt, true);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
    apply(Brix::SlaveInfo::QELUnreachable, false);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
    apply(Brix::SlaveInfo::Live, false);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    apply(std::nullopt, true);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));

    // Back once more, its records come before its inventory has its VMs
    // from lumd: neither the VM on no host nor the one registered there is
    // placed until it says they are all.
    apply(Brix::SlaveInfo::QELUnreachable, false);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/b.tqx"));
    apply(Brix::SlaveInfo::Live, false);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/b.tqx"));
    apply(std::nullopt, true, false);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/b.tqx"));
    apply(std::nullopt, true, true);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/b.tqx"));

    // Taken dead, then answering pings with its agent still silent: it may
    // run the VM on no host, whatever it reported before it was lost.
    apply(Brix::SlaveInfo::Dead, false);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
    apply(Brix::SlaveInfo::QELUnreachable, false);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    apply(Brix::SlaveInfo::Live, false);
    apply(std::nullopt, true);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
}

// On the master, of a VM a slave fails over: another host may run it while
// one taken back has not reported, or once one reports it running; the
// slave's own state and registration leave it where it is.
TEST_F(Inventory, AVmASlaveFailsOverMayRunElsewhereOnlyOnAnotherHost) {
    auto apply = [&](const std::string& host, std::optional<uint32_t> state, bool fromSlave) {
        HostStateChange change(host);
        if (state) change.state = *state;
        change.fromSlave = fromSlave;
        Locked([&] { return change.Apply(*inv); });
    };
    AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
    AddHost("host-3", Brix::SlaveInfo::Dead);
    apply("host-2", Brix::SlaveInfo::Live, false);
    apply("host-2", std::nullopt, true);
    Ref<Vm> vm = AddVm("/vm/a.tqx", "", true);  // its host taken dead
    EXPECT_FALSE(inv->MayRunElsewhere("/vm/a.tqx", "host-2"));

    apply("host-3", Brix::SlaveInfo::Live, false);
    EXPECT_TRUE(inv->MayRunElsewhere("/vm/a.tqx", "host-2"));
    EXPECT_FALSE(inv->MayRunElsewhere("/vm/a.tqx", "host-3"));
    apply("host-3", std::nullopt, true);
    EXPECT_FALSE(inv->MayRunElsewhere("/vm/a.tqx", "host-2"));

    AddVm("/vm/a.tqx", "host-3");
    Locked([&] { return vm->globalPowerState = poweredOn; });
    EXPECT_TRUE(inv->MayRunElsewhere("/vm/a.tqx", "host-2"));
    EXPECT_FALSE(inv->MayRunElsewhere("/vm/a.tqx", "host-3"));
    EXPECT_FALSE(inv->MayRunElsewhere("/vm/none.tqx", "host-2"));
}

// The two minutes a live slave has to report run on the agent's clock: the
// time it turned live and the time it is asked about are both the context's.
// The clock starts far beyond any process clock so neither read can pass for
// the other.
TEST_F(Inventory, ALiveSlavesReportWaitRunsOnTheContextsClock) {
    constexpr int64_t kStartUs = 1'000'000'000'000'000;
    Brix::SteppableScheduler clock(kStartUs);
    inv = new InventoryManagerImpl(
        new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
    AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
    clock.Step(5'000'000);
    HostStateChange live("host-2");
    live.state = Brix::SlaveInfo::Live;
    Locked([&] { return live.Apply(*inv); });
    Ref<Host> host = Locked([&] { return inv->GetHost("host-2"); });
    EXPECT_EQ(host->liveSinceUs, kStartUs + 5'000'000);
    AddVm("/vm/a.tqx", "", true);
    clock.Step(119'000'000);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    clock.Step(2'000'000);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
    inv = nullptr;  // before the clock it reads
}

// A host that never reported its VMs and is not known dead may run a VM no
// host has reported: an ex-master whose agent is gone but which answers pings,
// or a partitioned one until its power-on list on storage has been read,
// whatever it reported while live. One that reported before it became
// unreachable holds nothing.
TEST_F(Inventory, AVmOnNoHostWaitsForAHostNeitherReportedNorDead) {
    struct Case {
        const char* what;
        uint32_t state;
        uint64_t partitionVersion;
        bool reported;
        bool unknown;
    };
    const Case cases[] = {
        {"unreachable, never reported", Brix::SlaveInfo::QELUnreachable, 0, false, true},
        {"unreachable, reported while live", Brix::SlaveInfo::QELUnreachable, 0, true, false},
        {"partitioned, list not read", Brix::SlaveInfo::Partitioned, 0, false, true},
        {"partitioned, list read", Brix::SlaveInfo::Partitioned, 3, false, false},
        {"partitioned, reported while live, list not read", Brix::SlaveInfo::Partitioned, 0,
         true, true},
        {"isolated, list not read", Brix::SlaveInfo::Isolated, 0, false, true},
        {"isolated, reported while live, list not read", Brix::SlaveInfo::Isolated, 0, true,
         true},
        {"isolated, list read", Brix::SlaveInfo::Isolated, 1, false, false},
        {"dead, never reported", Brix::SlaveInfo::Dead, 0, false, false},
    };
    AddVm("/vm/a.tqx", "", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddHost("host-2", c.state);
        Ref<Host> host = Locked([&] { return inv->GetHost("host-2"); });
        ASSERT_TRUE(host);
        host->partitionVersion = c.partitionVersion;
        host->vmsReported = c.reported;
        EXPECT_EQ(inv->IsVmHostUnknown("/vm/a.tqx"), c.unknown);
        Locked([&] { inv->RemoveHosts({"host-2"}); });
    }

    // A host of the host list the inventory has no record of yet.
    InventoryManagerImpl::HostReads reads = inv->DefaultHostReads();
    reads.clusterPeers = [] { return std::vector<std::string>{"host-2"}; };
    inv->SetHostReads(reads);
    EXPECT_TRUE(inv->IsVmHostUnknown("/vm/a.tqx"));
    AddHost("host-2", Brix::SlaveInfo::Dead);
    EXPECT_FALSE(inv->IsVmHostUnknown("/vm/a.tqx"));
}

// The local host's registration stays after the VM powers off there, so a
// VM registered only where it is off runs on no known host: it waits for a
// host that has not reported, as one registered nowhere does.
TEST_F(Inventory, AVmRegisteredOnlyWhereItIsOffWaitsLikeOneOnNoHost) {
    struct Case {
        const char* what;
        std::optional<VmPowerState> local;  // nullopt: not registered locally
        bool unknown;
    };
    const Case cases[] = {
        {"registered nowhere", std::nullopt, true},
        {"off on the local host", poweredOff, true},
        {"of unknown power on the local host", unknown, true},
        {"on on the local host", poweredOn, false},
    };
    AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::string("/vm/") + c.what + ".tqx";
        Ref<Vm> vm = AddVm(id, c.local ? "__localhost__" : "", true);
        if (c.local) vm->localPowerState = *c.local;
        EXPECT_EQ(inv->IsVmHostUnknown(id), c.unknown);
    }
}

// The complete state a slave sends its master on joining says whether its
// lumd answers either way: a master that heard it stop answering, and lost
// the note that it answers again with the connection that carried it, takes
// it back from there.
TEST_F(Inventory, ASlavesCompleteStateSaysWhetherItsLumdAnswers) {
    struct Case {
        const char* what;
        bool answering;  // on the slave
        bool held;       // on the master, from before
    };
    const Case cases[] = {
        {"answers, held not answering", true, false},
        {"answers, held answering", true, true},
        {"does not answer, held answering", false, true},
        {"does not answer, held not answering", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<InventoryManagerImpl> slave(new InventoryManagerImpl(Brix::MakeProcessAgentContext()));
        std::vector<Ref<VmStateChange>> vms;
        std::vector<Ref<Brix::Notifications::DsStateChange>> datastores;
        std::vector<Ref<HostStateChange>> hosts;
        {
            KvxMutex::Locker hold(slave->GetInventoryLock());
            Ref<Host> local = slave->GetHost("__localhost__");
            local->state = Brix::SlaveInfo::Live;
            local->lumdAnswering = c.answering;
            slave->GetAllState(vms, datastores, hosts);
        }
        ASSERT_EQ(hosts.size(), 1u);
        std::string text;
        hosts[0]->Serialize(text);

        AddHost("host-2", Brix::SlaveInfo::QELUnreachable);
        Locked([&] { inv->GetHost("host-2")->lumdAnswering = c.held; });
        HostStateChange live("host-2");
        live.state = Brix::SlaveInfo::Live;  // as the cluster manager reports it
        Locked([&] { return live.Apply(*inv); });
        HostStateChange own("host-2");
        ASSERT_TRUE(own.Deserialize(text));
        own.hostId = "host-2";
        own.vmsLoaded = true;  // as from a slave that has its VMs from lumd
        own.fromSlave = true;
        Locked([&] { return own.Apply(*inv); });
        EXPECT_EQ(Locked([&] { return inv->GetHost("host-2")->lumdAnswering; }), c.answering);
        Locked([&] { inv->RemoveHosts({"host-2"}); });
    }
}

// A power-on a live slave sent to its lumd may bring the VM on there until
// it ends, whatever the slave reports of the VM meanwhile (off, or not
// at all): the VM may run there, for any other host. Not once that slave
// is taken for dead, nor for the slave itself.
TEST_F(Inventory, AVmALiveSlavePowersOnMayRunThere) {
    struct Case {
        const char* what;
        uint32_t state;
        bool registered;  // on host-2, off, else on no host
        bool starting;    // host-2 powers it on
        bool elsewhere;   // for host-3
    };
    const Case cases[] = {
        {"powered on there, registered off", Brix::SlaveInfo::Live, true, true, true},
        {"powered on there, not reported", Brix::SlaveInfo::Live, false, true, true},
        {"registered off, no power-on", Brix::SlaveInfo::Live, true, false, false},
        {"on no host, no power-on", Brix::SlaveInfo::Live, false, false, false},
        {"powered on by a dead host", Brix::SlaveInfo::Dead, false, true, false},
    };
    AddHost("host-3", Brix::SlaveInfo::Live);
    Locked([&] { inv->GetHost("host-3")->vmsReported = true; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddHost("host-2", c.state);
        const std::string id = std::string("/vm/") + c.what + ".tqx";
        Ref<Vm> vm = AddVm(id, c.registered ? "host-2" : "", true);
        vm->globalPowerState = c.registered ? poweredOff : unknown;
        HostStateChange report("host-2");
        report.fromSlave = true;
        report.vmsLoaded = true;
        report.endsVmReport = true;
        report.startingVms = c.starting ? std::set<std::string>{id} : std::set<std::string>{};
        Locked([&] { return report.Apply(*inv); });
        EXPECT_EQ(inv->IsVmHostUnknown(id), c.elsewhere);
        EXPECT_EQ(inv->MayRunElsewhere(id, "host-3"), c.elsewhere);
        EXPECT_FALSE(inv->MayRunElsewhere(id, "host-2"));
        // The power-on ended.
        HostStateChange ended("host-2");
        ended.fromSlave = true;
        ended.endsVmReport = false;
        ended.startingVms = std::set<std::string>{};
        Locked([&] { return ended.Apply(*inv); });
        EXPECT_FALSE(inv->MayRunElsewhere(id, "host-3"));
        Locked([&] { inv->RemoveHosts({"host-2"}); });
    }
}

TEST_F(Inventory, RemovingAHostTakesItsVmsAndDatastoresWithIt) {
    AddHost("host-2", Brix::SlaveInfo::Dead);
    AddVm("/vm/a.tqx", "host-2", true);
    std::vector<Ref<Datastore>> list{NewDs("/vol/ds1", "ds-1", "host-2")};
    Locked([&] { inv->AddDatastoresToHost(list, "host-2"); });
    Locked([&] { inv->RemoveHosts({"host-2"}); });
    Ref<Vm> vm;
    EXPECT_FALSE(inv->GetVmCopy("/vm/a.tqx", vm));
    Ref<Datastore> ds;
    EXPECT_FALSE(inv->GetDatastoreCopy("/vol/ds1", ds));
    Ref<Host> host;
    inv->GetHostCopy("host-2", host);
    EXPECT_FALSE(host);
}

TEST_F(Inventory, AVmLeftOnlyOnTheLocalHostTakesTheLocalPowerState) {
    LocalHostLive();
    AddHost("host-2", Brix::SlaveInfo::Live);
    Ref<Vm> vm = AddVm("/vm/a.tqx", "__localhost__");
    AddVm("/vm/a.tqx", "host-2");
    vm->localPowerState = poweredOff;
    vm->globalPowerState = poweredOn;
    EXPECT_FALSE(Locked([&] { return inv->RemoveVmFromHost("/vm/a.tqx", "host-2", false); }));
    Ref<Vm> copy;
    ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", copy));
    EXPECT_EQ(copy->globalPowerState, poweredOff);
}

TEST_F(Inventory, RemovalFromTheLocalHostResetsWhatOnlyTheLocalHostKnows) {
    LocalHostLive();
    AddHost("host-2", Brix::SlaveInfo::Live);
    Ref<Vm> vm = AddVm("/vm/a.tqx", "__localhost__");
    AddVm("/vm/a.tqx", "host-2");
    vm->localLumdMoId = "12";
    vm->localPowerState = poweredOn;
    vm->cnxState = 0;
    vm->toolsStatus = 3;
    Locked([&] { return inv->RemoveVmFromHost("/vm/a.tqx", "__localhost__", false); });
    Ref<Vm> copy;
    ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", copy));
    EXPECT_TRUE(copy->localLumdMoId.empty());
    EXPECT_FALSE(copy->localPowerState.IsSet());
    EXPECT_FALSE(copy->cnxState.IsSet());
    EXPECT_EQ(copy->toolsStatus, Quillet::Optional<int32_t>(0));
    EXPECT_FALSE(vm->componentHealthy);  // a copy always starts healthy
}

TEST_F(Inventory, AddingAVmElsewhereDropsItsRegistrationOnAnUnreachableOrDeadHost) {
    struct Case {
        uint32_t state;
        bool dropped;
    };
    const Case cases[] = {
        {Brix::SlaveInfo::Live, false},         {Brix::SlaveInfo::QELUnreachable, true},
        {Brix::SlaveInfo::Dead, true},          {Brix::SlaveInfo::Partitioned, false},
        {Brix::SlaveInfo::Isolated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        AddHost("host-a", Brix::SlaveInfo::Live);
        AddHost("host-b", c.state);
        AddVm("/vm/a.tqx", "host-b", true);
        AddVm("/vm/a.tqx", "host-a");
        Ref<Vm> copy;
        ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", copy));
        EXPECT_EQ(copy->hostRegistrations.count("host-b"), c.dropped ? 0u : 1u);
        EXPECT_EQ(copy->hostRegistrations.count("host-a"), 1u);
        std::vector<Ref<Vm>> onB;
        inv->GetHostVms("host-b", onB);
        EXPECT_EQ(onB.size(), c.dropped ? 0u : 1u);
    }
}

// The local registration drops another host's only once the VM runs here,
// or for a dead host: registered off, as a failover registers it before its
// power-on, it leaves an unreachable host that may run the VM its record.
TEST_F(Inventory, ALocalRegistrationDropsAnUnreachableHostsOnlyOnceTheVmRunsHere) {
    namespace State = Brix::SlaveInfo;
    struct Case {
        const char* name;
        uint32_t state;
        VmPowerState registered;
        std::optional<uint32_t> stateAtPowerOn;  // then powered on here, the host in it
        bool dropped;
    };
    const Case cases[] = {
        {"unreachable, registered off", State::QELUnreachable, poweredOff, std::nullopt, false},
        {"unreachable, registered on", State::QELUnreachable, poweredOn, std::nullopt, true},
        {"unreachable, registered off, then on", State::QELUnreachable, poweredOff,
         State::QELUnreachable, true},
        {"live, registered off, then on once unreachable", State::Live, poweredOff,
         State::QELUnreachable, true},
        {"live, registered off, then on once dead", State::Live, poweredOff, State::Dead, true},
        {"dead, registered off", State::Dead, poweredOff, std::nullopt, true},
        {"live, registered on", State::Live, poweredOn, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        AddHost("host-b", c.state);
        Ref<Vm> vm = AddVm("/vm/a.tqx", "host-b", true);
        auto local = [&](VmPowerState power) {
            Locked([&] {
                vm->localPowerState = power;
                inv->AddVmToHost(vm, "__localhost__", "moid-local");
            });
        };
        local(c.registered);
        if (c.stateAtPowerOn) {
            Locked([&] { inv->GetHost("host-b")->state = *c.stateAtPowerOn; });
            local(poweredOn);
        }
        Ref<Vm> copy;
        ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", copy));
        EXPECT_EQ(copy->hostRegistrations.count("host-b"), c.dropped ? 0u : 1u);
        EXPECT_EQ(copy->hostRegistrations.count("__localhost__"), 1u);
    }
}

TEST_F(Inventory, AddingAVmToTheSameHostAgainOnlyUpdatesItsMoId) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    Ref<Vm> vm = AddVm("/vm/a.tqx", "host-a");
    Locked([&] { inv->AddVmToHost(vm, "host-a", "moid-new"); });
    EXPECT_EQ(vm->hostRegistrations, (std::map<std::string, std::string>{{"host-a", "moid-new"}}));
    std::vector<Ref<Vm>> onA;
    inv->GetHostVms("host-a", onA);
    EXPECT_EQ(onA.size(), 1u);
}

TEST_F(Inventory, FtVmsAreListedApartAndLeaveWithTheirVm) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    AddVm("/vm/ft.tqx", "host-a", false, ftSecondary);
    AddVm("/vm/plain.tqx", "host-a", false, nonFt);
    Locked([&] {
        EXPECT_TRUE(inv->RemoveVmFromHost("/vm/ft.tqx", "host-a", false));
        return 0;
    });
    Ref<Vm> copy;
    EXPECT_FALSE(inv->GetVmCopy("/vm/ft.tqx", copy));
    EXPECT_TRUE(inv->GetVmCopy("/vm/plain.tqx", copy));
}

TEST_F(Inventory, ADatastoreKeepsItsFirstMoIdKeyAndLeavesWithItsLastHost) {
    std::vector<Ref<Datastore>> first{NewDs("/vol/ds1", "ds-a")};
    std::vector<Ref<Datastore>> second{NewDs("/vol/ds1", "ds-b", "host-2"),
                                       NewDs("", "x", "host-2"), NewDs("/vol/ds2", "", "host-2")};
    Locked([&] { inv->AddDatastoresToHost(first, "__localhost__"); });
    Locked([&] { inv->AddDatastoresToHost(second, "host-2"); });
    EXPECT_EQ(second[0], first[0]);  // the list now holds the stored record
    Ref<Datastore> ds;
    EXPECT_TRUE(inv->GetDatastoreByMoId("ds-a", ds));
    EXPECT_EQ(ds->lumdMoId, "ds-b");
    EXPECT_FALSE(inv->GetDatastoreByMoId("ds-b", ds));
    EXPECT_EQ(ds->hosts, (std::unordered_set<std::string>{"__localhost__", "host-2"}));
    EXPECT_EQ(inv->GetLocalDatastoreCount(), 1u);

    ds->accessibleHosts = {"__localhost__", "host-2"};
    EXPECT_FALSE(Locked([&] { return inv->RemoveDatastoreFromHost("/vol/ds1", "host-2"); }));
    EXPECT_EQ(ds->accessibleHosts, (std::unordered_set<std::string>{"__localhost__"}));
    EXPECT_TRUE(
        Locked([&] { return inv->RemoveDatastoreFromHost("/vol/ds1", "__localhost__"); }));
    EXPECT_FALSE(inv->GetDatastoreCopy("/vol/ds1", ds));
    EXPECT_FALSE(inv->GetDatastoreByMoId("ds-a", ds));
    EXPECT_EQ(inv->GetLocalDatastoreCount(), 0u);
    EXPECT_FALSE(Locked([&] { return inv->RemoveDatastoreFromHost("/vol/ds1", "host-2"); }));
}

TEST_F(Inventory, ReconcilingAHostReportsNewlyPoweredOnAndPossiblyFailedVms) {
    AddHost("host-a", Brix::SlaveInfo::Partitioned);
    AddHost("host-b", Brix::SlaveInfo::Live);
    AddVm("/vm/on-a.tqx", "host-a")->globalPowerState = poweredOn;
    AddVm("/vm/failed.tqx", "host-a")->globalPowerState = poweredOn;
    AddVm("/vm/off.tqx", "host-a")->globalPowerState = poweredOff;
    AddVm("/vm/on-b.tqx", "host-b");
    std::vector<Ref<VmStateChange>> changes;
    Locked([&] {
        inv->ReconcileHostVms("host-a", {"/vm/on-a.tqx", "/vm/on-b.tqx"}, changes);
        return 0;
    });
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->id, "/vm/on-b.tqx");
    EXPECT_EQ(changes[0]->pwrState, Quillet::Optional<VmPowerState>(poweredOn));
    EXPECT_EQ(changes[1]->id, "/vm/failed.tqx");
    EXPECT_EQ(changes[1]->pwrState, Quillet::Optional<VmPowerState>(unknown));
    for (const auto& change : changes) EXPECT_EQ(change->host, "host-a");
}

TEST_F(Inventory, APartitionedHostsPowerOnListSetsItsStateAndVmsOncePerVersion) {
    Ref<Recorder<HostStateChange>> hosts(new Recorder<HostStateChange>);
    Ref<Recorder<VmStateChange>> vms(new Recorder<VmStateChange>);
    Notification<HostStateChange>::AddListener(hosts.GetPtr());
    Notification<VmStateChange>::AddListener(vms.GetPtr());
    inv->StartUpdateQueue();
    AddHost("host-a", Brix::SlaveInfo::Partitioned);
    AddVm("/vm/on.tqx", "host-a")->globalPowerState = poweredOn;
    AddVm("/vm/failed.tqx", "host-a", true)->globalPowerState = poweredOn;
    struct Step {
        const char* label;
        uint64_t version;
        bool isolated;
        uint32_t state;
        size_t hostChanges, vmChanges;  // published so far
        bool processed;                 // this step's list is taken at all
    } steps[] = {
        {"the first list, isolated", 5, true, Brix::SlaveInfo::Isolated, 1, 1, true},
        {"the same version again", 5, false, Brix::SlaveInfo::Isolated, 1, 1, false},
        {"an older version", 4, false, Brix::SlaveInfo::Isolated, 1, 1, false},
        {"a newer one, no longer isolated", 6, false, Brix::SlaveInfo::Partitioned, 2, 1, true},
        {"that version again", 6, true, Brix::SlaveInfo::Partitioned, 2, 1, false},
    };
    Quillet::Service::Logger* root = Brix::Inventory::InvtLogger();
    const int32_t level = root->GetLevel();
    root->SetLevel(Quillet::Service::Level::Verbose);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        KvxTest::LogCapture log;
        // Read at every check while the partition lasts.
        for (int read = 0; read < 20; ++read)
            inv->QueuePartitionedHostChange({"host-a", step.isolated, step.version, {"/vm/on.tqx"}});
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        Ref<Host> host;
        inv->GetHostCopy("host-a", host);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->state, step.state);
        EXPECT_EQ(hosts->Count(), step.hostChanges);
        EXPECT_EQ(vms->Count(), step.vmChanges);
        // Each version is taken once, also the one that changed the state
        // (which on its own forgets the version it came with).
        const std::string taken = "Processing version " + std::to_string(step.version);
        EXPECT_EQ(log.Count(taken), step.processed ? 1u : 0u) << log.Get();
    }
    root->SetLevel(level);
    Notification<HostStateChange>::RemoveListener(hosts.GetPtr());
    Notification<VmStateChange>::RemoveListener(vms.GetPtr());
    // The VM the list no longer names may have failed; the one it names runs.
    ASSERT_EQ(vms->seen.size(), 1u);
    EXPECT_EQ(vms->seen[0]->id, "/vm/failed.tqx");
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("/vm/on.tqx", vm));
    EXPECT_EQ(vm->globalPowerState, poweredOn);
    ASSERT_TRUE(inv->GetVmCopy("/vm/failed.tqx", vm));
    EXPECT_EQ(vm->globalPowerState, unknown);
}

TEST_F(Inventory, APartitionedHostChangeForTheMasterOrAnUnknownHostIsSkipped) {
    KvxTest::LogCapture log;
    inv->StartUpdateQueue();
    inv->QueuePartitionedHostChange({"__localhost__", true, 3, {}});
    inv->QueuePartitionedHostChange({"host-x", true, 3, {}});
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    EXPECT_TRUE(log.Contains("Process partition for master's host __localhost__. Skipping update"));
    EXPECT_TRUE(log.Contains("Host host-x should be in the inventory. Skipping update"));
    Ref<Host> host;
    inv->GetHostCopy("__localhost__", host);
    EXPECT_EQ(host->state, Brix::SlaveInfo::QELUnreachable);
}

TEST_F(Inventory, ClearingKeepsOnlyTheLocalHost) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    AddVm("/vm/a.tqx", "__localhost__");
    std::vector<Ref<Datastore>> list{NewDs("/vol/ds1", "ds-a")};
    Locked([&] { inv->AddDatastoresToHost(list, "__localhost__"); });
    Locked([&] { inv->ClearInventory(); return 0; });
    std::vector<Ref<Host>> hosts;
    inv->GetHostCopies(hosts);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->hostId, "__localhost__");
    EXPECT_EQ(inv->GetVmCount(), 0u);
    EXPECT_EQ(inv->GetLocalDatastoreCount(), 0u);
}

TEST_F(Inventory, ChangesFromConcurrentPublishersAreAppliedAndPublishedInPostingOrder) {
    Ref<Recorder<HostStateChange>> recorder(new Recorder<HostStateChange>);
    ASSERT_TRUE(Notification<HostStateChange>::AddListener(recorder.GetPtr()));
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::mutex postLock;
    std::vector<Ref<HostStateChange>> posted;
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
        publishers.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                Ref<HostStateChange> change(new HostStateChange("host-" + std::to_string(t)));
                change->cpuLoadMHz = i;  // each one changes its host's record
                std::lock_guard<std::mutex> hold(postLock);
                posted.push_back(change);
                inv->QueueHostChange(change.GetPtr());
            }
        });
    }
    inv->StartUpdateQueue();  // some items wait for the start, the rest come after
    for (std::thread& thread : publishers) thread.join();
    ASSERT_TRUE(inv->WaitForUpdates(10000));
    Notification<HostStateChange>::RemoveListener(recorder.GetPtr());
    ASSERT_EQ(recorder->seen.size(), posted.size());
    for (size_t i = 0; i < posted.size(); ++i)
        ASSERT_EQ(recorder->seen[i], posted[i]) << "at " << i;
    for (int t = 0; t < kThreads; ++t) {
        Ref<Host> host;
        inv->GetHostCopy("host-" + std::to_string(t), host);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->cpuLoadMHz, kEach);
    }
}

// A datastore's protected list, as the master takes its lock, reaches the
// inventory with what the list holds of each VM: the VMs are published as
// the datastore's, then protected with their reservations and attributes;
// what the list does not hold stays as the inventory knows it.
TEST_F(Inventory, AProtectedListBringsItsVmsAttributes) {
    Ref<Vm> known = AddVm("/vm/b.tqx", "__localhost__");
    known->memRes = 64;
    Ref<Recorder<Brix::Notifications::InitialProtectedList>> lists(
        new Recorder<Brix::Notifications::InitialProtectedList>);
    Notification<Brix::Notifications::InitialProtectedList>::AddListener(lists.GetPtr());
    inv->StartUpdateQueue();
    Brix::Cluster::ClusterDatastore::ProtectedVm listed{"/vm/a.tqx", {}}, bare{"/vm/b.tqx", {}};
    listed.attributes.memReservation = 512;
    listed.attributes.cpuReservation = 300;
    listed.attributes.staticMemOverhead = 40;
    listed.attributes.vmFdId = "vm-fd";
    listed.attributes.agentVmType = 1;
    inv->QueueInitialProtectedList("/vol/ds1", {listed, bare});
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<Brix::Notifications::InitialProtectedList>::RemoveListener(lists.GetPtr());
    ASSERT_EQ(lists->seen.size(), 1u);
    EXPECT_EQ(lists->seen[0]->datastorePath, "/vol/ds1");
    EXPECT_EQ(lists->seen[0]->vmIds, (std::vector<std::string>{"/vm/a.tqx", "/vm/b.tqx"}));
    Ref<Vm> copy;
    ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", copy));
    EXPECT_TRUE(copy->isProtected);
    EXPECT_TRUE(copy->desireProtected);
    EXPECT_EQ(copy->memRes, 512);
    EXPECT_EQ(copy->cpuRes, 300);
    EXPECT_EQ(copy->overhead, 40);
    EXPECT_EQ(copy->vmFaultDomainId, Quillet::Optional<std::string>("vm-fd"));
    EXPECT_EQ(copy->agentVmType, Quillet::Optional<int32_t>(1));
    ASSERT_TRUE(inv->GetVmCopy("/vm/b.tqx", copy));
    EXPECT_TRUE(copy->isProtected);
    EXPECT_EQ(copy->memRes, 64);
}

// The VM monitor hands over an update set's records as one list: they are
// applied and published together, as one item of the update queue.
// Placement's snapshot: copies of every host and of its VMs, the local
// host's only while powered on here, an invalid VM kept with a warning; and
// the agent VMs of the configuration with their hosts and required count.
TEST_F(Inventory, ThePlacementSnapshotAndTheAgentVms) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    AddHost("host-b", Brix::SlaveInfo::Live);
    AddVm("/vm/a.tqx", "host-a");
    AddVm("/vm/bad.tqx", "host-a")->cnxState = 3;
    const std::map<std::string, Quillet::Optional<VmPowerState>> local = {
        {"/vm/on.tqx", poweredOn}, {"/vm/off.tqx", poweredOff}, {"/vm/unset.tqx", {}}};
    for (const auto& [id, state] : local) AddVm(id, "__localhost__")->localPowerState = state;
    ClusterConfigValues config;
    config.agentVms = {{"/vm/agent.tqx", "host-b"}};
    config.requiredAgentVmCount = 2;
    inv->SetAgentVms(config);

    InventoryManager::HostMap hosts{{"stale", nullptr}};
    InventoryManager::HostVmMap vms{{"stale", {}}};
    std::map<std::string, std::string> agentVms{{"stale", ""}};
    KvxTest::LogCapture log;
    inv->GetHostsAndVms(hosts, vms, agentVms);
    EXPECT_EQ(hosts.size(), 3u);
    ASSERT_TRUE(hosts["host-a"]);
    EXPECT_NE(hosts["host-a"].GetPtr(), Locked([&] { return inv->GetHost("host-a"); }).GetPtr());
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& [host, list] : vms)
        for (const Ref<Vm>& vm : list) ids[host].insert(vm->id);
    EXPECT_EQ(ids, (std::map<std::string, std::set<std::string>>{
                       {"host-a", {"/vm/a.tqx", "/vm/bad.tqx"}}, {"__localhost__", {"/vm/on.tqx"}}}));
    EXPECT_EQ(vms.count("host-b"), 0u);  // no VMs registered there
    EXPECT_NE(vms["host-a"][0].GetPtr(), Locked([&] { return inv->GetVmRef(vms["host-a"][0]->id); }).GetPtr());
    EXPECT_EQ(log.Count("Including invalid powered on vm: /vm/bad.tqx"), 1u) << log.Get();
    EXPECT_EQ(agentVms, (std::map<std::string, std::string>{{"/vm/agent.tqx", "host-b"}}));

    std::string host = "left over";
    EXPECT_TRUE(inv->GetAgentVmHost("/vm/agent.tqx", host));
    EXPECT_EQ(host, "host-b");
    EXPECT_FALSE(inv->GetAgentVmHost("/vm/a.tqx", host));
    EXPECT_EQ(host, "");
    EXPECT_EQ(inv->GetRequiredAgentVmCount(), 2u);
}

// A protected-list file's VMs: the list goes out on the update queue, not on
// the caller's thread, the VMs become protected, and an empty list publishes
// nothing.
TEST_F(Inventory, AnInitialProtectedListIsPublishedOnTheUpdateQueue) {
    using Brix::Notifications::InitialProtectedList;
    AddHost("host-a", Brix::SlaveInfo::Live);
    AddVm("/vm/a.tqx", "host-a");
    Ref<Recorder<InitialProtectedList>> lists(new Recorder<InitialProtectedList>());
    Notification<InitialProtectedList>::AddListener(lists.GetPtr());
    inv->QueueInitialProtectedList("/vol/ds1", {});
    inv->QueueInitialProtectedList("/vol/ds1", {{"/vm/a.tqx", {}}});
    EXPECT_EQ(lists->Count(), 0u);  // not on the caller's thread
    inv->StartUpdateQueue();
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<InitialProtectedList>::RemoveListener(lists.GetPtr());
    ASSERT_EQ(lists->seen.size(), 1u);
    EXPECT_EQ(lists->seen[0]->datastorePath, "/vol/ds1");
    EXPECT_EQ(lists->seen[0]->vmIds, std::vector<std::string>{"/vm/a.tqx"});
    Ref<Vm> vm;
    ASSERT_TRUE(inv->GetVmCopy("/vm/a.tqx", vm));
    EXPECT_TRUE(vm->isProtected);
}

// What a protected list's listeners hear, in the order they hear it: the
// list, then each notification of VM changes as the ids it holds.
class ListAndVmsRecorder : public NotificationHandler<Brix::Notifications::InitialProtectedList>,
                           public NotificationHandler<VmStateChange>,
                           public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<Brix::Notifications::InitialProtectedList>* n) override {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& list : n->changes) heard.push_back({"list " + list->datastorePath});
    }
    void Handle(const Notification<VmStateChange>* n) override {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> ids;
        for (const auto& change : n->changes) ids.push_back(change->id);
        if (!ids.empty()) heard.push_back(ids);
    }
    std::mutex lock;
    std::vector<std::vector<std::string>> heard;
};

// A list larger than a batch is applied in batches of at most
// kVmChangeBatch, in the list's order (after the list itself for a
// protected-list file), none lost, and a change queued after the list comes
// after all of its VMs. Sizes: under, exactly, just over and over twice a
// batch.
TEST_F(Inventory, VmListsAreAppliedInOrderedBatches) {
    using Brix::Notifications::InitialProtectedList;
    const size_t batch = InventoryManagerImpl::kVmChangeBatch;
    inv->StartUpdateQueue();
    for (const bool file : {true, false}) {
        for (const size_t count : {size_t{1}, batch, batch + 1, 2 * batch + 3}) {
            SCOPED_TRACE(std::string(file ? "protected-list file, " : "protection set, ") +
                         std::to_string(count) + " VMs");
            Ref<ListAndVmsRecorder> recorder(new ListAndVmsRecorder);
            Notification<InitialProtectedList>::AddListener(recorder.GetPtr());
            Notification<VmStateChange>::AddListener(recorder.GetPtr());
            const std::string prefix =
                std::string("/vm/") + (file ? "f" : "s") + std::to_string(count) + "-";
            std::vector<Brix::Cluster::ClusterDatastore::ProtectedVm> vms;
            std::vector<std::string> ids;  // zero-padded: a set keeps this order
            for (size_t i = 0; i < count; ++i) {
                char index[24];
                std::snprintf(index, sizeof index, "%04zu", i);
                ids.push_back(prefix + index + ".tqx");
                vms.push_back({ids.back(), {}});
                vms.back().attributes.memReservation = static_cast<int64_t>(i);
            }
            if (file)
                inv->QueueInitialProtectedList("/vol/ds1", vms);
            else
                inv->MarkVmsProtected(std::set<std::string>(ids.begin(), ids.end()));
            const std::string afterId = prefix + "after.tqx";
            Ref<VmStateChange> after(new VmStateChange(afterId));
            after->pwrState = poweredOn;
            inv->QueueVmChange(after.GetPtr());
            ASSERT_TRUE(inv->WaitForUpdates(5000));
            Notification<InitialProtectedList>::RemoveListener(recorder.GetPtr());
            Notification<VmStateChange>::RemoveListener(recorder.GetPtr());

            std::vector<std::vector<std::string>> heard = recorder->heard;
            if (file) {
                ASSERT_FALSE(heard.empty());
                EXPECT_EQ(heard.front(), std::vector<std::string>{"list /vol/ds1"});
                heard.erase(heard.begin());
            }
            ASSERT_FALSE(heard.empty());
            EXPECT_EQ(heard.back(), std::vector<std::string>{afterId});
            heard.pop_back();
            std::vector<std::string> applied;
            size_t largest = 0;
            for (const auto& ones : heard) {
                largest = std::max(largest, ones.size());
                applied.insert(applied.end(), ones.begin(), ones.end());
            }
            EXPECT_EQ(heard.size(), (count + batch - 1) / batch);
            EXPECT_LE(largest, batch);
            EXPECT_EQ(applied, ids);
            for (size_t i = 0; i < count; ++i) {
                Ref<Vm> vm;
                ASSERT_TRUE(inv->GetVmCopy(ids[i], vm)) << ids[i];
                EXPECT_TRUE(vm->isProtected);
                if (file) {
                    EXPECT_EQ(vm->memRes, static_cast<int64_t>(i));
                }
            }
        }
    }
}

TEST_F(Inventory, TheVmMonitorsListOfRecordsIsOneQueueItem) {
    Ref<Recorder<VmStateChange>> recorder(new Recorder<VmStateChange>());
    Notification<VmStateChange>::AddListener(recorder.GetPtr());
    inv->StartUpdateQueue();
    Brix::HalVmMonitor::StateList list;
    for (const char* id : {"vm-1", "vm-2", "vm-3"}) {
        Ref<VmStateChange> change(new VmStateChange(id));
        change->pwrState = poweredOn;
        change->moId = std::string("moid-") + id;
        list.push_back(change);
    }
    inv->VmMonitorSources().queueVmChanges(list);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<VmStateChange>::RemoveListener(recorder.GetPtr());
    EXPECT_EQ(recorder->batches, 1);
    ASSERT_EQ(recorder->seen.size(), 3u);
    EXPECT_EQ(recorder->seen[2]->id, "vm-3");
}

TEST_F(Inventory, AnUnreachableHostLosesItsDatastoresAndItsVmsTheirHealth) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    Ref<Vm> vm = AddVm("/vm/a.tqx", "host-a");
    std::vector<Ref<Datastore>> list{NewDs("/vol/ds1", "ds-a", "host-a")};
    Locked([&] { inv->AddDatastoresToHost(list, "host-a"); });
    Ref<HostStateChange> change(new HostStateChange("host-a"));
    change->state = Brix::SlaveInfo::QELUnreachable;
    inv->StartUpdateQueue();
    inv->QueueHostChange(change.GetPtr());
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Ref<Datastore> ds;
    EXPECT_FALSE(inv->GetDatastoreCopy("/vol/ds1", ds));
    EXPECT_FALSE(vm->componentHealthy);
    Ref<Host> host;
    inv->GetHostCopy("host-a", host);
    EXPECT_EQ(host->state, Brix::SlaveInfo::QELUnreachable);
}

TEST_F(Inventory, ARepeatedConnectionReportChangesAndPublishesNothing) {
    Ref<Recorder<HostAgentCnxChange>> recorder(new Recorder<HostAgentCnxChange>);
    ASSERT_TRUE(Notification<HostAgentCnxChange>::AddListener(recorder.GetPtr()));
    inv->StartUpdateQueue();
    inv->QueueHostAgentCnxChange(InventoryManagerImpl::Connected);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    AddVm("/vm/a.tqx", "__localhost__");
    inv->QueueHostAgentCnxChange(InventoryManagerImpl::Connected);
    inv->QueueHostAgentCnxChange(InventoryManagerImpl::NotConnected);
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<HostAgentCnxChange>::RemoveListener(recorder.GetPtr());
    ASSERT_EQ(recorder->seen.size(), 2u);
    EXPECT_EQ(recorder->seen[0]->state, 2u);
    EXPECT_EQ(recorder->seen[1]->state, 0u);
    EXPECT_EQ(inv->GetVmCount(), 1u);  // the second report did not clear
    Ref<Host> local;
    inv->GetHostCopy("__localhost__", local);
    EXPECT_EQ(local->state, Brix::SlaveInfo::Live);
}

TEST_F(Inventory, AnyRoleButMasterKeepsOnlyTheLocalHostsViewUnprotected) {
    struct Case {
        Brix::ClusterInfo::ClusterState state;
        bool trimmed;
    };
    const Case cases[] = {{Brix::ClusterInfo::Master, false},
                          {Brix::ClusterInfo::Slave, true},
                          {Brix::ClusterInfo::Startup, true},
                          {Brix::ClusterInfo::IsolatedMaster, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        inv = new InventoryManagerImpl(Brix::MakeProcessAgentContext());
        LocalHostLive();
        AddHost("host-2", Brix::SlaveInfo::Live);
        Ref<Vm> local = AddVm("/vm/local.tqx", "__localhost__", true);
        local->isProtected = true;
        AddVm("/vm/remote.tqx", "host-2", true);
        AddVm("/vm/unhosted.tqx", "", true);
        std::vector<Ref<Datastore>> list{NewDs("/vol/ds1", "ds-a")};
        Locked([&] { inv->AddDatastoresToHost(list, "__localhost__"); });
        list[0]->locked = true;
        Ref<Recorder<Brix::Notifications::ClusterStateChange>> recorder(
            new Recorder<Brix::Notifications::ClusterStateChange>);
        ASSERT_TRUE(Notification<Brix::Notifications::ClusterStateChange>::AddListener(
            recorder.GetPtr()));
        inv->StartUpdateQueue();
        inv->QueueClusterChange(c.state);
        inv->QueueClusterChange(c.state);  // a repeat changes nothing
        ASSERT_TRUE(inv->WaitForUpdates(5000));
        Notification<Brix::Notifications::ClusterStateChange>::RemoveListener(
            recorder.GetPtr());
        ASSERT_EQ(recorder->seen.size(), 1u);
        EXPECT_EQ(recorder->seen[0]->state, static_cast<uint32_t>(c.state));
        EXPECT_EQ(inv->GetClusterState(), c.state);

        std::vector<Ref<Host>> hosts;
        inv->GetHostCopies(hosts);
        EXPECT_EQ(hosts.size(), c.trimmed ? 1u : 2u);
        EXPECT_EQ(inv->GetVmCount(), c.trimmed ? 1u : 3u);
        EXPECT_EQ(local->isProtected, !c.trimmed);
        EXPECT_EQ(local->desireProtected, !c.trimmed);
        EXPECT_EQ(list[0]->locked, !c.trimmed);
    }
}

TEST(InventoryModule, ItsRowsFrameTheClusterManagersInStartOrder) {
    std::vector<std::string> names;
    for (const QelModuleRow& row : AgentModuleRows(Brix::MakeProcessAgentContext()))
        names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"inventory", "cluster manager",
                                               "host connection", "cluster manager run"}));
}

}  // namespace

// The record lookups hand out copies and name a missing key; a VM leaving
// the power-off retry set has its withheld state published once.
TEST_F(Inventory, RecordLookupsAndTheRetrySetsRelease) {
    AddHost("host-a", Brix::SlaveInfo::Live);
    std::vector<Ref<Datastore>> list{NewDs("/vol/ds1", "ds-a", "host-a")};
    Locked([&] { inv->AddDatastoresToHost(list, "host-a"); });
    Ref<Host> host;
    inv->GetHostRecord("host-a", host);
    ASSERT_TRUE(host);
    EXPECT_NE(host.GetPtr(), Locked([&] { return inv->GetHost("host-a"); }).GetPtr());
    Ref<Datastore> ds;
    inv->GetDatastoreRecord("/vol/ds1", ds);
    EXPECT_TRUE(ds);
    for (const char* key : {"host-z", "/vol/none"}) {
        try {
            if (std::string(key) == "host-z")
                inv->GetHostRecord(key, host);
            else
                inv->GetDatastoreRecord(key, ds);
            ADD_FAILURE() << key;
        } catch (const Zund::Fault::InvalidKey::Exception& e) {
            EXPECT_EQ(static_cast<Zund::Fault::InvalidKey*>(e.GetFault())->key, key);
        }
    }

    AddVm("/vm/a.tqx", "host-a");
    Ref<Recorder<VmStateChange>> recorder(new Recorder<VmStateChange>());
    Notification<VmStateChange>::AddListener(recorder.GetPtr());
    inv->StartUpdateQueue();
    inv->RemoveFromRetryCreatePowerOffFile("/vm/a.tqx");  // not in the set: nothing
    inv->AddToRetryCreatePowerOffFile("/vm/a.tqx");
    inv->RemoveFromRetryCreatePowerOffFile("/vm/a.tqx");
    ASSERT_TRUE(inv->WaitForUpdates(5000));
    Notification<VmStateChange>::RemoveListener(recorder.GetPtr());
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0]->id, "/vm/a.tqx");
}
