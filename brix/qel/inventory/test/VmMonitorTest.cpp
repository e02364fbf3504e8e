// The VM monitor's rules from lumd's VM updates to VM change records, the
// full records of a new VM read from the host, and the interrupts of
// failover execution.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.device.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/VmMonitor.h"
#include "brix/qel/inventory/test/UpdateSets.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace {

using Brix::HalVmMonitor;
using Brix::Notifications::ExecutionInterrupt;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
using UpdateSets::Box;
using UpdateSets::Kind;
using UpdateSets::Property;
namespace Device = Zund::Vm::Device;

// The type is looked up by its schema name at run time, so this works only once SetUpTestSuite has
// registered the schema modules, and type has to name an enum type.
Ref<Ostik::Any> Enum(const char* type, const char* name) {
    auto* enumType =
        dynamic_cast<const Ostik::EnumType*>(Ostik::TypeRegistry::Get()->GetType(type));
    return enumType->CreateValue(name);
}

Ref<Ostik::MoRef> VmRef(const std::string& moId) {
    return UpdateSets::Ref(Zund::VirtualMachine::_GetStaticType(), moId);
}

Ref<Ostik::MoRef> DatastoreRef(const std::string& moId) {
    return UpdateSets::Ref(Zund::Datastore::_GetStaticType(), moId);
}

Ref<Ostik::Array<std::string>> Texts(std::vector<std::string> texts) {
    return new Ostik::Array<std::string>(std::move(texts));
}

// One VM as the host describes it.
struct FakeVm {
    // The sources built by Sources() hand out these members when the monitor asks for them, so a
    // test that edits a FakeVm changes what the next read by the monitor returns.
    Ref<Zund::Vm::ConfigInfo> config;
    Ref<Zund::Vm::RuntimeInfo> runtime;
    HalVmMonitor::GuestData guest;
    Ref<Zund::Vm::StorageInfo> storage;
};

// Builds the least configuration from which a VM's id can be worked out. The ds1 pair below maps
// the bracketed name to a directory, so "[ds1] vm1/vm1.tqx" gives the id "/vol/ds1/vm1/vm1.tqx"
// that the tests expect.
Ref<Zund::Vm::ConfigInfo> Config(const std::string& vmPath) {
    Ref<Zund::Vm::ConfigInfo> config(new Zund::Vm::ConfigInfo());
    config->files = new Zund::Vm::FileInfo();
    config->files->vmPathName = vmPath;
    Ref<Zund::Vm::ConfigInfo_::DatastoreUrlPair> pair(new Zund::Vm::ConfigInfo_::DatastoreUrlPair());
    pair->name = "ds1";
    pair->url = "/vol/ds1/";
    config->GetDatastoreUrl()->Append(pair.GetPtr());
    config->hardware = new Zund::Vm::VirtualHardware();
    config->hardware->numCPU = 2;
    config->hardware->memoryMB = 512;
    // Called for its side effect: the getter creates the empty list. Without it the configuration
    // would have no extra configuration at all, which GetAgentVmType reports as 2 instead of the 0
    // for a list without an entry.
    config->GetExtraConfig();
    return config;
}

