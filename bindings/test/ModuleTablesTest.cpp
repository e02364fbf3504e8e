// What each schema module's registration states, checked against the
// registry: per unit the counts of its records and the slots of its type
// list; per module its dependencies, version table, parents, served
// positions and the order its units register in; and feature versions that a
// switched-off feature disables, with the versions that include them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/test/SchemaFixture.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"

namespace {

using namespace Ostik;

// Holds the expected contents of the schema modules as tables and checks them against what
// registration left in the process. UnitCases drives a recount of the type records through
// CountRecords and ExpectCounts, while ModuleCases and ParentCases are compared with the module
// descriptors, the NamespaceTable and the VersionMap. Two more tests derive wire names by rule and
// follow the order in which units reached the TypeRegistry. The last test needs a registration
// under other feature switches, so it runs in a child process that sets the hook first. A change
// to the schema needs a matching change in these tables.
constexpr long kUnstated = -1;

// The counts a unit's registration states; kUnstated where it states none.
// Property counts are of property records (a leading re-declaration of
// dynamicProperty included); "leading" counts such records.
struct UnitCounts {
    // Each field starts at -1, which no count can be, so that ExpectCounts can pass over it. A
    // stated 0 is checked like any other number.
    long types = kUnstated, data = kUnstated, faults = kUnstated, enums = kUnstated,
         managed = kUnstated, props = kUnstated, enumValues = kUnstated,
         managedProps = kUnstated, methods = kUnstated, params = kUnstated,
         noOwn = kUnstated, withClear = kUnstated, leading = kUnstated, task = kUnstated,
         internal = kUnstated, privileged = kUnstated;
};

// What a row leaves out isn't checked: an unstated count, an empty slot list and an empty version
// map each skip their part of the test.
struct UnitCase {
    const char* unit;
    UnitCounts counts;
    std::vector<std::pair<size_t, const char*>> slots;  // position in the type list
    std::map<std::string, long> dataTypesBySince;       // version tail -> data-object records
};

// Sets the counts by kind and leaves faults unstated, since it has no parameter for them; With
// adds those. The kinds of a unit make up its total: zund.fault has 9 data objects, 27 enums and
// 683 faults, and 9 + 27 + 683 = 719.
UnitCounts Kinds(long types, long data, long enums, long managed, long methods = kUnstated) {
    UnitCounts c;
    c.types = types;
    c.data = data;
    c.enums = enums;
    c.managed = managed;
    c.methods = methods;
    return c;
}

// Takes the counts by value, lets set change that copy and returns it, so that a row can add to
// the result of Kinds within one expression.
template <class F>
UnitCounts With(UnitCounts c, F set) {
    set(c);
    return c;
}

const std::vector<UnitCase>& UnitCases() {
    // Slots count from zero, so slot 20 of pravl.query is the last of its 21 types. Slots at the
    // edges of a kind also pin the order of the kinds: in kvx the 2 data objects fill slots 0 and
    // 1, the enum takes 2 and the 5 managed types take 3 to 7.
    static const std::vector<UnitCase> cases = {
        {"pravl.query", With(Kinds(21, kUnstated, kUnstated, kUnstated), [](UnitCounts& c) {
             c.faults = 2;
         }),
         {{0, "pravl.query.InvalidCollectorVersion"}, {20, "pravl.query.PropertyCollector.Filter"}}, {}},
        {"pravl.reflect", Kinds(20, 15, kUnstated, kUnstated),
         {{19, "pravl.reflect.ManagedMethodExecuter"}}, {}},
        {"brix", With(Kinds(40, 27, 7, 6, 36), [](UnitCounts& c) { c.managedProps = 13; }),
         {{0, "brix.AgentVmInfo"}, {39, "brix.ServiceInstance"}}, {}},
        {"brix.fault", With(Kinds(2, 0, 0, 0), [](UnitCounts& c) { c.faults = 2; }), {}, {}},
        {"kvx", With(Kinds(8, 2, 1, 5, 14), [](UnitCounts& c) {
             // params is the sum over all methods of the unit, so 14 here says nothing about how
             // the parameters are spread over the 14 methods.
             c.props = 7; c.enumValues = 18; c.managedProps = 31; c.params = 14; c.task = 1;
         }),
         {{0, "kvx.DebugManager.TraceResult"}, {2, "kvx.RelationshipManager.RelationEntry.Tag"},
          {3, "kvx.AlertManager"}, {7, "kvx.ServiceInstance"}}, {}},
        {"kvx.profiler", With(Kinds(9, 5, 1, 3, 12), [](UnitCounts& c) {
             c.props = 9; c.enumValues = 2; c.managedProps = 3; c.params = 7; c.task = 0;
             c.internal = 0;
         }),
         {{0, "kvx.profiler.Metadata"}, {5, "kvx.profiler.CounterType"}, {8, "kvx.profiler.Registry"}},
         {}},
        {"kvx.faultInjector", With(Kinds(11, 10, 0, 1, 2), [](UnitCounts& c) {
             c.props = 9; c.managedProps = 1; c.params = 2; c.task = 0; c.internal = 0;
         }),
         {{0, "kvx.faultInjector.Action"}, {9, "kvx.faultInjector.ProgressTrigger"},
          {10, "kvx.faultInjector.FaultInjectionManager"}},
         {}},
        {"kvx.hostPicker", With(Kinds(1, 0, 0, 1, 2), [](UnitCounts& c) {
             c.managedProps = 0; c.params = 6; c.task = 0; c.internal = 0;
         }),
         {}, {}},
        {"kvx.fault", With(Kinds(1, 0, 0, 0), [](UnitCounts& c) { c.faults = 1; }), {}, {}},
        {"kvx.alarmTester", With(Kinds(4, 3, 0, 1, 2), [](UnitCounts& c) {
             c.props = 8; c.managedProps = 0; c.params = 2; c.task = 0; c.internal = 0;
         }),
         {{0, "kvx.alarmTester.AlarmChangeInfo"}, {3, "kvx.alarmTester.AlarmTestManager"}}, {}},
        {"kvx.bench", With(Kinds(1, 0, 0, 1, 1), [](UnitCounts& c) {
             c.managedProps = 1; c.params = 2; c.task = 0; c.internal = 0;
         }),
         {}, {}},
        {"kvx.dvsTester", With(Kinds(1, 0, 0, 1, 3), [](UnitCounts& c) {
             c.managedProps = 0; c.params = 7; c.task = 0; c.internal = 0;
         }),
         {}, {}},
        {"kvx.vantle", With(Kinds(3, 1, 1, 1, 31), [](UnitCounts& c) {
             c.props = 2; c.enumValues = 3; c.managedProps = 0; c.params = 39; c.task = 0;
             c.internal = 31;
         }),
         {{0, "kvx.vantle.DrmFtVmPowerOnInfo"},
          {1, "kvx.vantle.VantleDebugManager.DatastoreCorrelationType"},
          {2, "kvx.vantle.VantleDebugManager"}},
         {}},
        {"kvx.inMemLogBufferManager", With(Kinds(1, 0, 0, 1, 0), [](UnitCounts& c) {
             c.managedProps = 0;
         }),
         {}, {}},
        {"kvx.methodCounter", With(Kinds(2, 1, 0, 1, 4), [](UnitCounts& c) {
             c.props = 4; c.managedProps = 0; c.params = 3; c.task = 0; c.internal = 4;
         }),
         {{0, "kvx.methodCounter.MethodCountInfo"}, {1, "kvx.methodCounter.MethodCounter"}}, {}},
        {"brelt", With(Kinds(30, 25, 4, 1, 1), [](UnitCounts& c) {
             // The 44 properties belong to the 14 data types that have any; the other 11 of the 25
             // have none of their own.
             c.props = 44; c.enumValues = 11; c.noOwn = 11; c.params = 1; c.task = 1;
         }),
         {{0, "brelt.CopySpec"}, {24, "brelt.SESparseDiskSpec"},
          {25, "brelt.CopySpec.OperationType"}, {29, "brelt.BreltManager"}}, {}},
        {"kvxapi", With(Kinds(106, 98, 7, 1, 122), [](UnitCounts& c) { c.managedProps = 2; }),
         {{0, "kvxapi.AlarmChangeInfo"}, {97, "kvxapi.VirtualDeltaDisk"},
          {98, "kvxapi.HostInfo.OperatingSystemType"}, {105, "kvxapi.KvxaService"}}, {}},
        // The top level builds its managed types from the last record to the
        // first: the first one built is the last record's.
        {"zund", With(Kinds(502, 358, 77, 67, 614), [](UnitCounts& c) {
             // Data objects and enums fill the first 358 + 77 = 435 slots, so the managed types
             // begin at 435 and the last of the 67 stands at 435 + 67 - 1 = 501.
             c.props = 1306; c.enumValues = 310; c.managedProps = 189; c.params = 914; c.leading = 1;
         }),
         {{435, "zund.AgentManager"}, {501, "zund.VirtualMachine"}}, {}},
        {"zund.fault", With(Kinds(719, 9, 27, 0), [](UnitCounts& c) {
             // The version map of this row takes in faults as well as data objects: its numbers
             // add up to 683 + 9 = 692. That is also the slot at which the enums begin.
             c.faults = 683; c.props = 656; c.noOwn = 324; c.withClear = 108; c.leading = 0;
         }),
         {{692, "zund.fault.DisallowedChangeByService.DisallowedChange"}},
         {{"version5", 181}, {"version1", 156}, {"version7", 97}, {"version2", 64},
          {"version10", 45}, {"version6", 41}, {"version8", 36}, {"version9", 33},
          {"disabled", 12}, {"version4", 11}, {"version3", 7}, {"version11", 3},
          {"version14", 2}, {"version12", 1}, {"v7_0", 1}, {"QVPReportMissingPrivileges", 1},
          {"FT_VANTLE_METRO_CLUSTER", 1}}},
        {"zund.vm", With(Kinds(228, 168, 54, 6, 29), [](UnitCounts& c) {
             // The six slots of this row mark the seams between the kinds: data objects in 0 to
             // 167, enums in 168 to 221 and managed types in 222 to 227.
             c.props = 941; c.enumValues = 422; c.managedProps = 3; c.params = 55; c.noOwn = 13;
             c.task = 7; c.internal = 22; c.privileged = 1; c.leading = 0;
         }),
         {{0, "zund.vm.AffinityInfo"}, {167, "zund.vm.SriovInfo"},
          {168, "zund.vm.BackupEventInfo.BackupEventType"},
          {221, "zund.vm.ScsiPassthroughInfo.ScsiClass"}, {222, "zund.vm.BackupAgent"},
          {227, "zund.vm.Snapshot"}}, {}},
        {"zund.vm.device", With(Kinds(244, 220, 24, 0), [](UnitCounts& c) {
             c.props = 378; c.noOwn = 104; c.withClear = 64; c.leading = 1;
         }),
         {{0, "zund.vm.device.HostDiskMappingInfo"},
          {219, "zund.vm.device.VirtualLsiLogicSASControllerOption"},
          {220, "zund.vm.device.VirtualDevice.ConnectInfo.Status"},
          {243, "zund.vm.device.VirtualTqxnet3VrdmaOption.DeviceProtocols"}}, {}},
        {"zund.host", With(Kinds(721, 532, 134, 55, 389), [](UnitCounts& c) {
             // The kinds add up here too, 532 + 134 + 55 = 721, though no slot is stated for this
             // unit.
             c.props = 2297; c.enumValues = 521; c.managedProps = 50; c.noOwn = 43;
             c.withClear = 322; c.leading = 3; c.task = 88; c.internal = 111;
         }),
         {}, {}},
        {"zund.cluster", With(Kinds(129, 102, 25, 2), [](UnitCounts& c) {
             // 102 data objects put the first enum at slot 102, and 25 enums put the first managed
             // type at 127.
             c.props = 336; c.managedProps = 2; c.noOwn = 4; c.leading = 0; c.internal = 1;
         }),
         {{49, "zund.cluster.FailoverHostAdmissionControlPolicy"}, {88, "zund.cluster.VmGroup"},
          {99, "zund.cluster.DependencyRuleInfo"}, {102, "zund.cluster.Action.ActionType"},
          {127, "zund.cluster.QSMManager"}, {128, "zund.cluster.PolicyPlugin"}}, {}},
        {"zund.event", With(Kinds(467, 454, 11, 2), [](UnitCounts& c) { c.leading = 0; }),
         {{2, "zund.event.Event"}, {454, "zund.event.Event.EventSeverity"},
          {465, "zund.event.EventHistoryCollector"}, {466, "zund.event.EventManager"}}, {}},
        {"zund.dvs", With(Kinds(187, 157, 26, 4), [](UnitCounts& c) { c.leading = 5; }),
         {{0, "zund.dvs.DistributedVirtualPort"},
          {157, "zund.dvs.DistributedVirtualPort.FilterOnFailure"},
          {183, "zund.dvs.DistributedVirtualPortgroup"},
          {186, "zund.dvs.HostDistributedVirtualSwitchManager"}}, {}},
        {"zund.net", With(Kinds(26, 21, 5, 0), [](UnitCounts& c) { c.leading = 0; }), {}, {}},
        {"zund.profile", With(Kinds(54, 48, 3, 3), [](UnitCounts& c) { c.leading = 0; }), {}, {}},
        {"zund.profile.host", With(Kinds(88, 75, 10, 3), [](UnitCounts& c) { c.leading = 0; }),
         {}, {}},
        {"zund.profile.host.profileEngine",
         With(Kinds(14, kUnstated, kUnstated, kUnstated, 27), [](UnitCounts& c) { c.leading = 0; }),
         {}, {}},
        {"zund.profile.cluster",
         With(Kinds(8, kUnstated, kUnstated, kUnstated), [](UnitCounts& c) { c.leading = 0; }), {},
         {}},
        {"zund.vm.guest", Kinds(kUnstated, 32, 2, 6), {}, {}},
        {"zund.vm.replication", Kinds(kUnstated, 4, kUnstated, kUnstated), {}, {}},
        {"zund.vm.customization", Kinds(kUnstated, 36, 2, kUnstated), {}, {}},
        {"zund.vm.check", Kinds(kUnstated, 1, 1, 2), {}, {}},
        {"zund.option", Kinds(12, 10, 1, 1), {}, {}},
        {"zund.alarm", Kinds(27, 19, 6, 2), {}, {}},
        {"zund.scheduler", Kinds(18, kUnstated, kUnstated, kUnstated), {}, {}},
        {"zund.view", Kinds(6, kUnstated, kUnstated, kUnstated), {}, {}},
        {"zund.storageVantle", Kinds(31, kUnstated, kUnstated, kUnstated), {}, {}},
        {"zund.action", Kinds(8, kUnstated, kUnstated, kUnstated), {}, {}},
        // The thirteen namespaces that register the same way, with their
        // reported counts.
        {"zund.lurra", Kinds(24, 19, 5, 0, 0), {}, {}},
        {"zund.ext", Kinds(5, 5, 0, 0, 0), {}, {}},
        {"zund.wuvo", Kinds(8, 8, 0, 0, 0), {}, {}},
        {"zund.dralo.cluster", Kinds(2, 2, 0, 0, 0), {}, {}},
        {"zund.dralo.host", Kinds(24, 19, 5, 0, 0), {}, {}},
        {"zund.quvo", Kinds(43, 34, 7, 2, 0), {}, {}},
        {"zund.quvo.host", Kinds(2, 0, 0, 2, 39), {}, {}},
        {"zund.encryption", Kinds(34, 27, 3, 4, 43), {}, {}},
        {"zund.trimo", Kinds(22, 15, 5, 2, 11), {}, {}},
        {"zund.deployment", Kinds(2, 1, 0, 1, 0), {}, {}},
        {"zund.cdc", Kinds(7, 3, 3, 1, 3), {}, {}},
        {"zund.recovery", Kinds(3, 1, 1, 1, 7), {}, {}},
        {"zund.tenant", Kinds(1, 0, 0, 1, 3), {}, {}},
    };
    return cases;
}

// A module's record as its registration states it. Served positions are in
// the ordered version list (the unstable version, the releases newest first,
// then the feature versions).
struct ModuleCase {
    const char* module;
    // Compared in stored order, so the same modules listed the other way round would fail.
    std::vector<std::string> dependencies;
    // Counts each version record, the disabled one included, although that one gets no place in
    // the ordered list.
    uint32_t versions;
    // One pair for each direct parent of each version, added up over the module.
    uint32_t pairs;
    // Zero-based positions. In kvx the unstable version holds 0, so a newest of 1 means v7_0_3_0,
    // while kvxapi serves from 0 and so includes its unstable version. A legacy position of -1
    // marks a module without one.
    int32_t newest, byDefault, oldest, legacy;
    const char* wireNamespace;  // of every version but those listed in oddWire
    // Exceptions by full version name; a version not found here must have the module's common
    // value.
    std::map<std::string, std::string> oddWire;
    uint8_t flags;  // of every version record but those listed in oddFlags
    std::map<std::string, uint8_t> oddFlags;
    // Null skips the check, whereas an empty string is itself the expected value, as for kvxapi.
    const char* secondNamespace;  // of every version record; null: not stated
    std::vector<std::string> ordered;  // the ordered list from its start, as far as stated
    const char* firstFeature;          // the first feature version after the ordered list
    const char* lastFeature;
};

const std::vector<ModuleCase>& ModuleCases() {
    static const std::vector<ModuleCase> cases = {
        {"kvx", {"brelt", "zund"}, 29, 163, 1, 1, 19, -1, "kvxd3", {}, 0, {}, nullptr,
         {"kvx.version.unstable", "kvx.version.v7_0_3_0", "kvx.version.v7_0_2_1"},
         "kvx.version.DeltaMigrationXqvp", "kvx.version.qvpAgnosticCompatCheck"},
        {"brelt", {"pravl.reflect", "zund"}, 17, 108, 1, 1, 12, -1, "brelt", {}, 0, {}, "brelt",
         {"brelt.version.unstable", "brelt.version.v7_0_3_0"}, "brelt.version.BRELT_STREAM_OVER_TRAVIN",
         "brelt.version.pmem_brelt"},
        // Served from the unstable version down to version9 (table positions
        // 1 to 19, the feature versions among them).
        {"kvxapi", {"brelt", "zund"}, 24, 146, 0, 0, 15, -1, "kvxa3", {}, 0, {}, "",
         {"kvxapi.version.unstable", "kvxapi.version.v7_0_3_0"}, "kvxapi.version.ClusteredKorv_V1",
         "kvxapi.version.networkAwareVantle"},
        {"zund", {"pravl.reflect", "pravl.query"}, 100, 179, 1, 1, 20, 22, "zund25",
         {{"zund.version.version1", "zund2"}}, 0x8, {{"zund.version.version3", 0xC}}, "zund25",
         {"zund.version.unstable", "zund.version.v7_0_3_0", "zund.version.v7_0_2_1"},
         "zund.version.AssignHwCompositeDev", "zund.version.tqxnet3UPT"},
    };
    return cases;
}

// Direct parents of a version, in stored order, as the module records give them.
struct ParentCase {
    const char* version;
    std::vector<std::string> parents;
};

const std::vector<ParentCase>& ParentCases() {
    static const std::vector<ParentCase> cases = {
        {"kvx.version.version1", {"zund.version.version5"}},
        {"kvx.version.version9", {"brelt.version.version2", "zund.version.version9", "kvx.version.version8"}},
        {"kvx.version.version11",
         {"brelt.version.version11", "zund.version.version11", "kvx.version.version10"}},
        {"kvx.version.v6_8_7", {"zund.version.v6_8_7", "kvx.version.version14"}},
        {"kvx.version.DAvovez_OnlineVMEncryption",
         {"brelt.version.v7_0_3_0", "zund.version.DAvovez_IntegrityProtection",
          "zund.version.DAvovez_OnlineVMEncryption", "kvx.version.v7_0_3_0"}},
        {"kvx.version.disabled", {"brelt.version.disabled", "zund.version.disabled", "kvx.version.unstable"}},
        {"brelt.version.version2", {"brelt.version.version1", "pravl.reflect.version.version1"}},
        {"brelt.version.version10", {"brelt.version.version3", "pravl.reflect.version.version2"}},
        {"brelt.version.version11", {"brelt.version.version10"}},
        {"brelt.version.disabled", {"brelt.version.unstable", "zund.version.disabled"}},
        {"kvxapi.version.version1", {"zund.version.version5"}},
        {"kvxapi.version.version9",
         {"brelt.version.version3", "zund.version.version9", "kvxapi.version.version8"}},
        {"kvxapi.version.Sealwend_OnlineVMEncryption",
         {"brelt.version.v7_0_3_0", "zund.version.DAvovez_IntegrityProtection",
          "zund.version.DAvovez_OnlineVMEncryption", "kvxapi.version.v7_0_3_0"}},
        {"kvxapi.version.disabled",
         {"brelt.version.disabled", "zund.version.disabled", "kvxapi.version.unstable"}},
        {"zund.version.version1", {"pravl.query.version.version1"}},
        {"zund.version.version7",
         {"zund.version.version6", "pravl.query.version.version4", "pravl.reflect.version.version1"}},
        {"zund.version.version10", {"zund.version.version9", "pravl.reflect.version.version2"}},
        {"zund.version.PelkanLiveUpdate", {"zund.version.LiveUpdate"}},
        {"zund.version.DAvovez_OnlineVMEncryption", {"zund.version.DAvovez_IntegrityProtection"}},
        {"zund.version.disabled", {"zund.version.unstable"}},
    };
    return cases;
}

class ModuleTablesTest : public Bindings::Testing::SchemaFixture {
protected:
    // Relies on a module having a unit of the same name, as kvx has the unit kvx, and reads the
    // descriptor from that unit's first shard. Gives null if there is no such unit or it has no
    // shards, so callers test the result before using it.
    static const ModuleDescriptor* Descriptor(const std::string& module) {
        const Bindings::SchemaUnitInfo* unit = Unit(module);
        return unit && unit->shardCount ? unit->shards[0]->module : nullptr;
    }
};

// Walks to the record whose name is null, which ends the array. A null pointer counts as zero, so
// a type or method without an array needs no test of its own. Method parameters are the same kind
// of record and are counted here too.
long Count(const PropertyRecord* p) {
    long n = 0;
    for (; p && p->name; ++p) ++n;
    return n;
}

// Gives the text after the last dot: kvx.version.v7_0_3_0 becomes v7_0_3_0. Without a dot rfind
// returns npos, npos + 1 wraps to 0 and the whole name comes back.
std::string Tail(const char* versionName) {
    std::string name(versionName);
    return name.substr(name.rfind('.') + 1);
}

UnitCounts CountRecords(const std::vector<const TypeListEntry*>& records,
                        std::map<std::string, long>& dataBySince) {
    // Goes over the records once and chooses the branch by which pointer an entry has set: data,
    // enumRecord or, failing both, managed. dataBySince is added to and not cleared, so the caller
    // passes an empty map.
    UnitCounts c;
    c.types = static_cast<long>(records.size());
    // The fields start at -1, so each is set to 0 before the counting. Otherwise the sums would
    // come out one too low, and a kind the unit lacks would look unstated.
    c.data = c.faults = c.enums = c.managed = c.props = c.enumValues = c.managedProps = c.methods =
        c.params = c.noOwn = c.withClear = c.leading = c.task = c.internal = c.privileged = 0;
    for (const TypeListEntry* e : records) {
        if (e->data) {
            const DataTypeRecord& r = *e->data;
            // Data objects and faults share one record type and are told apart by kind. The
            // conditional yields the counter itself, so the increment lands in the chosen field.
            ++(r.descriptor.kind == TypeKind::Fault ? c.faults : c.data);
            // Faults are entered as well, so the values of the map add up to data plus faults.
            ++dataBySince[Tail(r.descriptor.versionName)];
            const long own = Count(r.properties);
            c.props += own;
            // own includes a leading re-declaration, so a type that has just that one record is
            // not counted as being without own properties.
            if (own == 0) ++c.noOwn;
            if (r.clear) ++c.withClear;
            if (r.leadingOwnProperty == 1) ++c.leading;
            for (const PropertyRecord* p = r.properties; p->name; ++p) c.privileged += p->privilegeId != nullptr;
        } else if (e->enumRecord) {
            ++c.enums;
            // The names form an array of strings that ends with a null pointer, unlike the
            // property and method arrays, which end with a record whose name is null.
            for (const char* const* n = e->enumRecord->valueNames; *n; ++n) ++c.enumValues;
        } else {
            const ManagedTypeRecord& r = *e->managed;
            ++c.managed;
            c.managedProps += Count(r.properties);
            for (const PropertyRecord* p = r.properties; p && p->name; ++p) {
                c.privileged += p->privilegeId != nullptr;
            }
            for (const MethodRecord* m = r.methods; m && m->name; ++m) {
                ++c.methods;
                c.params += Count(m->parameters);
                // The flags are tested separately, so a method that is both a task and internal
                // adds to both counts.
                c.task += (m->flags & MethodTask) != 0;
                c.internal += (m->flags & MethodInternal) != 0;
            }
        }
    }
    return c;
}

void ExpectCounts(const char* unit, const UnitCounts& want, const UnitCounts& have) {
    // Each row puts the stated number first and the counted one second. A field added to
    // UnitCounts needs a row here, or its stated numbers would go unchecked.
    const std::pair<const char*, std::pair<long, long>> rows[] = {
        {"types", {want.types, have.types}},
        {"data types", {want.data, have.data}},
        {"faults", {want.faults, have.faults}},
        {"enums", {want.enums, have.enums}},
        {"managed types", {want.managed, have.managed}},
        {"data and fault property records", {want.props, have.props}},
        {"enum values", {want.enumValues, have.enumValues}},
        {"managed properties", {want.managedProps, have.managedProps}},
        {"methods", {want.methods, have.methods}},
        {"parameters", {want.params, have.params}},
        {"types without own properties", {want.noOwn, have.noOwn}},
        {"records with a clear function", {want.withClear, have.withClear}},
        {"leading re-declarations", {want.leading, have.leading}},
        {"task methods", {want.task, have.task}},
        {"internal methods", {want.internal, have.internal}},
        {"properties with a privilege", {want.privileged, have.privileged}},
    };
    for (const auto& [what, counts] : rows) {
        if (counts.first != kUnstated) {
            // An EXPECT, so that one wrong count doesn't hide the others of the same unit.
            EXPECT_EQ(counts.second, counts.first) << unit << ": " << what;
        }
    }
}

TEST_F(ModuleTablesTest, EveryUnitCountsWhatItsRegistrationStates) {
    for (const UnitCase& c : UnitCases()) {
        SCOPED_TRACE(c.unit);
        const Bindings::SchemaUnitInfo* unit = Unit(c.unit);
        // The reads below need the unit, so a missing one ends the whole test and the units after
        // it aren't checked in that run.
        ASSERT_NE(unit, nullptr);
        const std::vector<const TypeListEntry*> records = Records(*unit);
        // There must be one record for each type, or the counts would be taken from only part of
        // the unit.
        ASSERT_EQ(records.size(), unit->typeCount);
        std::map<std::string, long> bySince;
        ExpectCounts(c.unit, c.counts, CountRecords(records, bySince));
        // An empty map means that the row states nothing. Comparing it would demand a unit without
        // data types.
        if (!c.dataTypesBySince.empty()) {
            EXPECT_EQ(bySince, c.dataTypesBySince);
        }
        for (const auto& [slot, name] : c.slots) {
            // types is indexed as a plain array, so the bound is tested first.
            ASSERT_LT(slot, unit->typeCount) << name;
            EXPECT_STREQ(unit->types[slot].name, name) << "slot " << slot;
        }
        // The type objects agree with the records: a leading re-declaration is
        // the first of the complete list and not counted as an own property.
        for (const TypeListEntry* e : records) {
            // Only data objects and faults have a record with leadingOwnProperty; the other kinds
            // are passed over.
            if (!e->data) continue;
            const DataObjectType* type = AsDataObjectType(Find(e->data->descriptor.name));
            ASSERT_NE(type, nullptr) << e->data->descriptor.name;
            // Hides the vector of the same name until the end of the loop body: from here on
            // records is a number.
            const uint32_t records = static_cast<uint32_t>(Count(e->data->properties));
            // The table size includes a leading re-declaration and the own count doesn't: five
            // records led by dynamicProperty give a table size of 5 and an own count of 4.
            EXPECT_EQ(type->GetOwnTableSize(), records) << type->GetName();
            if (e->data->leadingOwnProperty == 1) {
                EXPECT_EQ(type->GetOwnCount(), records - 1) << type->GetName();
                // Guards the read of the first element on the next line.
                ASSERT_FALSE(type->GetPropertyList().empty());
                EXPECT_EQ(type->GetPropertyList()[0]->GetName(), "dynamicProperty") << type->GetName();
            } else {
                EXPECT_EQ(type->GetOwnCount(), records) << type->GetName();
            }
        }
    }
    // Every generated unit has its row (the framework's are the type system's).
    std::set<std::string> covered;
    // The check the other way round. The loop above shows that each row has a unit; this one shows
    // that each unit outside the framework has a row, so a new namespace fails until it gets one.
    for (const UnitCase& c : UnitCases()) covered.insert(c.unit);
    for (const auto& unit : Units()) {
        if (!unit.framework) {
            EXPECT_TRUE(covered.count(unit.unitNamespace)) << unit.unitNamespace;
        }
    }
}

TEST_F(ModuleTablesTest, ModuleRecordsAndServedVersions) {
    for (const ModuleCase& c : ModuleCases()) {
        SCOPED_TRACE(c.module);
        const ModuleDescriptor* m = Descriptor(c.module);
        // Later checks read through the descriptor, so a module that isn't found ends the test
        // here.
        ASSERT_NE(m, nullptr);
        // Builds the vector from both ends of the array, as its length is kept in dependencyCount.
        EXPECT_EQ(std::vector<std::string>(m->dependencies, m->dependencies + m->dependencyCount),
                  c.dependencies);
        EXPECT_EQ(m->versionCount, c.versions);
        EXPECT_EQ(m->parentCount, c.pairs);
        for (uint32_t i = 0; i < m->versionCount; ++i) {
            const VersionRecord& v = m->versions[i];
            auto odd = c.oddWire.find(v.name);
            // A listed exception wins over the module's common value: zund.version.version1 must
            // have zund2 and the other 99 versions zund25. The flags below work the same way, with
            // 0xC for version3 and 0x8 for the rest.
            EXPECT_STREQ(v.wireNamespace, odd == c.oddWire.end() ? c.wireNamespace : odd->second.c_str())
                << v.name;
            // The same task type is expected in each of the modules, also in those that build on
            // zund.
            EXPECT_STREQ(v.taskTypeName, "zund.Task") << v.name;
            if (c.secondNamespace) {
                EXPECT_STREQ(v.xmlNamespace, c.secondNamespace) << v.name;
            }
            auto flags = c.oddFlags.find(v.name);
            EXPECT_EQ(v.versionFlags, flags == c.oddFlags.end() ? c.flags : flags->second) << v.name;
            // A version with a wire id is found under its key, and no other.
            if (*v.wireId) {
                Version* found = VersionMap::Get()->FindByWireId(v.wireNamespace, v.wireId);
                ASSERT_NE(found, nullptr) << v.name;
                // Comparing names also catches a clash: if two versions shared a namespace and an
                // identifier, the lookup could return only one of them and the other would fail
                // here.
                EXPECT_EQ(found->GetName(), v.name);
            }
        }
        // Parent pairs are grouped by version, the oldest version first.
        std::vector<std::string> children;
        for (uint32_t i = 0; i < m->parentCount; ++i) {
            // Collapses each run of pairs with the same child into one entry. If the pairs of a
            // version stood in two separate places, it would appear twice and the comparison below
            // would fail.
            if (children.empty() || children.back() != m->versionParents[i].child) {
                children.push_back(m->versionParents[i].child);
            }
        }
        std::vector<std::string> oldestFirst;
        // The version records run the other way, so they are read backwards. i-- > 0 compares
        // before it subtracts, which keeps the unsigned index in range: for 17 versions the body
        // sees 16 down to 0.
        for (uint32_t i = m->versionCount; i-- > 0;) oldestFirst.push_back(m->versions[i].name);
        // Equality also means that each version has at least one parent pair, since a version
        // without one would be missing from children.
        EXPECT_EQ(children, oldestFirst);

        // The descriptor is what the module states; this record holds the positions that
        // registration made of it, and they index publicVersions.
        NamespaceRecord* r = NamespaceTable::Get()->FindRecord(c.module);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->newestIndex, c.newest);
        EXPECT_EQ(r->defaultIndex, c.byDefault);
        EXPECT_EQ(r->oldestIndex, c.oldest);
        EXPECT_EQ(r->legacyIndex, c.legacy);
        // Compares only as many names as the row states, two or three from the start of the list.
        for (size_t i = 0; i < c.ordered.size(); ++i) {
            EXPECT_EQ(r->publicVersions[i]->GetName(), c.ordered[i]) << "position " << i;
        }
        // Feature versions fill the half-open range from featureBegin to featureEnd. It must not
        // be empty, because its first and last entries are read below.
        ASSERT_LT(r->featureBegin, r->featureEnd);
        // For kvx, 29 versions give a featureEnd of 28, so its positions run from 0 to 27.
        EXPECT_EQ(r->featureEnd, static_cast<int32_t>(c.versions) - 1);  // the disabled version has no slot
        EXPECT_EQ(r->publicVersions[r->featureBegin]->GetName(), c.firstFeature);
        EXPECT_EQ(r->publicVersions[r->featureEnd - 1]->GetName(), c.lastFeature);
        for (int32_t i = 0; i < r->featureEnd; ++i) {
            const bool feature = i >= r->featureBegin;
            // Checks both directions at once: a feature version before the range fails, and so
            // does another kind of version inside it.
            EXPECT_EQ(r->publicVersions[i]->GetKind() == VersionFeature, feature) << i;
            EXPECT_FALSE(r->publicVersions[i]->IsDisabled()) << r->publicVersions[i]->GetName();
        }
    }
    // No key names the versions without a wire id.
    EXPECT_EQ(VersionMap::Get()->FindByWireId("kvxa3", ""), nullptr);
}

