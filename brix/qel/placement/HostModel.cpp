/*
 * Scores hosts by load and picks one for each VM of a pass. BuildHostLoadTable makes a record per
 * host, HostLoadIndex lets an ordered host set find those records in one sweep, and the public
 * choosers all run through the Choose template into ChooseOne. The choice is greedy and depends on
 * the order of the VMs, because ChooseOne charges each pick through AddVmLoad before the next VM
 * is looked at. Candidates and cursors hold pointers into the load table, so it has to outlive
 * them.
 */
#include "brix/qel/placement/HostModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

// The load as the log formatter writes a double ("%g"), without its printf:
// the recommendation line is logged for every VM at the default level.
class LoadText {
  public:
    // A load that is not finite leaves _size at 0; Done() is then false and ChooseOne hands the
    // plain double to the logger instead.
    explicit LoadText(double load) {
        if (!std::isfinite(load)) return;
        // Six significant digits in general form is what "%g" gives. The longest such text, as in
        // -1.23457e-308, takes 13 characters, so 32 are enough. to_chars writes no terminator,
        // which is why View() carries the length.
        const auto [end, error] =
            std::to_chars(_text, _text + sizeof _text, load, std::chars_format::general, 6);
        if (error == std::errc()) _size = static_cast<size_t>(end - _text);
    }
    bool Done() const { return _size != 0; }
    std::string_view View() const { return {_text, _size}; }

  private:
    char _text[32];
    size_t _size = 0;
};

// `type` is the key's placement type name, null when it has none.
void ChooseOne(const Inventory::Vm& vm, const std::string& key, const std::string* type,
               const CandidateList& candidates, NotPlacedList& notPlaced,
               RecommendationList& recommended, bool onePerHost, HostSet& chosenHosts) {
    QUILLET_LOG(Log(), Level::Verbose, "SPE: Processing placement for VM %1", key);
    QUILLET_LOG(Log(), Level::Info, "SPE: VM %1 has %2 compatible hosts", key,
                candidates.size());
    // Only a typed VM can be reported as not placed, since the entry needs the type; an untyped
    // one leaves nothing but a log line.
    const bool typed = type != nullptr;
    if (candidates.empty()) {
        if (typed) {
            AddNotPlacedVm(key, "VmCannotPlace", *type, PlacementFault::InsufficientResources,
                           notPlaced);
        } else {
            QUILLET_LOG(Log(), Level::Warning,
                        "SPE: VM %1 doesn't have a placement type.Skipping placement for it.",
                        key);
        }
        return;
    }
    const int64_t cpu = vm.cpuRes;
    // memRes counts megabytes while the host's balance is in bytes: 512 becomes 536870912.
    const int64_t mem = vm.memRes * 1048576;
    constexpr double kMax = std::numeric_limits<double>::max();
    double bestFit = kMax, bestFallback = kMax;
    const std::string* fitHost = nullptr;
    const std::string* fallbackHost = nullptr;
    HostLoad* fitLoad = nullptr;
    HostLoad* fallbackLoad = nullptr;
    // Two winners are kept: the least loaded host that fits the reservations and the least loaded
    // among the rest. With A at 0.5 and C at 0.2, where only A fits, A is chosen despite its
    // higher load. The comparison is strict, so of two equal loads the earlier candidate stays.
    for (const Candidate& candidate : candidates) {
        const std::string& host = *candidate.host;
        if (onePerHost && chosenHosts.count(host)) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha]: SPE : Host %1 already recommended for another MOSSEL VM. "
                        "Skipping it.",
                        host);
            continue;
        }
        if (!candidate.load) {
            QUILLET_LOG(Log(), Level::Warning,
                        "SPE: VM %1 has host %2 in it's compat map which isnot known to the "
                        "Inventory Manager.",
                        key, host);
            continue;
        }
        HostLoad& load = *candidate.load;
        // Only the reservations decide the fit; the overhead is charged to
        // the chosen host afterwards.
        if (load.unreservedCpuMHz >= cpu && load.unreservedMemBytes >= mem &&
            load.overallLoad < bestFit) {
            bestFit = load.overallLoad;
            fitHost = &host;
            fitLoad = &load;
        } else if (load.overallLoad < bestFallback) {
            bestFallback = load.overallLoad;
            fallbackHost = &host;
            fallbackLoad = &load;
        }
    }
    // A VM that fits nowhere still gets the fallback host; a lack of unreserved capacity alone
    // does not leave it unplaced.
    const std::string* host = fitHost ? fitHost : fallbackHost;
    HostLoad* load = fitHost ? fitLoad : fallbackLoad;
    // No candidate won, for instance because each was skipped above as unknown or already taken.
    if (!host) {
        if (typed) {
            AddNotPlacedVm(key, "VmCannotPlace", *type, PlacementFault::InsufficientResources,
                           notPlaced);
            QUILLET_LOG(Log(), Level::Warning,
                        "No SPE recommendation is generated for VM %1 as the compatible hosts "
                        "for the VM are not part of the hostlist that Inventory Manager knows.",
                        key);
        } else {
            QUILLET_LOG(Log(), Level::Warning,
                        "SPE: VM %1 doesn't have a placement type.Skipping placement for it.",
                        key);
        }
        return;
    }
    // Charged before the log line, which prints the load with this VM included.
    AddVmLoad(*load, vm);
    Quillet::Service::Logger* log = Log();
    if (log->IsEnabled(Level::Info)) {
        constexpr const char* kText =
            "SPE recommendation for VM %1 is host %2 (Modified overallLoad for the host is %3)";
        const LoadText text(load->overallLoad);
        if (text.Done()) {
            Quillet::Service::Log(log, Level::Info, kText, key, *host, text.View());
        } else {
            Quillet::Service::Log(log, Level::Info, kText, key, *host, load->overallLoad);
        }
    }
    if (onePerHost) chosenHosts.insert(*host);
    recommended.emplace_back(key, *host);
}