// Fixture that stands in for the host on both sides of the monitor. Deliver pushes update sets in,
// the monitor reads VM details back through the callbacks of Sources(), which look in vms, and
// whatever it posts is collected in states, heartbeats, apps and interrupts for the test to
// inspect.
class VmMonitorTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }

    // Each call returns a fresh set of callbacks over the same fixture members. A test can
    // therefore replace one callback, install the set with SetSources, and later go back to the
    // normal behaviour by passing Sources() again.
    HalVmMonitor::Sources Sources() {
        HalVmMonitor::Sources sources;
        // An unknown id throws, as a failed host read would. The other callbacks capture this
        // helper by copy because the local variable is gone once Sources() returns.
        auto vm = [this](const std::string& moId) -> FakeVm& {
            auto found = vms.find(moId);
            if (found == vms.end()) throw Quillet::InvalidArgumentException("no vm " + moId);
            return found->second;
        };
        sources.getConfig = [this, vm](const std::string& moId, Ref<Zund::Vm::ConfigInfo>& out) {
            ++configReads;
            out = vm(moId).config;
        };
        sources.getRuntime = [vm](const std::string& moId, Ref<Zund::Vm::RuntimeInfo>& out) {
            out = vm(moId).runtime;
        };
        // No summary is ever supplied, so the records these tests expect have to come from the
        // configuration, runtime, guest and storage reads alone.
        sources.getSummary = [](const std::string&, Ref<Zund::Vm::Summary>& out) { out = nullptr; };
        sources.getGuest = [vm](const std::string& moId, HalVmMonitor::GuestData& out) {
            out = vm(moId).guest;
        };
        sources.getStorage = [this, vm](const std::string& moId, Ref<Zund::Vm::StorageInfo>& out) {
            ++storageReads;
            out = vm(moId).storage;
        };
        // Unlike getConfig this returns null for an unknown VM and does not throw. The counter
        // goes up on every call, whether or not a configuration is found.
        sources.getCachedConfig = [this](const std::string& moId) {
            ++cachedCopies;
            auto found = vms.find(moId);
            return found == vms.end() ? Ref<Zund::Vm::ConfigInfo>() : found->second.config;
        };
        // The return value says whether a configuration is known, and out says whether it holds a
        // reservation. True with out left unset is thus its own answer, "known, but nothing
        // reserved", and it is the one that makes the monitor turn to queryOverhead.
        sources.cachedReservation = [this](const std::string& moId,
                                           Quillet::Optional<int64_t>& out) {
            auto found = vms.find(moId);
            if (found == vms.end() || !found->second.config) return false;
            const auto& overhead = found->second.config->initialOverhead;
            if (overhead && overhead->initialMemoryReservation.IsSet())
                out = overhead->initialMemoryReservation.GetValue();
            return true;
        };
        sources.hasDvsManager = [] { return true; };
        // A key missing from backingTypes yields an empty list, not null. A known key yields one
        // spec in which only the backing type is filled in.
        sources.retrievePortgroup = [this](const std::string&, const std::string& key) {
            Ref<HalVmMonitor::PortgroupSpecs> specs(HalVmMonitor::PortgroupSpecs::CreateEmpty());
            auto found = backingTypes.find(key);
            if (found == backingTypes.end()) return specs;
            Ref<Zund::Dvs::HostDistributedVirtualSwitchManager_::DVPortgroupConfigSpec> spec(
                new Zund::Dvs::HostDistributedVirtualSwitchManager_::DVPortgroupConfigSpec());
            spec->specification = new Zund::Dvs::DistributedVirtualPortgroup_::ConfigSpec();
            spec->specification->backingType = found->second;
            specs->Append(spec.GetPtr());
            return specs;
        };
        sources.findVm = [this](const std::string& id) {
            // The count comes first because operator[] alone would insert an empty entry for each
            // id asked about.
            return inventory.count(id) ? inventory[id] : Ref<Brix::Inventory::Vm>();
        };
        sources.queueVmChanges = [this](const HalVmMonitor::StateList& list) {
            // Records are appended, not replaced, so the sizes the tests assert cover everything
            // posted since the last Clear(), even if it came in several calls.
            states.insert(states.end(), list.begin(), list.end());
        };
        sources.queueHeartbeatChanges = [this](const HalVmMonitor::HeartbeatList& list) {
            heartbeats.insert(heartbeats.end(), list.begin(), list.end());
        };
        sources.queueAppChanges = [this](const HalVmMonitor::AppList& list) {
            apps.insert(apps.end(), list.begin(), list.end());
        };
        sources.queueExecutionInterrupt = [this](ExecutionInterrupt* interrupt) {
            // The callback gets a raw pointer. Storing it as a Ref keeps the interrupt alive for
            // the checks made after the monitor has let go of it.
            interrupts.emplace_back(interrupt);
        };
        sources.pmemProtection = [] { return true; };
        // The flag is read when the monitor asks, not when the callback is made, so a test can
        // change swapOnlyCheck although the monitor member was built earlier.
        sources.swapOnlyCheck = [this] { return swapOnlyCheck; };
        return sources;
    }

    // Only puts the VM on the fake host; the monitor learns of it through a later Deliver. The VM
    // starts powered off with no storage usage. The returned reference stays valid while other VMs
    // are added, since std::map does not move its elements, but not after the VM is erased from
    // vms.
    FakeVm& AddVm(const std::string& moId, const std::string& name) {
        FakeVm& vm = vms[moId];
        vm.config = Config("[ds1] " + name + "/" + name + ".tqx");
        vm.runtime = new Zund::Vm::RuntimeInfo();
        vm.runtime->powerState = Zund::VirtualMachine_::PowerState::poweredOff;
        vm.storage = new Zund::Vm::StorageInfo();
        return vm;
    }
    // Wraps the properties in one update of one VM and hands it straight to the monitor. The tests
    // read the collected records as soon as this returns, with no waiting.
    void Deliver(const std::string& moId, Kind kind, const std::vector<Property>& properties) {
        monitor.OnUpdate(
            UpdateSets::Set({UpdateSets::Update(VmRef(moId).GetPtr(), kind, properties)}).GetPtr());
    }
    // A known VM with nothing posted yet.
    void Known(const std::string& moId, const std::string& name) {
        AddVm(moId, name);
        Deliver(moId, Kind::enter, {});
        // Needs states to be empty on entry, as it counts all records collected so far. A failed
        // ASSERT in a helper returns only from the helper, so the calling test would still run on.
        ASSERT_EQ(states.size(), 1u);
        Clear();
    }
    // Drops only the collected records. The read counters, the fake VMs and what the monitor
    // remembers all stay, so a test that compares a counter sets it back itself.
    void Clear() {
        states.clear();
        heartbeats.clear();
        apps.clear();
        interrupts.clear();
    }

    std::map<std::string, FakeVm> vms;
    // Keyed by the VM's full path, such as "/vol/ds1/vm1/vm1.tqx", and not by its managed object
    // id as vms is.
    std::map<std::string, Ref<Brix::Inventory::Vm>> inventory;
    std::map<std::string, std::string> backingTypes;  // port-group key -> backing type
    bool swapOnlyCheck = true;
    int configReads = 0;
    int cachedCopies = 0;  // the cached configuration's copies handed out
    int storageReads = 0;
    HalVmMonitor::StateList states;
    HalVmMonitor::HeartbeatList heartbeats;
    HalVmMonitor::AppList apps;
    std::vector<Ref<ExecutionInterrupt>> interrupts;
    // The datastores' names are read on a connection to no host service.
    const Ref<HalConnection> connection{new HalConnection(Brix::MakeProcessAgentContext())};
    Brix::HalDsMonitor datastores{Brix::HalDsMonitor::HostObjectSources(*connection)};
    // Declared last because members are built in declaration order and destroyed in reverse: the
    // monitor refers to datastores and its callbacks use the members above, so all of them have to
    // exist before it and outlive it.
    HalVmMonitor monitor{Sources(), datastores};
};

