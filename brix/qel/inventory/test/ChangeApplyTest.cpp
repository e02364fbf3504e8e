// Applying datastore and host change records to an inventory: what reaches
// the listeners and what the inventory's records hold afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Notifications;
using Brix::Inventory::Datastore;
using Brix::Inventory::Host;
using Quillet::Ref;

// The inventory's tables as the inventory manager keeps them.
class FakeInventory : public Brix::Inventory::ChangeTarget {
  public:
    std::string GetLocalHostId() override { return "__localhost__"; }
    std::string GetClusterHostId() override { return "host-1"; }
    Brix::ClusterInfo::ClusterState GetClusterState() override { return state; }
    bool IsZezSupported() override { return zez; }
    int64_t MonotonicUs() override { return 0; }
    Ref<Datastore> GetDatastore(const std::string& path) override {
        auto found = datastores.find(path);
        return found == datastores.end() ? nullptr : found->second;
    }
    void AddDatastoresToHost(std::vector<Ref<Datastore>>& list,
                             const std::string& host) override {
        for (Ref<Datastore>& ds : list) {
            Ref<Datastore>& stored = datastores[ds->path];
            if (!stored) stored = ds;
            stored->hosts.insert(host);
            ds = stored;
        }
    }
    bool RemoveDatastoreFromHost(const std::string& path,
                                 const std::string& host) override {
        auto found = datastores.find(path);
        if (found == datastores.end()) return false;
        found->second->hosts.erase(host);
        if (!found->second->hosts.empty()) return false;
        datastores.erase(found);
        return true;
    }
    bool IsDatastoreDisabled(const std::string& path) override {
        return disabled.count(path) != 0;
    }
    Ref<Host> GetHost(const std::string& key) override {
        auto found = hosts.find(key);
        return found == hosts.end() ? nullptr : found->second;
    }
    void AddHosts(const std::vector<Ref<Host>>& list) override {
        for (const Ref<Host>& host : list) hosts[host->hostId] = host;
    }
    void RemoveHosts(const std::set<std::string>& keys) override {
        for (const std::string& key : keys) hosts.erase(key);
    }

    Brix::ClusterInfo::ClusterState state = Brix::ClusterInfo::Master;
    bool zez = false;
    std::map<std::string, Ref<Datastore>> datastores;
    std::set<std::string> disabled;
    std::map<std::string, Ref<Host>> hosts;
};

class ApplyChange : public ::testing::Test {
  protected:
    void SetUp() override { KvxTest::ConfigPath(); }

    bool Ds(int32_t type, const std::string& host = "",
            const char* path = "/tarvo/volumes/ds1") {
        last = new DsStateChange(path, type, DsStateChange::Tarvo, {});
        last->hostId = host;
        last->lumdMoId = std::string("datastore-11");
        return last->Apply(inventory);
    }

    FakeInventory inventory;
    Ref<DsStateChange> last;
};

const char* const kPath = "/tarvo/volumes/ds1";

TEST_F(ApplyChange, ARemovalFollowsWhetherTheLocalAddWasLetThrough) {
    inventory.disabled.insert(kPath);
    EXPECT_FALSE(Ds(DsStateChange::Added));
    EXPECT_FALSE(Ds(DsStateChange::Removed));  // its add was suppressed
    inventory.disabled.clear();
    EXPECT_TRUE(Ds(DsStateChange::Added));
    EXPECT_TRUE(inventory.datastores.at(kPath)->localAddNotified);
    Ds(DsStateChange::Added, "host-2");  // keeps the datastore after the removal
    EXPECT_TRUE(Ds(DsStateChange::Removed));
    EXPECT_FALSE(inventory.datastores.at(kPath)->localAddNotified);
}

TEST_F(ApplyChange, TheMasterTurnsARemovalFromTheLastHostIntoRemovedFromCluster) {
    Ds(DsStateChange::Added, "host-2");
    Ds(DsStateChange::Added, "host-3");
    EXPECT_TRUE(Ds(DsStateChange::Removed, "host-2"));
    EXPECT_EQ(last->changeType, DsStateChange::Removed);
    EXPECT_TRUE(Ds(DsStateChange::Removed, "host-3"));
    EXPECT_EQ(last->changeType, DsStateChange::RemovedFromCluster);
    EXPECT_EQ(inventory.datastores.count(kPath), 0u);
}

TEST_F(ApplyChange, AnEnabledDatastoreReachesListenersAsAddedOnlyWhereItIsMounted) {
    EXPECT_FALSE(Ds(DsStateChange::Enabled));
    Ds(DsStateChange::Added, "");
    inventory.datastores.at(kPath)->accessibleHosts.insert("__localhost__");
    inventory.datastores.at(kPath)->lumdMoId = "datastore-99";
    last = new DsStateChange(kPath, DsStateChange::Enabled, DsStateChange::Tarvo, {});
    EXPECT_TRUE(last->Apply(inventory));
    EXPECT_EQ(last->changeType, DsStateChange::Added);
    EXPECT_EQ(last->lumdMoId.GetValue(), "datastore-99");
    EXPECT_TRUE(last->accessible.GetValue());
}

