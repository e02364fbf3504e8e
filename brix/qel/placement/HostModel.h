#pragma once
// The simple engine's host model: a load figure per host for one group
// placement, and the choice of the least loaded candidate for each VM, which
// adds the VM's load to the chosen host so later VMs see it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/inventory/Host.h"
#include "brix/qel/placement/PlacementTypes.h"

namespace Brix::Placement {

struct HostLoad {
    double overallLoad = 0;
    int64_t unreservedCpuMHz = 0;
    int64_t unreservedMemBytes = 0;
    int64_t cpuFrequencyHz = 0;
    int32_t maxCpuLoadMHz = 0;
    int32_t maxMemLoadMB = 0;
};
using HostLoadTable = std::unordered_map<std::string, HostLoad>;

// The first record of a host id stays. `mossel` marks the Mossel group's log lines.
HostLoadTable BuildHostLoadTable(const std::vector<Quillet::Ref<Inventory::Host>>& hosts,
                                 bool mossel = false);

// Takes the VM's reservation and overhead off the host and adds its load.
void AddVmLoad(HostLoad& load, const Inventory::Vm& vm);

struct HostChoiceInput {
    const VmList& vms;
    const CandidateMap& candidates;  // VM id -> hosts this pass allows
    const TypeTable& types;
    HostLoadTable& table;
    NotPlacedList& notPlaced;         // the pass's list
    RecommendationList& recommended;  // the group's list
};

// Standard form. A runtime exception empties the group's recommendations and
// reports every typed VM of the pass with InvalidState.
void ChooseHosts(const HostChoiceInput& in);

// Mossel form: with `onePerHost` no host gets a second VM in this call.
void ChooseHostsMossel(const HostChoiceInput& in, bool onePerHost);

}  // namespace Brix::Placement