// An enter update without properties tells the monitor nothing but the VM's id, so every value
// checked below has to come from a read through the sources. The result is one record of each of
// the three kinds.
TEST_F(VmMonitorTest, ANewVmGetsItsFullRecords) {
    FakeVm& vm = AddVm("vm-1", "vm1");
    vm.config->cpuAllocation = new Zund::ResourceAllocationInfo();
    vm.config->cpuAllocation->reservation = int64_t{500};
    // The allocation exists but carries no reservation. The full record then holds a null memRes,
    // in contrast to cpuRes, which gets the 500 set above.
    vm.config->memoryAllocation = new Zund::ResourceAllocationInfo();  // no reservation
    Ref<Zund::Option::OptionValue> agent(new Zund::Option::OptionValue());
    agent->key = "MOSSEL.agent";
    agent->value = Box(std::string("TRUE"));
    vm.config->GetExtraConfig()->Append(agent.GetPtr());
    vm.config->initialOverhead = new Zund::Vm::ConfigInfo_::OverheadInfo();
    vm.config->initialOverhead->initialMemoryReservation = int64_t{4096};
    vm.runtime->cleanPowerOff = 1;
    vm.runtime->faultToleranceState = Zund::VirtualMachine_::FaultToleranceState::notConfigured;
    vm.guest.heartbeat = Zund::ManagedEntity_::Status::green;
    vm.guest.appHeartbeat = std::string("appStatusGreen");
    vm.guest.appState = std::string("appStateNeedReset");
    vm.guest.tools = Zund::Vm::GuestInfo_::ToolsStatus::toolsOk;
    vm.guest.kernelCrashed = false;
    Ref<Device::VirtualDisk> disk(new Device::VirtualDisk());
    Ref<Device::VirtualDevice_::FileBackingInfo> file(new Device::VirtualDevice_::FileBackingInfo());
    file->datastore = DatastoreRef("datastore-1");
    // The disk lies on datastore-1 only, while the storage information below names two datastores.
    // So datastore-1 holds more than swap and is expected as false, and datastore-2, with no disk
    // on it, as true.
    disk->backing = file;
    vm.config->hardware->GetDevice()->Append(disk.GetPtr());
    for (const char* id : {"datastore-1", "datastore-2"}) {
        Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> usage(new Zund::Vm::StorageInfo_::UsageOnDatastore());
        usage->datastore = DatastoreRef(id);
        vm.storage->GetPerDatastoreUsage()->Append(usage.GetPtr());
    }

    Deliver("vm-1", Kind::enter, {});
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(heartbeats.size(), 1u);
    ASSERT_EQ(apps.size(), 1u);
    const VmStateChange& state = *states[0];
    EXPECT_EQ(state.id, "/vol/ds1/vm1/vm1.tqx");
    EXPECT_EQ(state.moId, "vm-1");
    EXPECT_EQ(state.pwrState.GetValue(), Brix::Inventory::poweredOff);
    EXPECT_TRUE(state.cleanPwrOff.GetValue());
    EXPECT_EQ(state.cpuRes.GetValue(), 500);
    EXPECT_TRUE(state.memRes.IsNull());
    EXPECT_FALSE(state.overhead.IsSet());  // powered off
    EXPECT_EQ(state.type.GetValue(), Brix::Inventory::nonFt);
    EXPECT_EQ(state.numCpu.GetValue(), 2);
    EXPECT_EQ(state.configuredMemoryMB.GetValue(), 512);
    EXPECT_EQ(state.agentVmType.GetValue(), 1);
    // Even without network cards the two maps are marked as set. An empty map that is set says
    // there are no reservations, which is different from a record that carries no word about them.
    ASSERT_TRUE(state.vnicResInfoSet && state.dvsSwitchMapSet);
    EXPECT_TRUE(state.vnicResInfo->empty());
    ASSERT_TRUE(state.datastoresInUse);
    std::map<std::string, bool> inUse;
    // The record's keys are string objects held through pointers, so they are copied into a map of
    // plain strings that can be compared by value.
    for (const auto& [key, swapOnly] : *state.datastoresInUse) inUse[key->GetString()] = swapOnly;
    EXPECT_EQ(inUse, (std::map<std::string, bool>{{"datastore-1", false}, {"datastore-2", true}}));
    EXPECT_EQ(heartbeats[0]->vmId, state.id);
    EXPECT_EQ(heartbeats[0]->guestHB.GetValue(), 1);  // green
    // The guest's texts arrive as numbers: appStatusGreen becomes 1 here, toolsOk becomes 3, and
    // appStateNeedReset becomes 2 in the application record.
    EXPECT_EQ(heartbeats[0]->appHB.GetValue(), 1);
    EXPECT_EQ(heartbeats[0]->toolsStatus.GetValue(), 3);
    EXPECT_FALSE(heartbeats[0]->guestKernelCrashed.GetValue());
    EXPECT_EQ(apps[0]->appState.GetValue(), 2);

    // A configuration change of the same VM computes the overhead.
    Clear();
    // The VM is still powered off, yet the overhead is now set: a configuration change reports the
    // 4096 of initialMemoryReservation whatever the power state, while the first full record left
    // it out.
    Deliver("vm-1", Kind::modify, {{"config", vm.config}});
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->overhead.GetValue(), 4096);
}

// A VM seen powered on has the overhead reserved in its configuration; only
// a configuration without one has the host asked for its estimate, and only
// then is the cached configuration copied.
TEST_F(VmMonitorTest, APoweredOnVmsOverheadIsItsInitialReservationElseTheHostsEstimate) {
    // How the fake host answers the overhead query: with 777, with an unset value, with an
    // exception, or not at all because queryOverhead is left empty in the sources.
    enum class Host { estimates, cannotTell, fails, absent };
    struct Case {
        const char* name;
        Quillet::Optional<int64_t> reserved;  // unset: no initialOverhead
        Host host;
        Quillet::Optional<int64_t> overhead;  // unset: none in the record
        // Expected calls of queryOverhead and of getCachedConfig. They go together: a
        // configuration copy is made just when the host is really asked, so a reservation or a
        // missing queryOverhead leaves both at 0.
        int queries;
        int copies;
    } cases[] = {
        {"reserved in the configuration", int64_t{4096}, Host::estimates, int64_t{4096}, 0, 0},
        {"reserved, the host unasked", int64_t{4096}, Host::fails, int64_t{4096}, 0, 0},
        {"no reservation: the estimate", {}, Host::estimates, int64_t{777}, 1, 1},
        {"no reservation, no estimate", {}, Host::cannotTell, {}, 1, 1},
        {"no reservation, the query fails", {}, Host::fails, int64_t{0}, 1, 1},
        {"no reservation, the host cannot be asked", {}, Host::absent, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vms.clear();
        // With the monitor reset, the same id counts as a new VM in each case, and Known can again
        // expect exactly one full record.
        monitor.Reset();
        Known("vm-1", "vm1");
        // The reservation is put into the fake configuration after the VM has become known, and no
        // config update announces it. The power-on update alone has to bring it into the record.
        if (c.reserved.IsSet()) {
            vms["vm-1"].config->initialOverhead = new Zund::Vm::ConfigInfo_::OverheadInfo();
            vms["vm-1"].config->initialOverhead->initialMemoryReservation = c.reserved.GetValue();
        }
        int queries = 0;
        HalVmMonitor::Sources sources = Sources();
        if (c.host != Host::absent) {
            // The callback refers to the loop's local counter and case, so the normal sources have
            // to be installed again before the iteration ends.
            sources.queryOverhead = [&queries, &c](const std::string&, Zund::Vm::ConfigInfo*) {
                ++queries;
                // A failing query and a query without an answer differ: the exception leads to an
                // overhead of 0 in the record, the unset value to a record without any overhead.
                if (c.host == Host::fails) throw Quillet::InternalErrorException("no estimate");
                return c.host == Host::estimates ? Quillet::Optional<int64_t>(int64_t{777})
                                                 : Quillet::Optional<int64_t>();
            };
        }
        monitor.SetSources(sources);
        // Reset after Known so that copies made while the VM was first read do not count against
        // the case.
        cachedCopies = 0;
        Deliver("vm-1", Kind::modify,
                {{"runtime.powerState", Enum("zund.VirtualMachine.PowerState", "poweredOn")}});
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0]->overhead.IsSet(), c.overhead.IsSet());
        if (c.overhead.IsSet() && states[0]->overhead.IsSet()) {
            EXPECT_EQ(states[0]->overhead.GetValue(), c.overhead.GetValue());
        }
        EXPECT_EQ(queries, c.queries);
        EXPECT_EQ(cachedCopies, c.copies);
        monitor.SetSources(Sources());
        Clear();
    }
}