TEST_F(ModuleTablesTest, DirectParentsAsTheRecordsGiveThem) {
    // Filled from all four modules before the first comparison, because the parent rows mix
    // versions of different modules.
    std::map<std::string, std::vector<std::string>> parents;
    std::map<std::string, size_t> direct;
    for (const ModuleCase& c : ModuleCases()) {
        const ModuleDescriptor* m = Descriptor(c.module);
        ASSERT_NE(m, nullptr);
        for (uint32_t i = 0; i < m->parentCount; ++i) {
            // push_back keeps the stored order, on which the comparisons of whole lists and of the
            // first, second and last parent rely.
            parents[m->versionParents[i].child].push_back(m->versionParents[i].parent);
        }
    }
    for (const ParentCase& c : ParentCases()) {
        // For a version without pairs, operator[] makes an empty list, which then fails against
        // the stated parents.
        EXPECT_EQ(parents[c.version], c.parents) << c.version;
        Version* v = VersionMap::Get()->FindVersion(c.version);
        ASSERT_NE(v, nullptr) << c.version;
        // Ties the built version objects to the records. The relation is directed: the child is
        // asked whether it is compatible with the parent.
        for (const std::string& p : c.parents) EXPECT_TRUE(v->IsCompatible(VersionMap::Get()->FindVersion(p)));
    }
    // The unstable versions name the newest release and every feature
    // version, of their own module and, as stated, of the modules below.
    EXPECT_EQ(parents["zund.version.unstable"].size(), 75u);
    EXPECT_EQ(parents["zund.version.unstable"].front(), "zund.version.v7_0_3_0");
    EXPECT_EQ(parents["zund.version.unstable"][1], "zund.version.AssignHwCompositeDev");
    EXPECT_EQ(parents["zund.version.unstable"].back(), "zund.version.tqxnet3UPT");
    EXPECT_EQ(parents["brelt.version.unstable"].size(), 79u);
    EXPECT_EQ(parents["kvxapi.version.unstable"].size(), 84u);
    EXPECT_EQ(parents["kvx.version.unstable"].size(), 86u);
    for (const char* v : {"brelt.version.unstable", "kvxapi.version.unstable"}) {
        // kvxapi names this zund feature directly and brelt does not. A count is used so that
        // naming it twice would fail as well.
        EXPECT_EQ(std::count(parents[v].begin(), parents[v].end(), "zund.version.BRELT_STREAM_OVER_TRAVIN"),
                  std::string(v) == "kvxapi.version.unstable" ? 1 : 0)
            << v;
    }
    // What a version does not include: kvx.version9 stops at brelt.version2.
    VersionMap* map = VersionMap::Get();
    // The same number in two modules need not mean the same parents: kvx.version.version9 names
    // brelt.version.version2, while kvxapi.version.version9 names brelt.version.version3.
    EXPECT_FALSE(map->FindVersion("kvx.version.version9")->IsCompatible(map->FindVersion("brelt.version.version3")));
    EXPECT_TRUE(map->FindVersion("kvxapi.version.version9")->IsCompatible(map->FindVersion("brelt.version.version3")));
    // Compatibility isn't symmetric. The disabled version has the unstable one as its parent and
    // through it includes features such as LiveUpdate, but the unstable version does not include
    // the disabled one.
    EXPECT_FALSE(map->FindVersion("zund.version.unstable")->IsCompatible(map->FindVersion("zund.version.disabled")));
    EXPECT_TRUE(map->FindVersion("zund.version.disabled")->IsCompatible(map->FindVersion("zund.version.LiveUpdate")));
}

