/*
 * Checks the host load table, the index that looks hosts up in it, the choice of a host for each
 * VM and the key a VM is placed under. Loads are fractions of a host's capacity, CPU and memory
 * added together, and the choice writes each placed VM's share back to the table, where the next
 * VM sees it. The tests therefore look at the updated table as well as at the recommendations. The
 * log line that reports the new load is compared with the formatter's own output.
 */
#include "brix/qel/placement/HostModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brix/qel/placement/PlacementLoggers.h"
#include "brix/qel/placement/test/PlacementFixtures.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Placement {
namespace {

using namespace Test;

TEST(HostLoadTable, DivisorsLoadAndFirstRecordOfAnId) {
    auto bare = MakeHost("bare", 500, 1024);
    bare->numCpuCores = 0;
    // One byte short of a whole megabyte counts as no memory. With no cores either, both divisors
    // fall back to fixed values, which avoids dividing by zero: 500 / 100000 + 1024 / 102400 =
    // 0.015.
    bare->totalMemoryBytes = kMB - 1;
    auto busy = MakeHost("busy", 4000, 8192);
    // The second record of an id must be ignored. If it replaced the first, the load of busy would
    // be 0 instead of 4000 / 8000 + 8192 / 16384 = 1.
    auto again = MakeHost("busy", 0, 0);
    HostLoadTable table = BuildHostLoadTable({bare, busy, again});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table["bare"].maxCpuLoadMHz, 100000);
    EXPECT_EQ(table["bare"].maxMemLoadMB, 102400);
    EXPECT_DOUBLE_EQ(table["bare"].overallLoad, 500.0 / 100000 + 1024.0 / 102400);
    EXPECT_EQ(table["busy"].maxCpuLoadMHz, 8000);
    EXPECT_EQ(table["busy"].maxMemLoadMB, 16384);
    EXPECT_DOUBLE_EQ(table["busy"].overallLoad, 1.0);
}

TEST(HostLoadIndex, OneSweepFindsKnownHostsAndSkipsUnknownOnes) {
    // Given out of order, while the sweep below asks in ascending order.
    HostLoadTable table = BuildHostLoadTable({MakeHost("d"), MakeHost("b"), MakeHost("f")});
    const HostLoadIndex index(table);
    HostLoadIndex::Cursor cursor = index.Sweep();
    // Unknown ids lie before, between and after the known ones, so a miss must not make the cursor
    // pass over the next known host.
    const std::pair<const char*, bool> asked[] = {
        {"a", false}, {"b", true}, {"c", false}, {"d", true}, {"e", false}, {"f", true}, {"g", false},
    };
    for (const auto& [host, known] : asked) {
        SCOPED_TRACE(host);
        // Compares addresses: the cursor must give the table's own entry, so that a change made
        // through it reaches the table.
        EXPECT_EQ(cursor.Find(host), known ? &table[host] : nullptr);
    }
    EXPECT_EQ(index.Sweep().Find("b"), &table["b"]);  // a new sweep starts over
}

struct ChoiceCase {
    const char* name;
    std::vector<Quillet::Ref<Inventory::Host>> hosts;
    std::vector<Quillet::Ref<Inventory::Vm>> vms;
    // When empty, the VMs get no entry in the candidate map at all.
    HostSet candidates;  // the same for every VM
    std::vector<std::string> expected;  // the chosen hosts, in VM order
    size_t notPlaced;
};

