#pragma once
// The simple engine's host model: a load figure per host for one group
// placement, and the choice of the least loaded candidate for each VM, which
// adds the VM's load to the chosen host so later VMs see it.

#include <cstdint>
#include <functional>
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

// A pass's candidate host of one VM with its record in the group's load
// table; `load` is null for a host the inventory does not know. The host
// points into the group's compatibility map, which outlives the pass.
struct Candidate {
    const std::string* host;
    HostLoad* load;
};
using CandidateList = std::vector<Candidate>;  // in the order of the compatible set
using CandidateMap = std::unordered_map<std::string, CandidateList>;  // VM id -> hosts

// The table's records in host id order, so that the hosts of an ordered set
// find their records in one sweep instead of a hash lookup each.
class HostLoadIndex {
  public:
    explicit HostLoadIndex(HostLoadTable& table);

    class Cursor {
      public:
        // The record of `host`, or null; `host` must not come before the last one asked.
        HostLoad* Find(const std::string& host);

      private:
        friend class HostLoadIndex;
        using Entry = std::pair<const std::string*, HostLoad*>;
        Cursor(std::vector<Entry>::const_iterator at, std::vector<Entry>::const_iterator end)
            : _at(at), _end(end) {}
        std::vector<Entry>::const_iterator _at, _end;
    };
    // A cursor for one ordered host set.
    Cursor Sweep() const { return Cursor(_byId.begin(), _byId.end()); }

  private:
    std::vector<Cursor::Entry> _byId;
};

// The first record of a host id stays. `mossel` marks the Mossel group's log lines.
HostLoadTable BuildHostLoadTable(const std::vector<Quillet::Ref<Inventory::Host>>& hosts,
                                 bool mossel = false);

// Takes the VM's reservation and overhead off the host and adds its load.
void AddVmLoad(HostLoad& load, const Inventory::Vm& vm);

struct HostChoiceInput {
    const VmList& vms;
    const CandidateMap& candidates;  // VM id -> hosts this pass allows, with their loads
    const TypeTable& types;
    NotPlacedList& notPlaced;         // the pass's list
    RecommendationList& recommended;  // the group's list
};

// Standard form. A runtime exception empties the group's recommendations and
// reports every typed VM of the pass with InvalidState.
void ChooseHosts(const HostChoiceInput& in);

// Mossel form: with `onePerHost` no host gets a second VM in this call.
void ChooseHostsMossel(const HostChoiceInput& in, bool onePerHost);

// The same choice for a group's pass, which has resolved each VM's key and
// type already: element i of `keys` and of `typeNames` (null for a key
// without a type) belongs to vms[i], and `candidates(i)` gives the candidates
// of vms[i], valid until the next call, so that a pass may share one list
// between VMs or build each into one it reuses.
struct PassChoiceInput {
    const VmList& vms;
    const std::vector<const std::string*>& keys;
    const std::vector<const std::string*>& typeNames;
    const std::function<const CandidateList&(size_t)>& candidates;
    const TypeTable& types;
    NotPlacedList& notPlaced;
    RecommendationList& recommended;
};
void ChoosePassHosts(const PassChoiceInput& in, bool onePerHost);

}  // namespace Brix::Placement