// The update that brings a VM carries its per-datastore usage: that is its
// storage information, unless the update does not hold a usage list of its own.
TEST_F(VmMonitorTest, ANewVmsStorageComesFromItsUpdateWhenItCarriesTheUsage) {
    // Builds the value lumd would send for a usage list. No ids give an empty list, not null, and
    // the cases rely on the difference: an empty list means no datastore in use, while null leaves
    // datastoresInUse out of the record.
    auto usageOn = [](std::vector<const char*> ids) {
        Ref<Ostik::DataArray<Zund::Vm::StorageInfo_::UsageOnDatastore>> list(
            Ostik::DataArray<Zund::Vm::StorageInfo_::UsageOnDatastore>::CreateEmpty());
        for (const char* id : ids) {
            Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> usage(
                new Zund::Vm::StorageInfo_::UsageOnDatastore());
            usage->datastore = DatastoreRef(id);
            list->Append(usage.GetPtr());
        }
        return Ref<Ostik::Any>(list.GetPtr());
    };
    namespace Q = Ostik::Core::PropertyCollector_;
    struct Case {
        const char* name;
        std::vector<Property> properties;
        // Applied to every change of the update, so that the same null value can be tried both as
        // an assigned value and as a removal.
        Q::Change_::Op op;
        // 0 means the update's own list was used, 1 that the monitor fell back to getStorage.
        int storageReads;
        bool usageSet;  // datastoresInUse
        std::map<std::string, bool> inUse;
    };
    // lumd's own answer names datastore-9 only.
    const std::vector<Case> cases = {
        {"the update's usage, swap-only where no disk lies",
         {{"storage.perDatastoreUsage", usageOn({"datastore-1", "datastore-2"})}},
         Q::Change_::Op::assign, 0, true, {{"datastore-1", false}, {"datastore-2", true}}},
        {"an empty usage list", {{"storage.perDatastoreUsage", usageOn({})}},
         Q::Change_::Op::assign, 0, true, {}},
        {"a usage assigned no value", {{"storage.perDatastoreUsage", nullptr}},
         Q::Change_::Op::assign, 0, false, {}},
        {"no usage in the update", {{"runtime.powerState", Enum("zund.VirtualMachine.PowerState", "poweredOff")}},
         Q::Change_::Op::assign, 1, true, {{"datastore-9", true}}},
        {"a usage of another type", {{"storage.perDatastoreUsage", Box(1)}},
         Q::Change_::Op::assign, 1, true, {{"datastore-9", true}}},
        {"a usage removed", {{"storage.perDatastoreUsage", nullptr}}, Q::Change_::Op::remove, 1,
         true, {{"datastore-9", true}}},
        {"the whole usage, then a part of it",
         {{"storage.perDatastoreUsage", usageOn({"datastore-1"})},
          {"storage.perDatastoreUsage[0]", usageOn({"datastore-2"})}},
         Q::Change_::Op::assign, 1, true, {{"datastore-9", true}}},
        {"a part of the usage only",
         {{"storage.perDatastoreUsage[0]", usageOn({"datastore-1"})}}, Q::Change_::Op::assign, 1,
         true, {{"datastore-9", true}}},
    };
    int number = 0;
    for (const Case& c : cases) {
        // A new id per case makes each VM unknown to the monitor without a reset. These VMs also
        // stay in vms, and the last part of the test uses vm-2 from here.
        const std::string moId = "vm-" + std::to_string(++number);
        FakeVm& vm = AddVm(moId, "vm" + std::to_string(number));
        Ref<Device::VirtualDisk> disk(new Device::VirtualDisk());
        Ref<Device::VirtualDevice_::FileBackingInfo> file(
            new Device::VirtualDevice_::FileBackingInfo());
        file->datastore = DatastoreRef("datastore-1");
        disk->backing = file;
        vm.config->hardware->GetDevice()->Append(disk.GetPtr());
        Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> own(new Zund::Vm::StorageInfo_::UsageOnDatastore());
        own->datastore = DatastoreRef("datastore-9");
        vm.storage->GetPerDatastoreUsage()->Append(own.GetPtr());
        Clear();
        storageReads = 0;
        Ref<Q::ObjectUpdate> update = UpdateSets::Update(VmRef(moId).GetPtr(), Kind::enter, c.properties);
        // The updates are built without regard to the case's operation, so it is written into each
        // change before the set is delivered.
        for (size_t i = 0; i < update->changeSet->GetLength(); ++i) update->changeSet->Get(i)->op = c.op;
        monitor.OnUpdate(UpdateSets::Set({update}).GetPtr());
        ASSERT_EQ(states.size(), 1u) << c.name;
        EXPECT_EQ(heartbeats.size(), 1u) << c.name;
        EXPECT_EQ(storageReads, c.storageReads) << c.name;
        std::map<std::string, bool> inUse;
        if (states[0]->datastoresInUse)
            for (const auto& [key, swapOnly] : *states[0]->datastoresInUse)
                inUse[key->GetString()] = swapOnly;
        EXPECT_EQ(inUse, c.inUse) << c.name;
        // An absent map and an empty one both leave the local inUse empty, so this check is what
        // tells "assigned no value" from "an empty usage list".
        EXPECT_EQ(states[0]->datastoresInUse != nullptr, c.usageSet) << c.name;
    }

    // A storage read that would fail does not keep out a VM whose update
    // brought its usage.
    vms.erase("vm-1");
    // The monitor has to forget both vm-1 and vm-2, because only a VM it does not know is read in
    // full, storage included.
    monitor.Reset();
    Clear();
    FakeVm& vm = AddVm("vm-1", "vm1");
    // Neither the fake VM nor the replaced callback can supply storage now, so a record for vm-1
    // proves that the list in its update was enough.
    vm.storage = nullptr;
    auto sources = Sources();
    sources.getStorage = [](const std::string& moId, Ref<Zund::Vm::StorageInfo>&) {
        throw Quillet::InvalidArgumentException("no storage of " + moId);
    };
    monitor.SetSources(sources);
    Deliver("vm-1", Kind::enter, {{"storage.perDatastoreUsage", usageOn({"datastore-1"})}});
    ASSERT_EQ(states.size(), 1u);
    ASSERT_TRUE(states[0]->datastoresInUse);
    EXPECT_EQ(states[0]->datastoresInUse->size(), 1u);
    Clear();
    // vm-2 is complete on the fake host and its update brings no usage. The throwing getStorage is
    // thus the one thing that stands between it and a record.
    Deliver("vm-2", Kind::enter, {});
    EXPECT_TRUE(states.empty());  // its storage read failed
}