TEST_F(ApplyChange, LockStatesChangeOnlyOnTheMasterAndOnlyWhenTheyChange) {
    Ds(DsStateChange::Added, "host-2");
    inventory.state = Brix::ClusterInfo::Slave;
    Ds(DsStateChange::Locked, "host-2");
    EXPECT_FALSE(inventory.datastores.at(kPath)->locked);
    inventory.state = Brix::ClusterInfo::Master;
    KvxTest::LogCapture log;
    Ds(DsStateChange::Locked, "host-2");
    Ds(DsStateChange::Locked, "host-2");
    EXPECT_TRUE(inventory.datastores.at(kPath)->locked);
    Ds(DsStateChange::Unlocked, "host-2");
    EXPECT_FALSE(inventory.datastores.at(kPath)->locked);
}

TEST_F(ApplyChange, APlainUpdateCarriesAccessibilityOnlyWhenItChanged) {
    Ds(DsStateChange::Added);
    auto update = [&](bool accessible) {
        last = new DsStateChange(kPath);
        last->accessible = accessible;
        EXPECT_TRUE(last->Apply(inventory));
        return last->accessible.IsSet();
    };
    EXPECT_TRUE(update(true));
    EXPECT_FALSE(update(true));
    EXPECT_TRUE(update(false));
    EXPECT_TRUE(inventory.datastores.at(kPath)->accessibleHosts.empty());
}

TEST_F(ApplyChange, ARemoteDistributedDatastoreWithAZeroMembershipIsInaccessible) {
    inventory.zez = true;
    Ds(DsStateChange::Added, "", "/tarvo/volumes/dralo:1");
    Ref<Datastore> ds = inventory.datastores.at("/tarvo/volumes/dralo:1");
    ds->draloDsType = DsStateChange::DraloRemote;
    ds->membershipUuid = std::string("1234");
    last = new DsStateChange("/tarvo/volumes/dralo:1");
    last->membershipUuid = std::string("00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(last->Apply(inventory));
    EXPECT_FALSE(last->accessible.GetValue());
    EXPECT_TRUE(last->draloVmAccessibility.GetValue());
    EXPECT_EQ(ds->inaccessibleReason.GetValue(), "AllPathsDown_Timeout");

    last = new DsStateChange("/tarvo/volumes/dralo:1");
    last->membershipUuid = std::string("5678");
    EXPECT_TRUE(last->Apply(inventory));
    EXPECT_TRUE(last->accessible.GetValue());
    EXPECT_EQ(ds->membershipUuid.GetValue(), "5678");
}

// Hosts

Ref<HostStateChange> HostChange(const std::string& id) {
    return new HostStateChange(id);
}

TEST_F(ApplyChange, TheOwnHostIsTheLocalRecordUnderEitherName) {
    for (const char* id : {"host-1", "__localhost__"}) {
        Ref<HostStateChange> c = HostChange(id);
        c->cpuLoadMHz = 10;
        c->Apply(inventory);
    }
    ASSERT_EQ(inventory.hosts.size(), 1u);
    EXPECT_EQ(inventory.hosts.count("__localhost__"), 1u);
    EXPECT_EQ(inventory.hosts.at("__localhost__")->inMaintenanceMode, 1);
    Ref<HostStateChange> gone = HostChange("host-1");
    gone->removed = true;
    gone->cpuLoadMHz = 20;
    EXPECT_TRUE(gone->Apply(inventory));
    EXPECT_TRUE(inventory.hosts.empty());
}

// A slave taken back reports its VMs with its host record, but only a record
// that says its inventory has them from lumd counts, and only one that ends
// its report: its other host records may come first (lumd stopped answering,
// sent on its new connection before its complete state). One from an agent
// that says neither counts as before.
TEST_F(ApplyChange, ASlavesVmsCountAsReportedOnceItSaysTheyAreLoaded) {
    struct Record {
        Quillet::Optional<bool> loaded;
        Quillet::Optional<bool> ends;
    };
    struct Case {
        const char* what;
        std::vector<Record> records;
        bool reported;
    };
    const Case cases[] = {
        {"not loaded yet", {{false, {}}}, false},
        {"not loaded, then loaded", {{false, {}}, {true, {}}}, true},
        {"loaded", {{true, {}}}, true},
        {"an agent that does not say", {{{}, {}}}, true},
        {"loaded, not its report", {{true, false}}, false},
        {"not its report, then its report", {{true, false}, {true, true}}, true},
        {"its report, not loaded", {{false, true}}, false},
    };
    for (const Case& c : cases) {
        Ref<HostStateChange> live = HostChange("h");
        live->state = Brix::SlaveInfo::Live;
        live->Apply(inventory);
        for (const Record& sent : c.records) {
            Ref<HostStateChange> record = HostChange("h");
            record->fromSlave = true;
            record->cpuLoadMHz = 1;
            record->vmsLoaded = sent.loaded;
            record->endsVmReport = sent.ends;
            record->Apply(inventory);
        }
        EXPECT_EQ(inventory.hosts.at("h")->vmsReported, c.reported) << c.what;
        inventory.hosts.erase("h");
    }
}

TEST_F(ApplyChange, WhatSetsCapacityIncreased) {
    HostChange("h")->Apply(inventory);
    Ref<Host> host = inventory.hosts.at("h");
    host->reservedMem = 100;
    host->maxVm = 10;
    struct Case {
        const char* name;
        std::function<void(HostStateChange&)> fill;
        bool increased;
    };
    const Case cases[] = {
        {"live", [](HostStateChange& c) { c.state = Brix::SlaveInfo::Live; }, true},
        {"less reserved", [](HostStateChange& c) { c.reservedMem = 50; }, true},
        {"more reserved", [](HostStateChange& c) { c.reservedMem = 80; }, false},
        {"more vms", [](HostStateChange& c) { c.maxVm.Set(20); }, true},
        {"fewer vms", [](HostStateChange& c) { c.maxVm.Set(5); }, false},
        {"null vms", [](HostStateChange& c) { c.maxVm.SetNull(); }, false},
        {"new nic",
         [](HostStateChange& c) {
             Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo);
             c.physicalNicInfoMap = HostStateChange::PhysicalNicMap{{"tpnic0", nic}};
         },
         true},
        // Same NIC, same bandwidth: clears what the state change set.
        {"nic without increase",
         [](HostStateChange& c) {
             c.state = Brix::SlaveInfo::Live;
             Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo);
             c.physicalNicInfoMap = HostStateChange::PhysicalNicMap{{"tpnic0", nic}};
         },
         false},
        // A host whose lumd answers again can start VMs again.
        {"lumd stops answering", [](HostStateChange& c) { c.lumdAnswering = false; }, false},
        {"lumd answers again", [](HostStateChange& c) { c.lumdAnswering = true; }, true},
    };
    for (const Case& c : cases) {
        if (c.name == std::string("nic without increase"))
            host->state = Brix::SlaveInfo::Dead;
        Ref<HostStateChange> change = HostChange("h");
        c.fill(*change);
        EXPECT_TRUE(change->Apply(inventory)) << c.name;
        EXPECT_EQ(change->capacityIncreased, c.increased) << c.name;
    }
    EXPECT_FALSE(host->hasMaxVm);
}

