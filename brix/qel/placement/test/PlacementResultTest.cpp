// Pins the full result of large seeded groups, so that work on the engine's
// speed cannot change a single placement decision unnoticed.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "brix/qel/placement/GroupPlacement.h"
#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

// 64-bit FNV-1a over every recommendation and not-placed record, in order.
class Digest {
  public:
    void Add(const std::string& text) {
        for (unsigned char c : text) _value = (_value ^ c) * 1099511628211ull;
        _value = (_value ^ 0xff) * 1099511628211ull;  // ends the field
    }
    uint64_t value() const { return _value; }

  private:
    uint64_t _value = 14695981039346656037ull;
};

struct Outcome {
    bool result = false;
    size_t recommended = 0;
    size_t notPlaced = 0;
    uint64_t digest = 0;
};

// Hosts of three sizes, a quarter busy; VMs taking about two thirds of the
// room, a fifth of them with a few hosts only, some with failed hosts, failover
// hosts and fault domains for pass 1 and 2, and a tail too big to fit.
// The raw generator output keeps the input the same on every library.
Outcome PlaceSeeded(int vmCount, int hostCount, bool mossel) {
    std::mt19937 random(54);
    auto pick = [&](int low, int high) { return low + static_cast<int>(random() % (high - low + 1)); };
    FakeSource source;
    source.multiFd = true;
    HostSet all;
    for (int i = 0; i < hostCount; ++i) {
        const std::string id = "host-" + std::to_string(i);
        const int cores = 16 << (i % 3);
        const bool busy = i % 4 == 0;
        auto host = MakeHost(id, busy ? 20000 : 2000, busy ? 65536 : 8192,
                             cores * 2400 - (busy ? 20000 : 0),
                             (int64_t{cores} * 8192 - (busy ? 65536 : 0)) * kMB);
        host->numCpuCores = cores;
        host->cpuFrequencyHz = 2400000000;
        host->totalMemoryBytes = int64_t{cores} * 8192 * kMB;
        source.hosts.push_back(host);
        all.insert(id);
    }
    for (int i = 0; i < hostCount; i += 5) source.failover.insert("host-" + std::to_string(i));
    const double scale = 64.0 / hostCount * vmCount / 10000.0;
    VmList vms;
    // Interned as the request preparation does: most VMs share one set.
    HostSetInterner interner;
    const SharedHostSet allHosts = interner.Intern({all.begin(), all.end()});
    CompatibleHostMap compatible;
    TypeTable types;
    for (int i = 0; i < vmCount; ++i) {
        const std::string id = "vm-" + std::to_string(i);
        const bool huge = i >= vmCount - vmCount / 50;
        // Drawn one by one: the order of a call's arguments is the compiler's.
        const int64_t memory = static_cast<int64_t>(pick(256, 1536) / scale);
        const int64_t cpu = static_cast<int64_t>(pick(50, 450) / scale) * (huge ? 400 : 1);
        auto vm = MakeVm(id, cpu, memory, 30 * kMB);
        vm->numCpu = pick(1, 4);
        vm->configuredMemoryMB = static_cast<uint32_t>(vm->memRes * 2);
        vms.push_back(vm);
        if (pick(0, 4) == 0) {
            std::vector<std::string> few;
            for (int n = pick(1, 6); n > 0; --n) few.push_back("host-" + std::to_string(pick(0, hostCount - 1)));
            compatible[id] = interner.Intern(std::move(few));
        } else {
            compatible[id] = allHosts;
        }
        if (pick(0, 9) == 0) source.failed[id] = {"host-" + std::to_string(pick(0, hostCount - 1))};
        if (pick(0, 6) == 0) {
            source.faultDomains[id] = {"host-" + std::to_string(pick(0, hostCount - 1)),
                                       "host-" + std::to_string(pick(0, hostCount - 1))};
        }
        if (pick(0, 29) != 0) types[id] = "Restart";
    }
    if (mossel) source.mosselHosts = {"host-1", "host-2", "host-3"};

    NotPlacedList notPlaced;
    RecommendationList recommended;
    const GroupInput in{source, vms, compatible, types, notPlaced, recommended};
    Outcome out;
    out.result = mossel ? PlaceMosselGroup(in) : PlaceGroup(in);
    Digest digest;
    for (const auto& [key, host] : recommended) {
        digest.Add(key);
        digest.Add(host);
    }
    for (const auto& record : notPlaced) {
        digest.Add(record.vm);
        digest.Add(record.vmStatus);
        digest.Add(record.placementType);
        digest.Add(std::to_string(static_cast<int>(record.fault)));
    }
    for (const auto& key : source.cleared) digest.Add(key);
    out.recommended = recommended.size();
    out.notPlaced = notPlaced.size();
    out.digest = digest.value();
    return out;
}

struct ResultCase {
    const char* name;
    int vms, hosts;
    bool mossel;
    Outcome expected;
};

TEST(PlacementResult, SeededGroupsKeepTheirPlacement) {
    const ResultCase cases[] = {
        {"1,000 VMs x 32 hosts", 1000, 32, false, {true, 997, 0, 8704483920679340575ull}},
        {"1,000 Mossel VMs x 32 hosts", 1000, 32, true, {true, 838, 126, 3740695720482798494ull}},
        {"3,000 VMs x 64 hosts", 3000, 64, false, {true, 2990, 0, 4184586548796617816ull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = PlaceSeeded(c.vms, c.hosts, c.mossel);
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.recommended, c.expected.recommended);
        EXPECT_EQ(got.notPlaced, c.expected.notPlaced);
        EXPECT_EQ(got.digest, c.expected.digest) << std::hex << got.digest;
    }
}

}  // namespace
}  // namespace Brix::Placement
