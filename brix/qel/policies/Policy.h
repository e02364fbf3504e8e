#pragma once
// What the policies share: the enabled or disabled state that the policy
// manager switches, and the rule that turns a restart request for a VM of
// a fault-tolerance (FT) pair into the placements of the right half or
// halves.

#include <functional>
#include <string>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Ostik {
template <class T>
class Primitive;
}

namespace Brix::Policies {

class Policy {
  public:
    enum State : int32_t { ENABLED = 0, DISABLED = 1 };

    virtual ~Policy() = default;

    // Only from the other state, and only when the step says it worked;
    // false otherwise, without calling the step.
    bool Enable();
    bool Disable();
    State GetState() const { return _state; }

    virtual void Print(Quillet::Writer& writer, int indentation);

  protected:
    virtual bool OnEnable() = 0;
    virtual bool OnDisable() = 0;

  private:
    State _state = DISABLED;
};

enum class FtPairResult : int32_t { PairFound = 0, NoPairInfo = 1, PairNotInInventory = 2, NotFtVm = 3 };

// A VM record by its id; false when the inventory has none. The inventory
// of the agent's peers, which the lookup keeps, read at each call, unless a
// test hands another.
using VmLookup = std::function<bool(const std::string&, Quillet::Ref<Inventory::Vm>&)>;
VmLookup InventoryVmLookup(AgentPeers& peers);

FtPairResult GetFtPair(const std::string& vmId, Quillet::Ref<Inventory::Vm>& ftVm,
                       Quillet::Ref<Inventory::Vm>& pairVm, const VmLookup& lookup);
// Appends to vms what a restart of vmId is to place, and the type; false
// when nothing is to be placed.
bool GetFtPlacementRequests(const std::string& vmId, std::vector<std::string>& vms,
                            PlacementType& type, const VmLookup& lookup);

// A new boxed string, with no reference taken yet.
Ostik::Primitive<std::string>* MakeStringValue(const std::string& text);

}  // namespace Brix::Policies