// brix, kvx and kvxapi name every type on the wire by rule, and kvx guards
// every method and managed property with a privilege.
TEST_F(ModuleTablesTest, WireNamesAndPrivilegesByTheModulesRules) {
    // Drops the dots and capitalises the letter after each, starting at position from:
    // kvx.profiler.Metadata read from 0 gives KvxProfilerMetadata.
    auto capitalised = [](const std::string& name, size_t from) {
        std::string out;
        bool start = true;
        for (size_t i = from; i < name.size(); ++i) {
            if (name[i] == '.') {
                start = true;
                continue;
            }
            // toupper is defined only for values of unsigned char and EOF, so a char that may be
            // negative is converted first.
            out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))) : name[i]);
            start = false;
        }
        return out;
    };
    size_t checked = 0;
    for (const auto& unit : Units()) {
        const std::string module = unit.module;
        if (module != "brix" && module != "kvx" && module != "kvxapi") continue;
        for (uint32_t i = 0; i < unit.typeCount; ++i) {
            const std::string name = unit.types[i].name;
            // For kvxapi the module name and its dot are skipped, 6 + 1 = 7 characters, and Kvxapi
            // is put in front: kvxapi.KvxaService yields "Kvxapi" + "KvxaService".
            const std::string wire = module != "kvxapi" ? capitalised(name, 0)
                                                        : "Kvxapi" + capitalised(name, module.size() + 1);
            EXPECT_EQ(unit.types[i].wireName, wire) << name;
            ++checked;
        }
        // The naming rule has been checked for all three modules by now; the privilege rule holds
        // for kvx alone.
        if (module != "kvx") continue;
        for (const TypeListEntry* e : Records(unit)) {
            if (!e->managed) continue;
            for (const MethodRecord* m = e->managed->methods; m && m->name; ++m) {
                // Fails for a null privilege as well as for an empty one.
                EXPECT_TRUE(m->privilegeId && *m->privilegeId) << e->managed->descriptor.name << "." << m->name;
            }
            for (const PropertyRecord* p = e->managed->properties; p && p->name; ++p) {
                EXPECT_TRUE(p->privilegeId && *p->privilegeId) << e->managed->descriptor.name << "." << p->name;
            }
        }
    }
    // Shows that the loops didn't run over nothing. brix has 40 types and 2 faults, kvxapi has 106
    // types, and the eleven kvx units add up to 8 + 9 + 11 + 1 + 1 + 4 + 1 + 1 + 3 + 1 + 2 = 42.
    EXPECT_EQ(checked, 42u + 106u + 42u);
    const ManagedObjectType* security = AsManagedObjectType(Find("kvx.SecurityManager"));
    ASSERT_NE(security, nullptr);
    // A single method followed to the end: the registered type finds it by its wire name, capital
    // first, and reports the privilege by its exact text.
    EXPECT_EQ(security->FindMethodByWireName("UpdateSSLCertificate")->GetPrivilegeId(security), "Global.QvpServer");
}

