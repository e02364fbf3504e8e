/*
 * Runs placement requests through RequestPreparation against a fake inventory source and checks
 * which entries are refused, with which status and fault, and what reaches the engine. A test
 * fills the source, calls Prepare with (type, path) pairs, then reads two outputs: the refusal
 * list and the request that the engine callback copied into `sent`. The table test covers the
 * accept and refuse rules; the tests after it cover events, grouping, host filtering and the
 * records built for secondaries and reservations. Source, preparation and outputs live in the
 * fixture, so a test that prepares more than once must reset the source and `sent` itself.
 */
#include "brix/qel/placement/RequestPreparation.h"

#include <gtest/gtest.h>

#include <tuple>

#include "brix/qel/placement/test/PreparationFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

struct PrepFixture : ::testing::Test {
    PrepFixture() {
        source.hosts = {LiveHost("host-a"), LiveHost("host-b"), LiveHost("host-c")};
    }
    // Prepares `entries` (type, path) and returns the preparation's answer.
    bool Prepare(const std::vector<std::pair<std::string, std::string>>& entries) {
        PlacementRequest request;
        // The engine must get this id unchanged; GroupsAndCompatibleHostsGoToTheEngine looks for
        // the 7.
        request.requestId = 7;
        for (const auto& [type, path] : entries) request.entries.push_back({type, path});
        // Emptied here so that Refused() shows this call alone. `sent` is not reset, so a caller
        // preparing twice in one test has to do that.
        notPlaced.clear();
        return prep.PrepareRequest(request, notPlaced);
    }
    // Cuts each record down to the three fields the cases state, as tuples that compare with ==.
    // The order of the records is kept, so expected refusals must be listed in the order they are
    // made.
    std::vector<std::tuple<std::string, std::string, PlacementFault>> Refused() const {
        std::vector<std::tuple<std::string, std::string, PlacementFault>> out;
        for (const auto& r : notPlaced) out.emplace_back(r.vm, r.vmStatus, r.fault);
        return out;
    }
    static std::vector<std::string> Ids(const VmList& vms) {
        std::vector<std::string> ids;
        for (const auto& vm : vms) ids.push_back(vm->id);
        return ids;
    }

    // Members are constructed in declaration order: `tiers` needs `tierSource`, and `prep` needs
    // the source, the reservations and the tiers, so `prep` has to stay below them.
    FakePrepSource source;
    NoReservations reservations;
    FlatTiers tierSource;
    // The clock stands still at 1, so no readiness timeout or delay can run out during a test.
    RestartTiers tiers{tierSource, [] { return int64_t{1}; }};
    // Empty until the engine callback runs, which tells "engine not called" apart from "called
    // with no VMs".
    std::optional<PlacementRequestInfo> sent;
    // Stands in for the engine: it keeps a copy that outlives the call and returns true, so in
    // these tests a false answer from Prepare does not come from the engine.
    RequestPreparation prep{source, reservations, tiers, [this](PlacementRequestInfo& r) {
                                sent = r;
                                return true;
                            }};
    NotPlacedList notPlaced;
};

using Refusal = std::tuple<std::string, std::string, PlacementFault>;

struct EntryCase {
    const char* name;
    // Order matters: the first entry of a path wins, and both refusals and placed VMs are compared
    // in sequence.
    std::vector<std::pair<std::string, std::string>> entries;
    // Runs on a source that has just been reset to three live hosts and no VMs, so a case sets up
    // only what it changes.
    std::function<void(FakePrepSource&)> setup;
    std::vector<Refusal> refused;
    std::vector<std::string> placed;  // VMs handed to the engine, in order
};