TEST_F(VmMonitorTest, AVmThatCannotBeReadIsTriedAgainOnItsNextUpdate) {
    FakeVm& vm = AddVm("vm-1", "vm1");
    // The id is built from the path, and with an unknown datastore name and no URL pairs it cannot
    // be found. The monitor posts nothing and does not keep the VM as known.
    vm.config->files->vmPathName = std::string("[nowhere] vm1/vm1.tqx");
    vm.config->datastoreUrl = nullptr;
    Deliver("vm-1", Kind::enter, {});
    EXPECT_TRUE(states.empty());
    vm.config = Config("[ds1] vm1/vm1.tqx");
    // The update is a mere modify with one property, but for a VM not yet known it triggers the
    // full read. That is the second configuration read counted below, after the failed first one.
    Deliver("vm-1", Kind::modify, {{"runtime.powerState", Enum("zund.VirtualMachine.PowerState", "poweredOn")}});
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->id, "/vol/ds1/vm1/vm1.tqx");
    EXPECT_EQ(configReads, 2);

    // After a reset every VM is read again.
    monitor.Reset();
    Clear();
    // For a known VM this property would concern the application record only. That a state record
    // appears as well shows that the VM was read in full again.
    Deliver("vm-1", Kind::modify, {{"guest.appState", Box(std::string("appStateOk"))}});
    EXPECT_EQ(configReads, 3);
    EXPECT_EQ(states.size(), 1u);
}

TEST_F(VmMonitorTest, PropertyChangesOfAKnownVmGiveNewsToTheirRecords) {
    Known("vm-1", "vm1");
    const std::string path = "/vol/ds1/vm1/vm1.tqx";
    struct Case {
        const char* name;
        std::vector<Property> properties;
        // The exact number of records expected of each kind. Zeros matter as much as ones: they
        // prove that a change did not leak into a record it does not belong to.
        size_t states, heartbeats, apps;
        // Runs only after the counts have been asserted, so it may index the first record of a
        // kind whose count is 1. It is null where no news is expected.
        std::function<void(VmMonitorTest&)> check;
    };
    const std::vector<Case> cases = {
        {"a reservation and the tools status",
         {{"config.cpuAllocation.reservation", Box<int64_t>(700)},
          {"guest.toolsStatus", Enum("zund.vm.GuestInfo.ToolsStatus", "toolsNotRunning")}},
         1, 1, 0,
         [](VmMonitorTest& t) {
             // One update feeds two records: the reservation goes to the VM's state and the tools
             // status to its heartbeat, where toolsNotRunning becomes 1.
             EXPECT_EQ(t.states[0]->cpuRes.GetValue(), 700);
             EXPECT_EQ(t.heartbeats[0]->toolsStatus.GetValue(), 1);
         }},
        {"a whole allocation without a reservation gives no news",
         {{"config.memoryAllocation", new Zund::ResourceAllocationInfo()}}, 0, 0, 0, nullptr},
        {"an allocation that went away",
         {{"config.memoryAllocation", nullptr}}, 1, 0, 0,
         [](VmMonitorTest& t) { EXPECT_TRUE(t.states[0]->memRes.IsNull()); }},
        {"standby goes to the heartbeat record, never to the runtime",
         {{"runtime.onlineStandby", Box(true)}}, 0, 1, 0,
         [](VmMonitorTest& t) { EXPECT_TRUE(t.heartbeats[0]->onlineStandby.GetValue()); }},
        {"a heartbeat status without a value is gray",
         {{"guestHeartbeatStatus", nullptr}}, 0, 1, 0,
         [](VmMonitorTest& t) { EXPECT_EQ(t.heartbeats[0]->guestHB.GetValue(), 0); }},
        {"kernel crash",
         {{"guest.guestKernelCrashed", Box(true)}}, 0, 1, 0,
         [](VmMonitorTest& t) { EXPECT_TRUE(t.heartbeats[0]->guestKernelCrashed.GetValue()); }},
        {"a kernel crash flag without a value is no news", {{"guest.guestKernelCrashed", nullptr}},
         0, 0, 0, nullptr},
        {"an invalid tools status", {{"guest.toolsStatus", Box(std::string("toolsOk"))}}, 0, 0, 0,
         nullptr},
        {"invalid and empty application heartbeats",
         {{"guest.appHeartbeatStatus", Box(std::string("appStatusPurple"))},
          {"guest.appHeartbeatStatus", Box(std::string(""))}},
         0, 0, 0, nullptr},
        {"the guest's application heartbeat",
         {{"guest", [] {
               // A whole guest object in which only the application heartbeat is filled in. Its
               // unset members give no news, so a single heartbeat record is expected and no
               // application record. The lambda is called on the spot to build the value inside
               // the table.
               Ref<Zund::Vm::GuestInfo> guest(new Zund::Vm::GuestInfo());
               guest->appHeartbeatStatus = std::string("appStatusRed");
               return Ref<Ostik::Any>(guest.GetPtr());
           }()}},
         0, 1, 0, [](VmMonitorTest& t) { EXPECT_EQ(t.heartbeats[0]->appHB.GetValue(), 2); }},
        {"an unknown application state", {{"guest.appState", Box(std::string("appStateMaybe"))}},
         0, 0, 0, nullptr},
        {"the clean power-off flag gone", {{"runtime.cleanPowerOff", nullptr}}, 1, 0, 0,
         [](VmMonitorTest& t) { EXPECT_TRUE(t.states[0]->cleanPwrOff.IsNull()); }},
        {"connection state",
         {{"runtime.connectionState", Enum("zund.VirtualMachine.ConnectionState", "inaccessible")},
          {"runtime.connectionState", Box(3)}},
         1, 0, 0, [](VmMonitorTest& t) { EXPECT_EQ(t.states[0]->cnxState.GetValue(), 3); }},
        {"fault tolerance gone",
         {{"config.ftInfo", nullptr}}, 1, 0, 0,
         [](VmMonitorTest& t) {
             // When the fault-tolerance information goes away, the record has to clear the partner
             // along with the type; a type alone would leave the old partner path standing with
             // the receiver.
             EXPECT_EQ(t.states[0]->type.GetValue(), Brix::Inventory::nonFt);
             EXPECT_TRUE(t.states[0]->ftPaircfg.IsNull());
         }},
        {"fault-tolerance role", {{"config.ftInfo.role", Box<int32_t>(1)}}, 1, 0, 0,
         [](VmMonitorTest& t) { EXPECT_EQ(t.states[0]->type.GetValue(), Brix::Inventory::ftPrimary); }},
        {"persistent memory before config",
         {{"config.pmemFailoverEnabled", Box(true)}}, 1, 0, 0,
         [](VmMonitorTest& t) {
             EXPECT_TRUE(t.states[0]->pmemFailoverEnabled.GetValue());
             EXPECT_FALSE(t.states[0]->vnicResInfoSet);  // not the config handler
         }},
        {"datastore usage that is not a usage list",
         {{"storage.perDatastoreUsage", Box(1)}, {"storage.perDatastoreUsage", nullptr}}, 0, 0, 0,
         nullptr},
        {"an unwatched property", {{"summary.overallStatus", Box(1)}}, 0, 0, 0, nullptr},
    };
    // The monitor is not reset between cases. All of them work on the one VM made known above, so
    // a new case has to give its result whatever the earlier ones changed.
    for (const Case& c : cases) {
        Clear();
        Deliver("vm-1", Kind::modify, c.properties);
        ASSERT_EQ(states.size(), c.states) << c.name;
        ASSERT_EQ(heartbeats.size(), c.heartbeats) << c.name;
        ASSERT_EQ(apps.size(), c.apps) << c.name;
        // The update names the VM by its id on the host only; the records carry the path, which
        // the monitor remembers from the first full read.
        for (const auto& state : states) EXPECT_EQ(state->id, path) << c.name;
        if (c.check) c.check(*this);
    }
}