TEST_F(ModuleTablesTest, UnitsRegisterInTheirStatedOrder) {
    std::map<std::string, std::vector<std::string>> byModule;
    // Units are met in the order of Units(), and push_back keeps that order within each module.
    for (const auto& unit : Units()) byModule[unit.module].push_back(unit.unitNamespace);
    EXPECT_EQ(byModule["kvx"], (std::vector<std::string>{
                                   "kvx", "kvx.profiler", "kvx.faultInjector", "kvx.hostPicker",
                                   "kvx.fault", "kvx.alarmTester", "kvx.bench", "kvx.dvsTester",
                                   "kvx.vantle", "kvx.inMemLogBufferManager", "kvx.methodCounter"}));
    const std::vector<std::string>& zund = byModule["zund"];
    // Stops the test if the count is off, before the first 15 entries are cut out below.
    ASSERT_EQ(zund.size(), 36u);
    const std::vector<std::string> head = {
        "zund", "zund.fault", "zund.vm", "zund.vm.device", "zund.vm.guest", "zund.vm.replication",
        "zund.host", "zund.cluster", "zund.event", "zund.option", "zund.alarm", "zund.scheduler",
        "zund.view", "zund.storageVantle", "zund.action"};
    EXPECT_EQ(std::vector<std::string>(zund.begin(), zund.begin() + head.size()), head);
    // Gives the position of a unit within zund, or zund.size() for a name that isn't there.
    auto at = [&](const std::string& ns) { return std::find(zund.begin(), zund.end(), ns) - zund.begin(); };
    EXPECT_LT(at("zund.event"), at("zund.dvs"));
    const char* chain[] = {"zund.lurra", "zund.ext", "zund.wuvo", "zund.dralo.cluster",
                           "zund.dralo.host", "zund.quvo", "zund.quvo.host", "zund.encryption",
                           "zund.trimo", "zund.deployment", "zund.cdc", "zund.recovery", "zund.tenant"};
    // Comparing neighbours orders the whole chain, because less-than carries over from pair to
    // pair. Other units may stand in between.
    for (size_t i = 1; i < std::size(chain); ++i) EXPECT_LT(at(chain[i - 1]), at(chain[i])) << chain[i];

    // The registry took the units in that order: each unit's first type
    // follows the previous unit's last.
    std::map<std::string, size_t> position;
    const std::vector<Type*>& types = TypeRegistry::Get()->GetTypes();
    // Maps each type name to its position in the registry; emplace would keep the first position
    // if a name came twice.
    for (size_t i = 0; i < types.size(); ++i) position.emplace(types[i]->GetName(), i);
    // Starts below zero, so that a first type at position 0 still counts as later.
    long last = -1;
    for (const auto& unit : Units()) {
        // Units without types have no types[0] to look up, and the framework's own are left out of
        // the comparison.
        if (unit.framework || unit.typeCount == 0) continue;
        const long first = static_cast<long>(position.at(unit.types[0].name));
        // last is still the end of the previous unit here and moves on only afterwards, so this
        // also rules out units that overlap.
        EXPECT_GT(first, last) << unit.unitNamespace;
        last = static_cast<long>(position.at(unit.types[unit.typeCount - 1].name));
        // The types of a unit must lie side by side: a unit of 8 types that begins at position 100
        // has to end at 107, since 107 - 100 + 1 = 8.
        EXPECT_EQ(last - first + 1, static_cast<long>(unit.typeCount)) << unit.unitNamespace;
    }
}