TEST_F(PrepFixture, EntriesAreAcceptedOrRefusedWithTheirReason) {
    const auto none = [](FakePrepSource&) {};
    const std::vector<EntryCase> cases = {
        {"first entry of a path wins",
         {{"VmFailover", "a"}, {"FtRestartSecondary", "a"}},
         [](FakePrepSource& s) { s.vms["a"] = OffVm("a"); },
         {},
         {"a"}},
        {"not in inventory",
         {{"VmFailover", "a"}},
         none,
         {{"a", "InvalidRequest", PlacementFault::ManagedObjectNotFound}},
         {}},
        {"failover of a powered-on VM",
         {{"VmFailover", "a"}},
         [](FakePrepSource& s) {
             // The VM starts as the powered-off one that a failover accepts, so the power state
             // set next is what causes the refusal.
             s.vms["a"] = OffVm("a");
             s.vms["a"]->globalPowerState = Inventory::poweredOn;
         },
         {{"a", "InvalidRequest", PlacementFault::InvalidPowerState}},
         {}},
        {"restart secondary of a primary not needing one",
         {{"FtRestartSecondary", "p"}},
         [](FakePrepSource& s) {
             s.vms["p"] = Primary("p", "s");
             s.vms["p"]->ftState = 2;
         },
         {{"p", "InvalidRequest", PlacementFault::InvalidState}},
         {}},
        {"restart secondary of a secondary",
         {{"FtRestartSecondary", "p"}},
         [](FakePrepSource& s) {
             s.vms["p"] = Primary("p", "s");
             // The pair is still named; the role alone makes the request invalid.
             s.vms["p"]->vmType = Inventory::ftSecondary;
         },
         {{"p", "InvalidRequest", PlacementFault::InvalidState}},
         {}},
        {"restart secondary whose pair is itself",
         {{"FtRestartSecondary", "p"}},
         [](FakePrepSource& s) { s.vms["p"] = Primary("p", "p"); },
         {{"p", "InvalidRequest", PlacementFault::InvalidState}},
         {}},
        {"restart secondary without a pair",
         {{"FtRestartSecondary", "p"}},
         [](FakePrepSource& s) {
             s.vms["p"] = Primary("p", "s");
             // Unset, not set to an empty string: the record then names no partner at all.
             s.vms["p"]->ftPairCfg.Unset();
         },
         {{"p", "InvalidRequest", PlacementFault::InvalidState}},
         {}},
        {"restart secondary of a powered-off primary",
         {{"FtRestartSecondary", "p"}},
         [](FakePrepSource& s) {
             s.vms["p"] = Primary("p", "s");
             // This gives InvalidPowerState, where the role and pair problems above give
             // InvalidState, so the power check can be told apart from them.
             s.vms["p"]->globalPowerState = Inventory::poweredOff;
         },
         {{"p", "InvalidRequest", PlacementFault::InvalidPowerState}},
         {}},
        {"secondary request while the secondary fails over too",
         {{"FtRestartSecondary", "p"}, {"VmFailover", "s"}},
         [](FakePrepSource& s) {
             // A restart of p's secondary would hand the engine the VM "s", which the second entry
             // already asks for. Only the failover goes through, so "s" is placed once.
             s.vms["p"] = Primary("p", "s");
             s.vms["s"] = OffVm("s");
         },
         {{"p", "InvalidRequest", PlacementFault::InvalidState}},
         {"s"}},
        {"inaccessible on cluster storage",
         {{"VmFailover", "a"}, {"VmFailover", "b"}},
         [](FakePrepSource& s) {
             s.vms["a"] = OffVm("a");
             s.vms["b"] = OffVm("b");
             s.dralo = true;
             s.onDralo = {"a", "b"};
             // Both VMs are on cluster storage but only "a" is marked, which shows that the
             // refusal is per VM and "b" still goes to the engine.
             s.inaccessible = {"a"};
         },
         {{"a", "VmInaccessible", PlacementFault::CannotAccessVmConfig}},
         {"b"}},
        {"file check with a fault",
         {{"VmFailover", "a"}},
         [](FakePrepSource& s) {
             s.vms["a"] = OffVm("a");
             s.dralo = true;
             s.onDralo = {"a"};
             // A fault from the check leads to the same status and fault in the refusal as a plain
             // "inaccessible" does.
             s.faulted = {"a"};
         },
         {{"a", "VmInaccessible", PlacementFault::CannotAccessVmConfig}},
         {}},
        {"cluster storage switched off",
         {{"VmFailover", "a"}},
         [](FakePrepSource& s) {
             s.vms["a"] = OffVm("a");
             s.onDralo = {"a"};
             // `dralo` is not set in this case, so this mark has no effect and the VM is placed.
             s.inaccessible = {"a"};
         },
         {},
         {"a"}},
        {"file check that throws",
         {{"VmFailover", "a"}},
         [](FakePrepSource& s) {
             s.vms["a"] = OffVm("a");
             s.dralo = true;
             s.onDralo = {"a"};
             s.inaccessible = {"a"};
             // An exception gives no answer about the files, and the VM is then placed even though
             // it is marked inaccessible. A failing check must not stop a failover.
             s.accessThrows = true;
         },
         {},
         {"a"}},
        {"no eligible host",
         {{"VmFailover", "a"}, {"VmFailover", "b"}},
         [](FakePrepSource& s) {
             s.hosts = {LiveHost("host-a", true), LiveHost("host-b")};
             // With host-b dead and host-a ruled out by its flag no host is left, so each VM is
             // refused on its own and the engine is not called.
             s.hosts[1]->state = SlaveInfo::Dead;
         },
         {{"a", "VmCannotPlace", PlacementFault::InvalidState},
          {"b", "VmCannotPlace", PlacementFault::InvalidState}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place because `prep` was built on this very object; a new local source would
        // not be seen by it.
        source = FakePrepSource();
        source.hosts = {LiveHost("host-a"), LiveHost("host-b"), LiveHost("host-c")};
        c.setup(source);
        // Without this, a case that places nothing would find the previous case's request and fail
        // the check on `sent`.
        sent.reset();
        const bool answer = Prepare(c.entries);
        EXPECT_EQ(Refused(), c.refused);
        // The answer is true as soon as one VM is placed, even with refusals beside it:
        // "inaccessible on cluster storage" refuses "a", places "b" and expects true.
        EXPECT_EQ(answer, !c.placed.empty());
        ASSERT_EQ(sent.has_value(), !c.placed.empty());
        // Cases that place nothing get here with `sent` empty, and reading it then would be
        // undefined.
        if (sent) {
            EXPECT_EQ(Ids(sent->vms), c.placed);
        }
    }
}

TEST_F(PrepFixture, InaccessibleVmsArePostedAsEvents) {
    source.vms["a"] = OffVm("a");
    source.vms["b"] = OffVm("b");
    source.vms["c"] = OffVm("c");
    source.dralo = true;
    // "c" is left off cluster storage, so its files must not be checked at all.
    source.onDralo = {"a", "b"};
    source.faulted = {"b"};
    Prepare({{"VmFailover", "a"}, {"VmFailover", "b"}, {"VmFailover", "c"}});
    // One check per VM on cluster storage, in request order, on a path made of "[]" and the VM's
    // path.
    EXPECT_EQ(source.checkedFiles, (std::vector<std::string>{"[]a", "[]b"}));
    // Only the faulted "b" gets an event. The event carries CannotAccessVmComponent, while the
    // refusal of a faulted VM in the table above carries CannotAccessVmConfig.
    EXPECT_EQ(source.events, (std::map<std::string, PlacementFault>{
                                 {"b", PlacementFault::CannotAccessVmComponent}}));
}

TEST_F(PrepFixture, GroupsAndCompatibleHostsGoToTheEngine) {
    for (const char* id : {"m", "k", "a"}) source.vms[id] = OffVm(id);
    // One VM for each group: "m" goes to the mossel list, "k" to the agents and "a", in neither
    // set, to the ordinary VMs.
    source.mossel = {"m"};
    source.agents = {"k"};
    source.hosts.push_back(LiveHost("host-maint", true));
    // Live, but its lumd leaves calls unanswered: it would start nothing.
    auto hung = LiveHost("host-hung");
    hung->lumdAnswering = false;
    source.hosts.push_back(hung);
    // Each list mixes one usable host with hosts that must be dropped. For "a", host-gone is not
    // in the inventory and host-hung does not answer, which leaves {"host-c"}.
    source.restartCompat = {{"m", {"host-a", "host-maint"}},
                            {"k", {"host-b", "host-hung"}},
                            {"a", {"host-c", "host-gone", "host-hung"}}};
    ASSERT_TRUE(Prepare({{"VmFailover", "m"}, {"VmFailover", "k"}, {"VmFailover", "a"}}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->requestId, 7u);
    EXPECT_EQ(Ids(sent->mosselVms), std::vector<std::string>{"m"});
    EXPECT_EQ(Ids(sent->agentVms), std::vector<std::string>{"k"});
    EXPECT_EQ(Ids(sent->vms), std::vector<std::string>{"a"});
    EXPECT_EQ(sent->mosselCompatibleHosts, (CompatibleHostMap{{"m", {"host-a"}}}));
    // The agents' hosts travel with the others'.
    EXPECT_EQ(sent->compatibleHosts, (CompatibleHostMap{{"k", {"host-b"}}, {"a", {"host-c"}}}));
}

TEST_F(PrepFixture, RestartSecondaryHandsTheEngineTheSecondary) {
    source.vms["p"] = Primary("p", "s");
    // Of the three hosts listed as compatible below only host-c is left in the end; host-b, which
    // has this registration, is not offered to the secondary.
    source.vms["p"]->hostRegistrations["host-b"] = "2";
    source.travinCompat = {{"p", {"host-a", "host-b", "host-c"}}};
    ASSERT_TRUE(Prepare({{"FtRestartSecondary", "p"}}));
    ASSERT_EQ(sent->vms.size(), 1u);
    // The engine gets a record derived from the primary's: it has the secondary's id and role, is
    // powered off and names "p" as its partner.
    const auto& secondary = *sent->vms[0];
    EXPECT_EQ(secondary.id, "s");
    EXPECT_EQ(secondary.vmType, Inventory::ftSecondary);
    EXPECT_EQ(secondary.globalPowerState, Inventory::poweredOff);
    EXPECT_EQ(secondary.ftPairCfg.GetValue(), "p");
    // Hosts are keyed by "s", the VM being placed, though the compatibility answer was given for
    // "p". The placement type below stays under "p", the VM that was asked for.
    EXPECT_EQ(sent->compatibleHosts["s"], (SharedHostSet{"host-c"}));
    EXPECT_EQ(sent->placementTypes.at("p"), "FtRestartSecondary");
    // The inventory's record stays as it was.
    EXPECT_EQ(source.vms["p"]->id, "p");
}

// The power state that makes a VmFailover invalid is fine for a reservation. The engine sees the
// VM as powered off, and that change must be made on a copy, because the inventory's record still
// has to say powered on afterwards.
TEST_F(PrepFixture, ReservationOfAPoweredOnVmIsPlacedPoweredOff) {
    source.vms["a"] = OffVm("a");
    source.vms["a"]->globalPowerState = Inventory::poweredOn;
    ASSERT_TRUE(Prepare({{"VmReservation", "a"}}));
    EXPECT_EQ(sent->vms[0]->globalPowerState, Inventory::poweredOff);
    EXPECT_EQ(source.vms["a"]->globalPowerState, Inventory::poweredOn);
}

}  // namespace
}  // namespace Brix::Placement