TEST_F(VmMonitorTest, QuestionsAndUnknownVmsLeavingInterruptFailoverExecution) {
    Known("vm-1", "vm1");
    Ref<Zund::Vm::QuestionInfo> question(new Zund::Vm::QuestionInfo());
    question->id = "q-1";
    // Not in the inventory: only logged.
    Deliver("vm-1", Kind::modify, {{"runtime.question", question}});
    EXPECT_TRUE(interrupts.empty());
    EXPECT_TRUE(states.empty());
    // The same question is delivered twice, and the entry made here is the only difference. It is
    // found by the path that the monitor uses as the VM's id.
    inventory["/vol/ds1/vm1/vm1.tqx"] = new Brix::Inventory::Vm("/vol/ds1/vm1/vm1.tqx");
    Deliver("vm-1", Kind::modify, {{"runtime.question", question}});
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0]->vmPath, "/vol/ds1/vm1/vm1.tqx");
    // The pointers are compared, not the contents: the interrupt passes on the very question
    // object from the update.
    EXPECT_EQ(interrupts[0]->question.GetPtr(), question.GetPtr());
    EXPECT_TRUE(states.empty());

    Clear();
    // The monitor has never seen vm-9 and knows no path for it, so the interrupt can name it only
    // by its id on the host, with an empty vmPath and the unregistered mark.
    Deliver("vm-9", Kind::leave, {});
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0]->lumdMoId, "vm-9");
    EXPECT_TRUE(interrupts[0]->unregistered.GetValue());
    EXPECT_TRUE(interrupts[0]->vmPath.empty());
    EXPECT_TRUE(states.empty());

    Clear();
    // A known VM takes the other way out: its leaving becomes an ordinary state record marked as
    // removed, and no interrupt is raised.
    Deliver("vm-1", Kind::leave, {});
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0]->removed.GetValue());
    EXPECT_EQ(states[0]->id, "/vol/ds1/vm1/vm1.tqx");
    EXPECT_TRUE(interrupts.empty());
}