// With feature switching on, a feature whose switch is off disables its
// feature versions in every module, and every feature version that includes
// one; unstable versions and releases stay. Returns the number of failures.
int CheckSwitchedOffFeatures() {
    // Static, so that the hook's lambda can read it without a capture and it outlives this call,
    // after which the hook is still set.
    static const std::set<std::string> off = {"LiveUpdate", "DAvovez_IntegrityProtection",
                                              "pmem_brelt", "ClusteredKorv_V1"};
    // Set before the modules register, so that it is in force while their versions are entered. It
    // answers true for a feature that is on, hence the negation.
    SetFeatureSwitchHook([](const std::string& feature) { return !off.count(feature); });
    Bindings::RegisterAllSchemaModules();
    // Some versions are disabled by their own switch, such as LiveUpdate, and others through a
    // parent: PelkanLiveUpdate includes LiveUpdate, and the OnlineVMEncryption versions include
    // zund's DAvovez_IntegrityProtection across module borders. The false rows show that the
    // effect stops there.
    const std::pair<const char*, bool> cases[] = {
        {"zund.version.LiveUpdate", true},
        {"zund.version.PelkanLiveUpdate", true},
        {"zund.version.DAvovez_IntegrityProtection", true},
        {"zund.version.DAvovez_OnlineVMEncryption", true},
        {"kvx.version.DAvovez_OnlineVMEncryption", true},
        {"kvxapi.version.Sealwend_OnlineVMEncryption", true},
        {"kvxapi.version.ClusteredKorv_V1", true},
        {"brelt.version.pmem_brelt", true},
        {"zund.version.unstable", false},
        {"kvx.version.unstable", false},
        {"kvxapi.version.unstable", false},
        {"brelt.version.unstable", false},
        {"zund.version.v7_0_3_0", false},
        {"brelt.version.qrn_brelt", false},
        {"kvx.version.SHA256_Mode", false},
        {"kvxapi.version.networkAwareVantle", false},
    };
    int failures = 0;
    for (const auto& [name, disabled] : cases) {
        Version* v = VersionMap::Get()->FindVersion(name);
        // A name that isn't found counts as a failure too; it is tested first so that a null
        // pointer is never followed.
        if (!v || v->IsDisabled() != disabled) {
            // The death test captures the child's stderr and shows it when the exit code is wrong,
            // which makes this the way to learn which version failed.
            std::fprintf(stderr, "failed: %s\n", name);
            ++failures;
        }
    }
    return failures;
}

// The type system starts once per process, so the case runs in a child.
TEST(FeatureSwitchDeathTest, SwitchedOffFeaturesDisableTheirVersionsAcrossModules) {
    // This style starts the test program anew for the child instead of carrying on from a fork of
    // the running process, where the schema may already be registered with the features on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once, without running destructors or exit handlers. The number of
    // failures is reduced to 0 or 1 because a POSIX exit status keeps only 8 bits, so 256 failures
    // would look like none. The empty pattern accepts whatever was written to stderr.
    EXPECT_EXIT(std::_Exit(CheckSwitchedOffFeatures() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