TEST_F(ApplyChange, SwitchMapsCompareByObject) {
    HostChange("h")->Apply(inventory);
    Ref<Host::ProxySwitchInfo> sw(new Host::ProxySwitchInfo);
    auto withSwitch = [&](Ref<Host::ProxySwitchInfo> info) {
        Ref<HostStateChange> c = HostChange("h");
        c->dvsSwitchInfoMap = info ? HostStateChange::ProxySwitchMap{{"k", info}}
                                   : HostStateChange::ProxySwitchMap{};
        return c->Apply(inventory);
    };
    EXPECT_FALSE(withSwitch(nullptr));  // two empty maps
    EXPECT_TRUE(withSwitch(sw));
    EXPECT_FALSE(withSwitch(sw));
    EXPECT_TRUE(withSwitch(new Host::ProxySwitchInfo(*sw)));  // equal content, new object
}

TEST_F(ApplyChange, DistributedStorageAccessibilityReachesListenersOnlyOnTheMaster) {
    HostChange("h")->Apply(inventory);
    Ref<HostStateChange> c = HostChange("h");
    c->draloVmAccessibility = true;
    EXPECT_TRUE(c->Apply(inventory));
    inventory.state = Brix::ClusterInfo::Slave;
    c = HostChange("h");
    c->draloVmAccessibility = true;
    EXPECT_FALSE(c->Apply(inventory));
    EXPECT_FALSE(c->draloVmAccessibility.GetValue());
}

TEST_F(ApplyChange, TheRecordsApplyToTheInstalledInventoryOnly) {
    KvxTest::LogCapture log;
    EXPECT_FALSE(HostChange("h")->Apply());
    EXPECT_TRUE(log.Contains("No inventory to apply the host change for h to"));
    Brix::Inventory::SetChangeTarget(&inventory);
    EXPECT_TRUE(HostChange("h")->Apply());
    EXPECT_TRUE(Ref<DsStateChange>(new DsStateChange(kPath))->Apply());
    Brix::Inventory::SetChangeTarget(nullptr);
    EXPECT_EQ(inventory.hosts.count("h"), 1u);
}

}  // namespace
