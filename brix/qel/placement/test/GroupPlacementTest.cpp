/*
 * Runs the two group placement functions against a fake source and checks which VM goes to which
 * host and which VMs are left over. Each table case changes a fresh source, VM list and
 * compatibility map; the test then fills in the defaults, calls one function and compares the
 * results exactly. Separate tests cover the clearing of a VM's failure history and empty groups.
 */
#include "brix/qel/placement/GroupPlacement.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

// Four idle hosts a, b, c, host-local; every VM is compatible with all of
// them unless the case says otherwise, through one set that they share, as
// VMs of one compatibility mask do.
struct PassCase {
    const char* name;
    std::function<void(FakeSource&, VmList&, CompatibleHostMap&)> setUp;
    // Compared in order, so a VM placed by an earlier pass stands before one placed later,
    // whatever their order in the group.
    RecommendationList expected;
    std::vector<std::string> notPlaced;
    bool mossel = false;
    // Stays true when some VMs are left over, as long as another one is placed.
    bool result = true;
};

std::vector<PassCase> PassCases() {
    auto twoVms = [](VmList& vms) { vms = {MakeVm("vm-1", 100, 512), MakeVm("vm-2", 100, 512)}; };
    return {
        {"failover hosts first",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             // Both VMs go to c although a and b are idle: the failover host is preferred over
             // spreading the load.
             s.failover = {"c"};
         },
         {{"vm-1", "c"}, {"vm-2", "c"}}, {}},
        {"no failover hosts: pass 3 spreads over all",
         [&](FakeSource&, VmList& vms, CompatibleHostMap&) { twoVms(vms); },
         {{"vm-1", "a"}, {"vm-2", "b"}}, {}},
        {"a failover host that is not compatible leaves the VM to pass 3",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap& compat) {
             twoVms(vms);
             s.failover = {"c"};
             // The test fills in missing entries only, so this set stays. It lacks c, and vm-2
             // takes b while vm-1 still gets the failover host.
             compat["vm-2"] = {"b"};
         },
         {{"vm-1", "c"}, {"vm-2", "b"}}, {}},
        {"a failover host that failed the VM leaves it to pass 3",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             s.failover = {"c"};
             // vm-1 cannot use the failover host, so vm-2 is recommended first and vm-1 follows in
             // the later pass, on a.
             s.failed["vm-1"] = {"c"};
         },
         {{"vm-2", "c"}, {"vm-1", "a"}}, {}},
        {"failed hosts are left out",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             // This leaves c and host-local, equally loaded, and vm-1 takes the first of them.
             s.failed["vm-1"] = {"a", "b"};
         },
         {{"vm-1", "c"}, {"vm-2", "a"}}, {}},
        {"failed on every compatible host: history cleared, not placed",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap& compat) {
             twoVms(vms);
             compat["vm-1"] = {"a"};
             // The one compatible host has failed vm-1, which is therefore reported; vm-2 is still
             // placed, so the call returns true.
             s.failed["vm-1"] = {"a"};
         },
         {{"vm-2", "a"}}, {"vm-1"}},
        {"fault-domain hosts with the local host by its inventory name",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             s.multiFd = true;
             // The source names the local host by its cluster id, but the recommendation must
             // carry host-local, the id in the host list.
             s.faultDomains["vm-1"] = {"cluster-id-local"};
             s.faultDomains["vm-2"] = {"c"};
         },
         {{"vm-1", "host-local"}, {"vm-2", "c"}}, {}},
        {"fault domains are ignored without the option",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             // multiFd is not set here, so c is not preferred and the VMs spread over a and b as
             // usual.
             s.faultDomains["vm-1"] = {"c"};
         },
         {{"vm-1", "a"}, {"vm-2", "b"}}, {}},
        {"suspend-to-memory preferred host, no capacity test",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             vms[1]->stmVMFailoverPreferredHostId = std::string("c");
             // Even this reservation does not keep vm-2 off its preferred host. It is recommended
             // before vm-1 gets failover host b, so the preference is handled ahead of the
             // failover hosts.
             vms[1]->cpuRes = 1000000;
             s.failover = {"b"};
         },
         {{"vm-2", "c"}, {"vm-1", "b"}}, {}},
        {"a preferred host that failed the VM is not honoured",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             vms[0]->stmVMFailoverPreferredHostId = std::string("c");
             // The earlier failure outweighs the preference, and vm-1 is placed like an ordinary
             // VM, on a.
             s.failed["vm-1"] = {"c"};
         },
         {{"vm-1", "a"}, {"vm-2", "b"}}, {}},
        {"PMem VM goes to the host of its PMem datastore",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             vms[0]->pmemFailoverEnabled = true;
             auto stores = std::make_shared<Inventory::Vm::DatastoreMap>();
             (*stores)[std::make_shared<StringKey>("ds-disk")] = true;
             (*stores)[std::make_shared<StringKey>("ds-pmem")] = true;
             vms[0]->datastoresInUse = stores;
             // Of the VM's two datastores just ds-pmem has hosts listed here, which sends vm-1 to
             // c; vm-2 then takes the idle a.
             s.pmem["ds-pmem"] = {"c"};
         },
         {{"vm-1", "c"}, {"vm-2", "a"}}, {}},
        {"PMem VM registered on one host goes there",
         [&](FakeSource&, VmList& vms, CompatibleHostMap&) {
             twoVms(vms);
             vms[0]->pmemFailoverEnabled = true;
             // No datastores are set for this VM, so its single registration decides.
             vms[0]->hostRegistrations["b"] = "12";
         },
         {{"vm-1", "b"}, {"vm-2", "a"}}, {}},
        {"Mossel VMs keep apart from each other and from Mossel hosts",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap&) {
             vms = {MakeVm("m-1"), MakeVm("m-2"), MakeVm("m-3")};
             // Three VMs fill the three other hosts, one each, and host-local stays unused.
             s.mosselHosts = {"host-local"};
         },
         {{"m-1", "a"}, {"m-2", "b"}, {"m-3", "c"}}, {}, true},
        {"Mossel VMs go onto Mossel hosts in pass 4",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap& compat) {
             vms = {MakeVm("m-1"), MakeVm("m-2"), MakeVm("m-3")};
             // b is the one compatible host without Mossel VMs, so m-1 takes it. The other two
             // then go to a rather than join m-1 on b.
             s.mosselHosts = {"a"};
             const SharedHostSet hosts{"a", "b"};
             for (auto& vm : vms) compat[vm->id] = hosts;
         },
         {{"m-1", "b"}, {"m-2", "a"}, {"m-3", "a"}}, {}, true},
        {"Mossel VMs without Mossel hosts: apart in pass 1, may share in pass 3",
         [&](FakeSource& s, VmList& vms, CompatibleHostMap& compat) {
             vms = {MakeVm("m-1"), MakeVm("m-2")};
             s.failover = {"a"};
             // a is both the failover host and the sole candidate. m-1 takes it in pass 1; m-2 is
             // held back there and joins it in pass 3.
             for (auto& vm : vms) compat[vm->id] = {"a"};
         },
         {{"m-1", "a"}, {"m-2", "a"}}, {}, true},
        {"nothing placeable",
         [&](FakeSource&, VmList& vms, CompatibleHostMap& compat) {
             vms = {MakeVm("vm-1")};
             // An entry with an empty set differs from a missing one: the test would replace the
             // latter with all four hosts.
             compat["vm-1"] = {};
         },
         {}, {"vm-1"}, false, false},
    };
}