// `choose(i, chosenHosts)` chooses the host of vms[i].
template <class ChooseAt>
void Choose(const VmList& vms, const TypeTable& types, NotPlacedList& notPlaced,
            RecommendationList& recommended, ChooseAt&& choose) {
    // Made anew for each call, so the one-VM-per-host rule does not reach across passes.
    HostSet chosenHosts;
    try {
        for (size_t i = 0; i < vms.size(); ++i) choose(i, chosenHosts);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "SPE algorithm throws exception %1", e.what());
        recommended.clear();
        for (const auto& vm : vms) {
            // VMs that already had a host in this pass are reported as well, because their
            // recommendations were just dropped.
            const std::string key = GetVmPlacementKey(*vm, types);
            if (types.count(key)) {
                AddNotPlacedVm(key, types, PlacementFault::InvalidState, notPlaced);
            }
        }
    }
}

void Choose(const HostChoiceInput& in, bool onePerHost) {
    Choose(in.vms, in.types, in.notPlaced, in.recommended, [&](size_t i, HostSet& chosen) {
        const Inventory::Vm& vm = *in.vms[i];
        const std::string key = GetVmPlacementKey(vm, in.types);
        // Static so that `list` can refer to it; a VM missing from the map is handled like one
        // with an empty list. The map is searched by vm.id but the types by placement key, and the
        // two must not be mixed up.
        static const CandidateList kNone;
        auto found = in.candidates.find(vm.id);
        const CandidateList& list = found == in.candidates.end() ? kNone : found->second;
        auto type = in.types.find(key);
        ChooseOne(vm, key, type == in.types.end() ? nullptr : &type->second, list, in.notPlaced,
                  in.recommended, onePerHost, chosen);
    });
}
}  // namespace

// Stores addresses of the table's elements. An unordered_map keeps these valid when it rehashes,
// but erasing a record would leave the index with a dangling entry.
HostLoadIndex::HostLoadIndex(HostLoadTable& table) {
    _byId.reserve(table.size());
    for (auto& [id, load] : table) _byId.emplace_back(&id, &load);
    std::sort(_byId.begin(), _byId.end(),
              [](const Cursor::Entry& a, const Cursor::Entry& b) { return *a.first < *b.first; });
}