std::vector<ChoiceCase> ChoiceCases() {
    auto noNumCpu = MakeVm("vm-1");
    // Unset rather than 0; the choice must still work out a load for such a VM.
    noNumCpu->numCpu = Quillet::Optional<int32_t>();
    // Loads decide among the hosts that fit. In the "full" case that host has load 0 but no free
    // CPU, so "room" wins with 4000 / 8000 + 4096 / 16384 = 0.75. When nothing fits, load alone
    // decides: both hosts have 10 MHz free for a VM that wants 1000, and b wins with 0.125 against
    // 0.25.
    return {
        {"equal loads: the first candidate", {MakeHost("a"), MakeHost("b")},
         {MakeVm("vm-1")}, {"a", "b"}, {"a"}, 0},
        {"the added load sends the next VM to the other host", {MakeHost("a"), MakeHost("b")},
         {MakeVm("vm-1", 100, 512), MakeVm("vm-2", 100, 512)}, {"a", "b"}, {"a", "b"}, 0},
        {"a fitting host beats a less loaded one without room",
         {MakeHost("full", 0, 0, 0), MakeHost("room", 4000, 4096)},
         {MakeVm("vm-1", 1000)}, {"full", "room"}, {"room"}, 0},
        {"nothing fits: the least loaded is chosen",
         {MakeHost("a", 2000, 0, 10), MakeHost("b", 1000, 0, 10)},
         {MakeVm("vm-1", 1000)}, {"a", "b"}, {"b"}, 0},
        // "tight" has room for the reservation only: the overhead is not
        // part of the fit, so the less loaded host still fits.
        {"a host with exactly the reservation free fits",
         {MakeHost("tight", 0, 0, 8000, 1024 * kMB), MakeHost("roomy", 1000, 0)},
         {MakeVm("vm-1", 0, 1024, 200 * kMB)}, {"tight", "roomy"}, {"tight"}, 0},
        {"an unknown candidate is skipped", {MakeHost("b")},
         {MakeVm("vm-1")}, {"a", "b"}, {"b"}, 0},
        {"only unknown candidates: not placed", {MakeHost("b")},
         {MakeVm("vm-1")}, {"x"}, {}, 1},
        {"no candidates: not placed", {MakeHost("a")}, {MakeVm("vm-1")}, {}, {}, 1},
        {"a VM without numCpu adds one core", {MakeHost("a")}, {noNumCpu}, {"a"}, {"a"}, 0},
    };
}

TEST(HostChoice, Table) {
    for (auto& c : ChoiceCases()) {
        SCOPED_TRACE(c.name);
        HostLoadTable table = BuildHostLoadTable(c.hosts);
        HostSetMap candidates;
        TypeTable types;
        for (const auto& vm : c.vms) {
            if (!c.candidates.empty()) candidates[vm->id] = c.candidates;
            types[vm->id] = "Restart";
        }
        NotPlacedList notPlaced;
        RecommendationList recs;
        ChooseHosts({c.vms, Candidates(candidates, table), types, notPlaced, recs});
        std::vector<std::string> chosen;
        for (const auto& [key, host] : recs) chosen.push_back(host);
        EXPECT_EQ(chosen, c.expected);
        // Stops here on a wrong count, as the loop below would check nothing if the list were
        // empty.
        ASSERT_EQ(notPlaced.size(), c.notPlaced);
        for (const auto& record : notPlaced) {
            EXPECT_EQ(record.vmStatus, "VmCannotPlace");
            EXPECT_EQ(record.placementType, "Restart");
            // The fault is the same whether a VM had no candidates or just unknown ones.
            EXPECT_EQ(record.fault, PlacementFault::InsufficientResources);
        }
    }
}

TEST(HostChoice, UpdatesTheChosenHost) {
    HostLoadTable table = BuildHostLoadTable({MakeHost("a", 0, 0, 8000, 16384 * kMB)});
    auto vm = MakeVm("vm-1", 500, 1024, 100 * kMB);
    vm->numCpu = 2;
    vm->configuredMemoryMB = 2048;
    HostSetMap candidates{{"vm-1", {"a"}}};
    TypeTable types{{"vm-1", "Restart"}};
    NotPlacedList notPlaced;
    RecommendationList recs;
    ChooseHosts({{vm}, Candidates(candidates, table), types, notPlaced, recs});
    EXPECT_EQ(table["a"].unreservedCpuMHz, 7500);
    // The overhead is taken off here although the test for a fit leaves it out, so free memory
    // drops by 1024 + 100 MB.
    EXPECT_EQ(table["a"].unreservedMemBytes, (16384 - 1024 - 100) * kMB);
    // The load grows by the VM's cores and configured memory, not by its reservations: 2 cores
    // count as 4000 MHz, which gives 0.5 + 0.125 = 0.625.
    EXPECT_DOUBLE_EQ(table["a"].overallLoad, 4000.0 / 8000 + 2048.0 / 16384);
}