TEST_F(VmMonitorTest, FaultTolerancePartnersAreFoundFromTheConfigurationPaths) {
    // A separate datastore monitor and VM monitor are used so that the name-to-URL pairs can be
    // handed over with UpdateDatastoreUrls, apart from the fixture's own.
    Brix::HalDsMonitor names(Brix::HalDsMonitor::HostObjectSources(*connection));
    HalVmMonitor probe(Sources(), names);
    Ref<Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>> pairs(
        Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>::CreateEmpty());
    // The URLs have no closing slash here, while Config() gives one. Both forms have to lead to
    // the same paths, with a single slash after the datastore.
    for (auto [name, url] : {std::pair{"ds1", "/vol/ds1"}, {"ds2", "/vol/ds2"}}) {
        Ref<Zund::Vm::ConfigInfo_::DatastoreUrlPair> pair(new Zund::Vm::ConfigInfo_::DatastoreUrlPair());
        pair->name = name;
        pair->url = url;
        pairs->Append(pair.GetPtr());
    }
    names.UpdateDatastoreUrls(pairs.GetPtr());
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> configPaths;  // empty: no ftInfo
        int32_t role;
        bool found;
        std::string partner;
        int isCptFt;  // -1 unset
    };
    // The VM's own path picks out one of the two configuration paths and the other is the partner.
    // With "/vol/ds1/vm/a.tqx" the first entry matches, so "[ds1] vm/b.tqx" gives
    // "/vol/ds1/vm/b.tqx". Blanks around a path do not matter, but letter case does: "VM/a.tqx"
    // and "vm/a.tqx" are two VMs. If both paths are the VM's own, or neither is, there is no
    // partner.
    const std::vector<Case> cases = {
        {"same directory", "/vol/ds1/vm/a.tqx", {"[ds1] vm/a.tqx", "[ds1] vm/b.tqx"}, 1, true,
         "/vol/ds1/vm/b.tqx", 0},
        {"different datastores", "/vol/ds2/vm/b.tqx", {" [ds1] vm/a.tqx\t", "[ds2] vm/b.tqx"}, 2,
         true, "/vol/ds1/vm/a.tqx", 1},
        {"directories differing in case", "/vol/ds1/VM/a.tqx", {"[ds1] VM/a.tqx", "[ds1] vm/a.tqx"},
         1, true, "/vol/ds1/vm/a.tqx", 0},
        {"identical paths", "/vol/ds1/vm/a.tqx", {"[ds1] vm/a.tqx", "[ds1] vm/a.tqx"}, 1, false,
         "", 0},
        {"no match", "/vol/ds1/vm/c.tqx", {"[ds1] vm/a.tqx", "[ds1] vm/b.tqx"}, 1, false, "", 0},
        {"malformed", "/vol/ds1/vm/a.tqx", {"ds1 vm/a.tqx", "[ds2] x/b.tqx"}, 1, false, "", 1},
        {"one path", "/vol/ds1/vm/a.tqx", {"[ds1] vm/a.tqx"}, 1, false, "", -1},
    };
    for (const Case& c : cases) {
        Ref<Zund::Vm::FaultToleranceConfigInfo> ft(new Zund::Vm::FaultToleranceConfigInfo());
        ft->role = c.role;
        ft->configPaths = Texts(c.configPaths);
        VmStateChange record(c.path);
        EXPECT_EQ(probe.FillFtInfo(c.path, ft.GetPtr(), record), c.found) << c.name;
        // The type follows the role alone and is expected even in the cases where no partner is
        // found.
        EXPECT_EQ(record.type.GetValue(),
                  c.role == 1 ? Brix::Inventory::ftPrimary : Brix::Inventory::ftSecondary)
            << c.name;
        EXPECT_EQ(record.ftPaircfg.IsSet() ? record.ftPaircfg.GetValue() : "", c.partner) << c.name;
        // With both paths on ds1 the flag is 0, with one on ds1 and one on ds2 it is 1, and with a
        // single path there is nothing to compare, so it stays unset and shows as -1.
        EXPECT_EQ(record.isCptFt.IsSet() ? int(record.isCptFt.GetValue()) : -1, c.isCptFt) << c.name;
    }
}

TEST_F(VmMonitorTest, TheAgentVmMarkIsReadFromTheExtraConfiguration) {
    struct Case {
        const char* name;
        bool config, extra;
        const char* value;  // null: no entry
        // 1 marks an agent VM and 0 an ordinary one. 2 is the answer when there is no list to look
        // in, so a missing configuration is not taken for a missing mark.
        int32_t type;
    };
    for (const Case& c : {Case{"no configuration", false, false, nullptr, 2},
                          Case{"no extra configuration", true, false, nullptr, 2},
                          Case{"no entry", true, true, nullptr, 0},
                          Case{"true in capitals", true, true, "TRUE", 1},
                          Case{"another word", true, true, "yes", 0}}) {
        Ref<Zund::Vm::ConfigInfo> config(c.config ? new Zund::Vm::ConfigInfo() : nullptr);
        if (c.extra) config->GetExtraConfig();
        // A row with a value also needs config set to true, because the entry is added to the
        // object made above.
        if (c.value) {
            Ref<Zund::Option::OptionValue> entry(new Zund::Option::OptionValue());
            entry->key = "MOSSEL.agent";
            entry->value = Box(std::string(c.value));
            config->GetExtraConfig()->Append(entry.GetPtr());
        }
        EXPECT_EQ(HalVmMonitor::GetAgentVmType(config.GetPtr(), "/vm"), c.type) << c.name;
    }
}

TEST_F(VmMonitorTest, NicReservationsFollowTheirBacking) {
    // Decides between the two distributed port groups below: the monitor asks for a group's
    // backing type through retrievePortgroup, and only "pelkan" turns the card's switch type into
    // cvds.
    backingTypes = {{"pg-pelkan", "pelkan"}, {"pg-plain", "standard"}};
    Ref<Zund::Vm::VirtualHardware> hardware(new Zund::Vm::VirtualHardware());
    // A negative reservation stands for a card without any resource allocation. The record is
    // expected to show 0 for such a card, as for 4001 below.
    auto nic = [&](int32_t key, Device::VirtualDevice_::BackingInfo* backing, int64_t reservation) {
        Ref<Device::VirtualEthernetCard> card(new Device::VirtualE1000());
        card->key = key;
        card->backing = backing;
        if (reservation >= 0) {
            card->resourceAllocation = new Device::VirtualEthernetCard_::ResourceAllocation();
            card->resourceAllocation->reservation = reservation;
        }
        hardware->GetDevice()->Append(card.GetPtr());
    };
    auto port = [](const char* group, const char* portKey) {
        Ref<Device::VirtualEthernetCard_::DistributedVirtualPortBackingInfo> backing(
            new Device::VirtualEthernetCard_::DistributedVirtualPortBackingInfo());
        backing->port = new Zund::Dvs::PortConnection();
        backing->port->switchUuid = "uuid-1";
        backing->port->portgroupKey = std::string(group);
        if (portKey) backing->port->portKey = std::string(portKey);
        return backing;
    };
    Ref<Device::VirtualEthernetCard_::OpaqueNetworkBackingInfo> opaque(
        new Device::VirtualEthernetCard_::OpaqueNetworkBackingInfo());
    opaque->opaqueNetworkId = "net-1";
    nic(4000, port("pg-pelkan", "7").GetPtr(), 10);
    nic(4001, port("pg-plain", "8").GetPtr(), -1);
    nic(4002, opaque.GetPtr(), 30);
    nic(4003, nullptr, 40);  // no backing
    VmStateChange record("/vm");
    monitor.FillVnicReservations("/vm", hardware.GetPtr(), record);
    const auto& reservations = *record.vnicResInfo;
    // Four cards go in and three come out: the one without a backing is left out although it has a
    // reservation of 40.
    ASSERT_EQ(reservations.size(), 3u);
    EXPECT_EQ(reservations.at(4000)->switchType, Brix::Inventory::cvds);
    EXPECT_EQ(reservations.at(4000)->reservation, 10);
    EXPECT_EQ(reservations.at(4001)->switchType, Brix::Inventory::dvs);
    EXPECT_EQ(reservations.at(4001)->reservation, 0);
    EXPECT_EQ(reservations.at(4001)->network, "uuid-1");
    EXPECT_EQ(reservations.at(4002)->switchType, Brix::Inventory::pelkan);
    EXPECT_EQ(reservations.at(4002)->network, "net-1");
    // Only the card of type dvs is listed, with its port "8" and its switch "uuid-1". Card 4000
    // sits on the same switch with a port of its own, but as a cvds card it is not in this map.
    EXPECT_EQ(*record.dvsSwitchMap,
              (VmStateChange::DvsSwitchMap{{4001, {"8", "uuid-1"}}}));
}