TEST(GroupPlacement, Passes) {
    for (auto& c : PassCases()) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        source.hosts = {MakeHost("a"), MakeHost("b"), MakeHost("c"), MakeHost("host-local")};
        VmList vms;
        CompatibleHostMap compat;
        c.setUp(source, vms, compat);
        TypeTable types;
        const SharedHostSet all{"a", "b", "c", "host-local"};
        for (const auto& vm : vms) {
            // A type is needed for a VM to be recommended or reported at all.
            types[vm->id] = "Restart";
            if (!compat.count(vm->id)) compat[vm->id] = all;
        }
        NotPlacedList notPlaced;
        RecommendationList recs;
        GroupInput in{source, vms, compat, types, notPlaced, recs};
        const bool result = c.mossel ? PlaceMosselGroup(in) : PlaceGroup(in);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(recs, c.expected);
        std::vector<std::string> notPlacedKeys;
        // Just the keys are compared; the faults are checked in the host choice tests.
        for (const auto& record : notPlaced) notPlacedKeys.push_back(record.vm);
        EXPECT_EQ(notPlacedKeys, c.notPlaced);
    }
}

TEST(GroupPlacement, ClearsTheHistoryOfAVmThatFailedEverywhere) {
    FakeSource source;
    source.hosts = {MakeHost("a")};
    source.failed["vm-1"] = {"a"};
    VmList vms{MakeVm("vm-1")};
    CompatibleHostMap compat{{"vm-1", {"a"}}};
    TypeTable types{{"vm-1", "Restart"}};
    NotPlacedList notPlaced;
    RecommendationList recs;
    EXPECT_FALSE(PlaceGroup({source, vms, compat, types, notPlaced, recs}));
    // Having failed on its one host, vm-1 is not placed now, but the cleared history lets a later
    // request try that host again.
    EXPECT_EQ(source.cleared, std::vector<std::string>{"vm-1"});
}

TEST(GroupPlacement, EmptyGroupIsFalse) {
    FakeSource source;
    VmList vms;
    CompatibleHostMap compat;
    TypeTable types;
    NotPlacedList notPlaced;
    RecommendationList recs;
    // With no VMs there is nothing to recommend, and both functions must say so by returning
    // false.
    EXPECT_FALSE(PlaceGroup({source, vms, compat, types, notPlaced, recs}));
    EXPECT_FALSE(PlaceMosselGroup({source, vms, compat, types, notPlaced, recs}));
}

}  // namespace
}  // namespace Brix::Placement