// The recommendation line renders the new load itself, at the default level;
// it must read as the log formatter writes a double.
TEST(HostChoice, RecommendationLineWritesTheLoadAsTheFormatterDoes) {
    Quillet::Service::Logger* log = GetPlacementLogger();
    // Puts the level back on every way out of the test, including the early return of a failed
    // ASSERT.
    struct Restore {
        Quillet::Service::Logger* log;
        int32_t level;
        ~Restore() { log->SetLevel(level); }
    } restore{log, log->GetLevel()};
    log->SetLevel(Quillet::Service::Level::Info);
    KvxTest::LogCapture captured;
    // Covers signed zero, rounding at the edge of a digit, very small and very large values that
    // call for an exponent, and negative infinity.
    const double loads[] = {0,         -0.0,      0.5,       13.385417, 1.0 / 3,
                            2.0 / 3,   0.0001234, 1.234e-5,  99999.95,  123456,
                            1234565,   1234575,   999999.5,  1e21,      -2.75,
                            5e-324,    -INFINITY,
                            // The choice takes only loads below the largest double.
                            std::nextafter(std::numeric_limits<double>::max(), 0.0)};
    for (const double start : loads) {
        SCOPED_TRACE(start);
        // A host whose load the VM leaves as it is.
        HostLoadTable table;
        // A reference into the table, so after the choice it holds the load that the log line
        // should show.
        HostLoad& load = table["a"];
        load.overallLoad = start;
        load.unreservedCpuMHz = 1000;
        load.unreservedMemBytes = 1024 * kMB;
        // The divisors must not be 0: dividing a zero load by zero would give NaN and spoil the
        // start value.
        load.maxCpuLoadMHz = 1;
        load.maxMemLoadMB = 1;
        auto vm = MakeVm("vm-1");
        vm->configuredMemoryMB = 0;
        HostSetMap candidates{{"vm-1", {"a"}}};
        TypeTable types{{"vm-1", "Restart"}};
        NotPlacedList notPlaced;
        RecommendationList recs;
        // The capture keeps the lines of earlier rounds, so the search starts at this round's
        // text; an older line with the same load must not match.
        const size_t before = captured.Get().size();
        ChooseHosts({{vm}, Candidates(candidates, table), types, notPlaced, recs});
        ASSERT_EQ(recs.size(), 1u);
        const std::string line =
            "SPE recommendation for VM vm-1 is host a (Modified overallLoad for the host is " +
            Quillet::FormatArg(load.overallLoad).ToString() + ")\n";
        EXPECT_NE(captured.Get().find(line, before), std::string::npos)
            << line << captured.Get().substr(before);
    }
}

TEST(HostChoice, UntypedVmIsNeitherRecommendedNorReported) {
    HostLoadTable table = BuildHostLoadTable({MakeHost("a")});
    HostSetMap candidates;
    // Left empty on purpose: with a type, a VM without candidates would be reported as not placed.
    TypeTable types;
    NotPlacedList notPlaced;
    RecommendationList recs;
    ChooseHosts({{MakeVm("vm-1")}, Candidates(candidates, table), types, notPlaced, recs});
    EXPECT_TRUE(recs.empty());
    EXPECT_TRUE(notPlaced.empty());
}

TEST(HostChoice, MosselOnePerHost) {
    for (bool onePerHost : {true, false}) {
        SCOPED_TRACE(onePerHost);
        HostLoadTable table = BuildHostLoadTable({MakeHost("a")});
        HostSetMap candidates{{"m-1", {"a"}}, {"m-2", {"a"}}};
        TypeTable types{{"m-1", "Restart"}, {"m-2", "Restart"}};
        NotPlacedList notPlaced;
        RecommendationList recs;
        ChooseHostsMossel({{MakeVm("m-1"), MakeVm("m-2")}, Candidates(candidates, table), types, notPlaced,
                           recs},
                          onePerHost);
        // Both VMs have a as their one candidate. With one per host, m-1 takes it and m-2 is
        // reported; otherwise they share it.
        EXPECT_EQ(recs.size(), onePerHost ? 1u : 2u);
        ASSERT_EQ(notPlaced.size(), onePerHost ? 1u : 0u);
        if (onePerHost) {
            EXPECT_EQ(notPlaced[0].vm, "m-2");
        }
    }
}

TEST(PlacementKey, FtSecondaryGoesByItsPrimary) {
    auto vm = MakeVm("/tqfs/secondary.cfg");
    vm->vmType = Inventory::ftSecondary;
    vm->ftPairCfg = std::string("/tqfs/primary.cfg");
    // The primary's path becomes the key because the table lists it with the type for restarting a
    // secondary.
    EXPECT_EQ(GetVmPlacementKey(*vm, {{"/tqfs/primary.cfg", "FtRestartSecondary"}}),
              "/tqfs/primary.cfg");
    // With an ordinary restart the entry means the primary itself, so the secondary keeps its own
    // path.
    EXPECT_EQ(GetVmPlacementKey(*vm, {{"/tqfs/primary.cfg", "Restart"}}),
              "/tqfs/secondary.cfg");
    // The paths stay as they were and just the role changes: a primary goes by its own path, even
    // when its partner's path is listed with a secondary's type.
    vm->vmType = Inventory::ftPrimary;
    EXPECT_EQ(GetVmPlacementKey(*vm, {{"/tqfs/primary.cfg", "FtReserveSecondary"}}),
              "/tqfs/secondary.cfg");
}

}  // namespace
}  // namespace Brix::Placement