// A usage list whose swap check meets an invalid value is dropped with its
// line; the VM's other news and later updates go on.
TEST_F(VmMonitorTest, AnInvalidDatastoreUsageValueIsIgnored) {
    Known("vm-1", "vm1");
    FakeVm& vm = vms["vm-1"];
    HalVmMonitor::Sources sources = Sources();
    // The swap check needs the cached configuration to see where the disks lie, so throwing here
    // makes a well-formed usage list fail during that check. It is installed after Known, which
    // leaves the first full read undisturbed.
    sources.getCachedConfig = [](const std::string&) -> Ref<Zund::Vm::ConfigInfo> {
        throw Quillet::InvalidArgumentException("bad device");
    };
    monitor.SetSources(sources);
    Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> usage(new Zund::Vm::StorageInfo_::UsageOnDatastore());
    usage->datastore = DatastoreRef("datastore-1");
    vm.storage->GetPerDatastoreUsage()->Append(usage.GetPtr());
    Ref<Ostik::Any> list(vm.storage->GetPerDatastoreUsage());
    // Has to exist before the update is delivered in order to catch the line it logs.
    KvxTest::LogCapture log;
    // The failing usage list is placed before the reservation, so the 9 can reach the record only
    // if the monitor carries on with the rest of the same update.
    Deliver("vm-1", Kind::modify,
            {{"storage.perDatastoreUsage", list}, {"config.cpuAllocation.reservation", Box<int64_t>(9)}});
    EXPECT_TRUE(log.Contains("Ignoring invalid datastore usage value: ")) << log.Get();
    EXPECT_TRUE(log.Contains(", for /vol/ds1/vm1/vm1.tqx")) << log.Get();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->cpuRes.GetValue(), 9);
    EXPECT_FALSE(states[0]->datastoresInUse);
}

TEST_F(VmMonitorTest, WithoutTheSwapOnlyCheckEveryDatastoreHoldsOnlySwap) {
    swapOnlyCheck = false;
    FakeVm& vm = AddVm("vm-1", "vm1");
    Ref<Device::VirtualDisk> disk(new Device::VirtualDisk());
    Ref<Device::VirtualDevice_::FileBackingInfo> file(new Device::VirtualDevice_::FileBackingInfo());
    // With the check switched on, a disk on datastore-1 would make its entry false, as in the test
    // of the full records. With it off the disk is not considered and the entry is true.
    file->datastore = DatastoreRef("datastore-1");
    disk->backing = file;
    vm.config->hardware->GetDevice()->Append(disk.GetPtr());
    Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> usage(new Zund::Vm::StorageInfo_::UsageOnDatastore());
    usage->datastore = DatastoreRef("datastore-1");
    vm.storage->GetPerDatastoreUsage()->Append(usage.GetPtr());
    Deliver("vm-1", Kind::enter, {});
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0]->datastoresInUse->size(), 1u);
    EXPECT_TRUE(states[0]->datastoresInUse->begin()->second);
}

}  // namespace

namespace {

// Collects the host ids of the interrupts it is notified of. It is held through a Ref, like the
// other objects here, and registers under the notification type for ExecutionInterrupt.
class InterruptRecorder
    : public Brix::Notifications::NotificationHandler<ExecutionInterrupt>,
      public Quillet::ObjectImpl {
  public:
    void Handle(const Brix::Notifications::Notification<ExecutionInterrupt>* notification) override {
        // One notification may carry several changes, so the ids are gathered across all of them
        // and the test does not depend on how the queue groups the interrupts.
        for (const auto& interrupt : notification->changes) seen.push_back(interrupt->lumdMoId);
    }
    std::vector<std::string> seen;
};

// Uses the real callbacks of the inventory manager in place of the fixture's, to follow an
// interrupt from queueExecutionInterrupt through the update queue to a registered handler.
TEST(ExecutionInterrupts, ReachTheRegisteredHandlerOnTheUpdateQueue) {
    Ref<Brix::Inventory::InventoryManagerImpl> inventory(
        new Brix::Inventory::InventoryManagerImpl(Brix::MakeProcessAgentContext()));
    inventory->StartUpdateQueue();
    Ref<InterruptRecorder> execution(new InterruptRecorder);
    // Listeners are registered statically per notification type and not with this inventory, so
    // the recorder has to be removed again before the test ends.
    ASSERT_TRUE(Brix::Notifications::Notification<ExecutionInterrupt>::AddListener(execution.GetPtr()));
    HalVmMonitor::Sources sources = inventory->VmMonitorSources();
    for (const char* moId : {"vm-1", "vm-2"}) {
        Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt);
        interrupt->lumdMoId = moId;
        interrupt->unregistered = true;
        // The local Ref ends with the iteration while delivery may come later, so the queue itself
        // has to keep hold of what it is given.
        sources.queueExecutionInterrupt(interrupt.GetPtr());
    }
    // Queueing does not mean delivered. Only after this wait may seen be read, and the wait is
    // bounded so that a stuck queue fails the test and does not hang it.
    ASSERT_TRUE(inventory->WaitForUpdates(5000));
    Brix::Notifications::Notification<ExecutionInterrupt>::RemoveListener(execution.GetPtr());
    // Comparing whole vectors also checks the order: the interrupts arrive as they were queued,
    // once each.
    EXPECT_EQ(execution->seen, (std::vector<std::string>{"vm-1", "vm-2"}));
}

}  // namespace
