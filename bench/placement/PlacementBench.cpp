// Places groups of VMs on hosts with the simple engine and with a plain
// greedy first-fit over the same host model, and prints the time of each,
// their ratio, the hosts over capacity and the spread of load, then a table of
// how the engine's time scales with the size.
//
//   build/bench/placement/placement_bench [rounds] [VMSxHOSTS ...]
//
// Without sizes it runs 10,000 x 64, 1,000 x 32 and 50,000 x 256.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brix/qel/placement/GroupPlacement.h"
#include "brix/qel/placement/HostModel.h"

using namespace Brix::Placement;
namespace Inventory = Brix::Inventory;

namespace {

constexpr int64_t kMB = 1048576;

class BenchSource : public PlacementSource {
  public:
    std::vector<Quillet::Ref<Inventory::Host>> GetHosts() override { return hosts; }
    HostSet GetFailoverHosts() override { return {}; }
    HostSetMap GetFailedHosts(const std::vector<std::string>&) override { return {}; }
    HostSet GetFaultDomainHosts(const std::string&) override { return {}; }
    HostSet GetMosselHosts() override { return {}; }
    std::string GetLocalHostId() override { return "host-0"; }
    std::string GetMyHostId() override { return "host-0"; }
    bool MultiFdSupport() override { return false; }
    bool ClearExecutionHistory(const std::string&) override { return true; }
    std::optional<HostSet> GetPmemDatastoreHosts(const std::string&) override {
        return std::nullopt;
    }
    std::vector<Quillet::Ref<Inventory::Host>> hosts;
};

struct Model {
    BenchSource source;
    VmList vms;
    CompatibleHostMap compatible;
    TypeTable types;
};

// Hosts of 32 cores at 2.4 GHz and 256 GB, a quarter of them already busy;
// VMs that together take about two thirds of the cluster.
Model MakeModel(int vmCount, int hostCount) {
    Model m;
    std::mt19937 random(54);
    std::vector<std::string> all;
    for (int i = 0; i < hostCount; ++i) {
        auto host = Quillet::MakeRef<Inventory::Host>("host-" + std::to_string(i));
        host->numCpuCores = 32;
        host->cpuFrequencyHz = 2400000000;
        host->totalMemoryBytes = 262144 * kMB;
        const bool busy = i % 4 == 0;
        host->cpuLoadMHz = busy ? 20000 : 2000;
        host->memLoadMB = busy ? 65536 : 8192;
        host->unreservedCpu = 32 * 2400 - (busy ? 20000 : 0);
        host->unreservedMem = (262144 - (busy ? 65536 : 0)) * kMB;
        m.source.hosts.push_back(host);
        all.push_back(host->hostId);
    }
    // Per VM demand scaled so the whole group takes ~65% of what is left.
    const double scale = 64.0 / hostCount * vmCount / 10000.0;
    std::uniform_int_distribution<int> cpu(50, 450), mem(256, 1536), vcpu(1, 4);
    // Each VM's list interned as the request preparation does.
    HostSetInterner interner;
    for (int i = 0; i < vmCount; ++i) {
        auto vm = Quillet::MakeRef<Inventory::Vm>("vm-" + std::to_string(i));
        vm->cpuRes = static_cast<int64_t>(cpu(random) / scale);
        vm->memRes = static_cast<int64_t>(mem(random) / scale);
        vm->overhead = 30 * kMB;
        vm->numCpu = vcpu(random);
        vm->configuredMemoryMB = static_cast<uint32_t>(vm->memRes * 2);
        m.vms.push_back(vm);
        m.compatible[vm->id] = interner.Intern(all);
        m.types[vm->id] = "Restart";
    }
    return m;
}

// The plain greedy first-fit: the first host, in table order, with room for
// the reservation and the overhead; the engine's load update.
RecommendationList FirstFit(const Model& m) {
    HostLoadTable table = BuildHostLoadTable(m.source.hosts);
    std::vector<std::pair<const std::string*, HostLoad*>> order;
    for (const auto& host : m.source.hosts) order.emplace_back(&host->hostId, &table[host->hostId]);
    RecommendationList recs;
    recs.reserve(m.vms.size());
    for (const auto& vm : m.vms) {
        const int64_t mem = vm->memRes * kMB + vm->overhead;
        for (auto& [id, load] : order) {
            if (load->unreservedCpuMHz < vm->cpuRes || load->unreservedMemBytes < mem) continue;
            AddVmLoad(*load, *vm);
            recs.emplace_back(vm->id, *id);
            break;
        }
    }
    return recs;
}

// 64-bit FNV-1a over every key and host in order: a change of any placement
// decision changes it.
uint64_t Digest(const RecommendationList& recs) {
    uint64_t value = 14695981039346656037ull;
    auto add = [&](const std::string& text) {
        for (unsigned char c : text) value = (value ^ c) * 1099511628211ull;
        value = (value ^ 0xff) * 1099511628211ull;
    };
    for (const auto& [key, host] : recs) {
        add(key);
        add(host);
    }
    return value;
}

// Replays the recommendations on a fresh table: the hosts over capacity and
// the least and most loaded host afterwards.
void Report(const char* name, const Model& m, const RecommendationList& recs) {
    HostLoadTable table = BuildHostLoadTable(m.source.hosts);
    std::unordered_map<std::string, const Inventory::Vm*> byId;
    for (const auto& vm : m.vms) byId[vm->id] = vm.GetPtr();
    for (const auto& [key, host] : recs) {
        AddVmLoad(table[host], *byId[key]);
    }
    int over = 0;
    double low = 1e300, high = 0, sum = 0;
    for (const auto& [id, load] : table) {
        if (load.unreservedCpuMHz < 0 || load.unreservedMemBytes < 0) ++over;
        low = std::min(low, load.overallLoad);
        high = std::max(high, load.overallLoad);
        sum += load.overallLoad;
    }
    std::printf("  %-11s placed %zu/%zu, hosts over capacity %d, load min %.3f mean %.3f max %.3f, "
                "result %016llx\n",
                name, recs.size(), m.vms.size(), over, low, sum / table.size(), high,
                static_cast<unsigned long long>(Digest(recs)));
}

template <class F>
double BestMs(int rounds, F&& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The engine's goals on one pinned core, for the sizes that have one.
const char* Goal(int vms, int hosts) {
    if (vms == 10000 && hosts == 64) return " (goal 30 ms)";
    if (vms == 50000 && hosts == 256) return " (goal 400 ms)";
    return "";
}

struct Row {
    int vms, hosts;
    double engineMs, greedyMs, walkMs;
};

Row Run(int vmCount, int hostCount, int rounds) {
    const Model model = MakeModel(vmCount, hostCount);
    RecommendationList engineRecs, greedyRecs;
    const double engineMs = BestMs(rounds, [&] {
        VmList vms = model.vms;  // the group placement takes VMs off its list
        NotPlacedList notPlaced;
        engineRecs.clear();
        BenchSource source = model.source;
        PlaceGroup({source, vms, model.compatible, model.types, notPlaced, engineRecs});
    });
    const double greedyMs = BestMs(rounds, [&] { greedyRecs = FirstFit(model); });
    // The floor of any engine that reads each VM's compatible set once.
    size_t seen = 0;
    const double walkMs = BestMs(rounds, [&] {
        for (const auto& vm : model.vms) {
            for (const auto& host : model.compatible.at(vm->id)) seen += host.size();
        }
    });
    std::printf("%d VMs x %d hosts: engine %.2f ms%s, first-fit %.2f ms, ratio %.1f, "
                "compatible-set walk %.2f ms%s\n",
                vmCount, hostCount, engineMs, Goal(vmCount, hostCount), greedyMs,
                engineMs / greedyMs, walkMs, seen ? "" : " ");
    Report("engine", model, engineRecs);
    Report("first-fit", model, greedyRecs);
    return {vmCount, hostCount, engineMs, greedyMs, walkMs};
}

void PrintScaling(const std::vector<Row>& rows) {
    std::printf("\n%8s %6s %12s %14s %9s %12s %16s\n", "VMs", "hosts", "engine ms",
                "first-fit ms", "walk ms", "us per VM", "ns per VM-host");
    for (const Row& row : rows) {
        std::printf("%8d %6d %12.2f %14.2f %9.2f %12.2f %16.2f\n", row.vms, row.hosts,
                    row.engineMs, row.greedyMs, row.walkMs, row.engineMs * 1000 / row.vms,
                    row.engineMs * 1e6 / (static_cast<double>(row.vms) * row.hosts));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::pair<int, int>> sizes;
    for (int i = 2; i < argc; ++i) {
        int vms = 0, hosts = 0;
        if (std::sscanf(argv[i], "%dx%d", &vms, &hosts) != 2 || vms <= 0 || hosts <= 0) {
            std::fprintf(stderr, "a size is VMSxHOSTS, like 10000x64: %s\n", argv[i]);
            return 2;
        }
        sizes.emplace_back(vms, hosts);
    }
    if (sizes.empty()) sizes = {{10000, 64}, {1000, 32}, {50000, 256}};
    std::vector<Row> rows;
    for (const auto& [vms, hosts] : sizes) rows.push_back(Run(vms, hosts, rounds));
    PrintScaling(rows);
    return 0;
}