namespace {
// Host ids are short: a loop beats a call into the library's memcmp.
bool SameId(const std::string& a, const std::string& b) {
    const size_t size = a.size();
    if (size != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}
}  // namespace

// Only moves forward, and stays on a record it has found. With records a, c and d, asking for b
// stops at c and returns null; asking for c next succeeds in the first test.
HostLoad* HostLoadIndex::Cursor::Find(const std::string& host) {
    // The hosts of a compatible set are mostly the table's hosts in the same
    // order, so equality is tested first, and cheaper than the three-way compare.
    if (_at != _end && SameId(*_at->first, host)) return _at->second;
    for (; _at != _end; ++_at) {
        const int order = _at->first->compare(host);
        if (order == 0) return _at->second;
        if (order > 0) break;
    }
    return nullptr;
}

// For example, 2 vCPUs on a 2400000000 Hz host make 4800 MHz, which adds 0.1 on a host of 48000
// MHz, and 4096 MB adds 0.04 on one of 102400 MB. A fallback host's balance may drop below zero,
// after which it fails the fit test for later VMs.
void AddVmLoad(HostLoad& load, const Inventory::Vm& vm) {
    load.unreservedCpuMHz -= vm.cpuRes;
    // The overhead is already in bytes, so only memRes is scaled.
    load.unreservedMemBytes -= vm.memRes * 1048576 + vm.overhead;
    const int64_t vcpus = vm.numCpu.IsSet() ? vm.numCpu.GetValue() : 1;
    const int64_t cpuDemand = vcpus * load.cpuFrequencyHz / 1000000;
    // Neither divisor is zero for records from BuildHostLoadTable, which replaces a zero capacity.
    load.overallLoad += static_cast<double>(cpuDemand) / load.maxCpuLoadMHz;
    load.overallLoad += static_cast<double>(vm.configuredMemoryMB) / load.maxMemLoadMB;
}

HostLoadTable BuildHostLoadTable(const std::vector<Quillet::Ref<Inventory::Host>>& hosts,
                                 bool mossel) {
    HostLoadTable table;
    table.reserve(hosts.size());
    for (const auto& host : hosts) {
        HostLoad load;
        // The frequency is cut to whole MHz before it is multiplied: 16 cores at 2500000000 Hz
        // give 40000.
        load.maxCpuLoadMHz =
            static_cast<int32_t>(host->numCpuCores * (host->cpuFrequencyHz / 1000000));
        if (load.maxCpuLoadMHz == 0) load.maxCpuLoadMHz = 100000;
        load.maxMemLoadMB = static_cast<int32_t>(host->totalMemoryBytes / 1048576);
        if (load.maxMemLoadMB == 0) load.maxMemLoadMB = 102400;
        // The sum of two fractions, so a busy host can exceed 1: 10000 of 40000 MHz and 65536 of
        // 262144 MB give 0.25 + 0.25 = 0.5.
        load.overallLoad = static_cast<double>(host->cpuLoadMHz) / load.maxCpuLoadMHz +
                           static_cast<double>(host->memLoadMB) / load.maxMemLoadMB;
        load.unreservedCpuMHz = host->unreservedCpu;
        load.unreservedMemBytes = host->unreservedMem;
        load.cpuFrequencyHz = host->cpuFrequencyHz;
        table.emplace(host->hostId, load);
// The prefix is joined to the format by literal concatenation, so it has to be a string literal;
// that is why the call is written out in two branches.
#define QEL_QUICKSTATS(prefix)                                                          \
    QUILLET_LOG(Log(), Level::Verbose,                                                  \
                prefix "QuickStats for host %1, cpuLoadMHz=%2, memLoadMB=%3, "          \
                       "overallLoad=%4, unreservedCpuMHz=%5, unreservedMemBytes=%6, "   \
                       "cpuFrequencyHz=%7 maxCpuLoadMHz=%8, maxMemLoadMB=%9",           \
                host->hostId, host->cpuLoadMHz, host->memLoadMB, load.overallLoad,      \
                load.unreservedCpuMHz, load.unreservedMemBytes, load.cpuFrequencyHz,    \
                load.maxCpuLoadMHz, load.maxMemLoadMB)
        if (mossel) {
            QEL_QUICKSTATS("[mossel-ha] ");
        } else {
            QEL_QUICKSTATS("");
        }
#undef QEL_QUICKSTATS
    }
    return table;
}

void ChooseHosts(const HostChoiceInput& in) {
    Choose(in, false);
}

void ChooseHostsMossel(const HostChoiceInput& in, bool onePerHost) {
    Choose(in, onePerHost);
}

void ChoosePassHosts(const PassChoiceInput& in, bool onePerHost) {
    Choose(in.vms, in.types, in.notPlaced, in.recommended, [&](size_t i, HostSet& chosen) {
        // ChooseOne is done with the candidate list when it returns, so `candidates` may refill
        // the same list for the next index.
        ChooseOne(*in.vms[i], *in.keys[i], in.typeNames[i], in.candidates(i), in.notPlaced,
                  in.recommended, onePerHost, chosen);
    });
}

}  // namespace Brix::Placement
