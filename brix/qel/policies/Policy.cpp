/*
 * Guards a policy's switch between enabled and disabled, and works out which halves of a
 * fault-tolerant VM pair a restart has to place. GetFtPlacementRequests has GetFtPair fetch both
 * records through the caller's lookup, then decides from their power and FT states. A VM whose
 * pair can't be found falls back to a plain failover of its own id. The FT functions keep no state
 * between calls.
 */
#include "brix/qel/policies/Policy.h"

#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Inventory::Vm;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Trivia;

namespace {

// The FT states that matter here.
using Inventory::FtStateOf;
using Inventory::VmFtState;

const char* FtStateName(int32_t state) {
    // Indexed by the numeric FT state, so the order of the names matters: 2 gives "enabled". A
    // number outside 0 to 5 gives an empty text instead of reading past the table.
    static const char* const names[] = {"notConfigured", "disabled", "enabled",
                                        "needSecondary", "starting", "running"};
    return state >= 0 && state < 6 ? names[state] : "";
}

// Every value but poweredOn counts as off, an unknown power state included.
bool IsOn(const Vm& vm) { return vm.globalPowerState == Inventory::poweredOn; }

}  // namespace

bool Policy::Enable() {
    if (_state != DISABLED) return false;
    // _state changes only after the step has succeeded, so GetState still says DISABLED while
    // OnEnable runs, and a failed step leaves the policy ready for another Enable.
    bool done = OnEnable();
    if (done) _state = ENABLED;
    return done;
}

bool Policy::Disable() {
    if (_state != ENABLED) return false;
    bool done = OnDisable();
    if (done) _state = DISABLED;
    return done;
}

void Policy::Print(Quillet::Writer& writer, int indentation) {
    WriteDumpLine(writer, indentation, "Policy", "(object)");
    WriteDumpLine(writer, indentation + 4, "_state", _state == ENABLED ? "ENABLED" : "DISABLED");
}

VmLookup InventoryVmLookup(AgentPeers& agent) {
    return [peers = Quillet::Ref<AgentPeers>(&agent)](const std::string& id,
                                                      Quillet::Ref<Vm>& out) {
        // Without an inventory the lookup answers false, which GetFtPair reports as NotFtVm and
        // GetFtPlacementRequests turns into a plain failover.
        Inventory::InventoryManager* inventory = peers->Inventory();
        return inventory && inventory->GetVmCopy(id, out);
    };
}

// Both results are cleared first, so no record from an earlier call survives. ftVm is set for each
// outcome but NotFtVm, while pairVm is set only for PairFound; check the result before using
// either.
FtPairResult GetFtPair(const std::string& vmId, Quillet::Ref<Vm>& ftVm, Quillet::Ref<Vm>& pairVm,
                       const VmLookup& lookup) {
    ftVm = nullptr;
    pairVm = nullptr;
    Quillet::Ref<Vm> vm;
    if (!lookup(vmId, vm) || !vm ||
        (vm->vmType != Inventory::ftPrimary && vm->vmType != Inventory::ftSecondary)) {
        QUILLET_LOG(GetPolicyLogger(), Trivia, "VM ID %1 is not an FT VM", vmId);
        return FtPairResult::NotFtVm;
    }
    ftVm = vm;
    if (!vm->ftPairCfg.IsSet()) {
        QUILLET_LOG(GetPolicyLogger(), Error,
                    "FT VM ID %1: does not have information about its FT pair", vmId);
        return FtPairResult::NoPairInfo;
    }
    if (!lookup(*vm->ftPairCfg, pairVm) || !pairVm) {
        // A lookup may fail after writing to its output, so the pair is cleared again to keep it
        // null for this outcome.
        pairVm = nullptr;
        QUILLET_LOG(GetPolicyLogger(), Error, "VM ID %1: FT pair %2 is not in inventory", vmId,
                    *vm->ftPairCfg);
        return FtPairResult::PairNotInInventory;
    }
    return FtPairResult::PairFound;
}

// Ids are appended to vms, which is not cleared, and type is written only when the result is true.
// The cases go by power: both off places both halves, both on places a secondary only if a half
// needs one, and one on places a secondary only if either half is enabled or needs one.
bool GetFtPlacementRequests(const std::string& vmId, std::vector<std::string>& vms,
                            PlacementType& type, const VmLookup& lookup) {
    Quillet::Ref<Vm> vm, pair;
    // A missing record, a VM that isn't FT, absent pair information and a pair outside the
    // inventory all end here, so the VM itself is still restarted.
    if (GetFtPair(vmId, vm, pair, lookup) != FtPairResult::PairFound) {
        vms.push_back(vmId);
        type = VmFailover;
        return true;
    }
    // Every text passed here must use the same eight placeholders in this order, four for the VM
    // and four for its pair. Both records are dereferenced, so it may be called only after
    // PairFound.
    auto say = [&](const char* text) {
        QUILLET_LOG(GetPolicyLogger(), Info, text, vmId,
                    Inventory::ToString(vm->globalPowerState), Inventory::ToString(vm->vmType),
                    FtStateName(vm->ftState), pair->id,
                    Inventory::ToString(pair->globalPowerState),
                    Inventory::ToString(pair->vmType), FtStateName(pair->ftState));
    };
    const bool vmOn = IsOn(*vm), pairOn = IsOn(*pair);
    if (!vmOn && !pairOn) {
        say("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power "
            "state='%6', type='%7', ft state='%8') are both off/unknown. Returning placement "
            "requests for both halves of the pair");
        vms.push_back(vmId);
        vms.push_back(pair->id);
        type = VmFailover;
        return true;
    }
    if (vmOn && pairOn) {
        // With both halves on, only needSecondary counts: a pair that is enabled and running gets
        // no placement.
        const bool vmNeeds = FtStateOf(vm->ftState) == VmFtState::needSecondary;
        const bool pairNeeds = FtStateOf(pair->ftState) == VmFtState::needSecondary;
        if (!vmNeeds && !pairNeeds) {
            say("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power "
                "state='%6', type='%7', ft state='%8') are powered on and not in need "
                "secondary state. Not returning any placement requests");
            return false;
        }
        say("VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power "
            "state='%6', type='%7', ft state='%8') is in need secondary state. Returning a "
            "placement request for the one that is in need secondary state");
        if (vmNeeds && pairNeeds)
            QUILLET_LOG(GetPolicyLogger(), Info,
                        "Both the VMs are in needSecondary state here and hence the primary "
                        "VM's placement request is aborted");
        vms.push_back(vmNeeds ? vmId : pair->id);
        type = FtRestartSecondary;
        return true;
    }
    // With one half on, enabled counts as well as needSecondary, and either half's state is
    // enough. For example, one half on and starting with the other off and disabled places
    // nothing.
    auto wants = [](const Vm& half) {
        const VmFtState state = FtStateOf(half.ftState);
        return state == VmFtState::enabled || state == VmFtState::needSecondary;
    };
    if (wants(*vm) || wants(*pair)) {
        say("VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power "
            "state='%6', type='%7', ft state='%8') differ in power state. Returning a placement "
            "request to restart the one that is not powered on as a FT secondary");
        vms.push_back(vmOn ? vmId : pair->id);
        type = FtRestartSecondary;
        return true;
    }
    say("VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power "
        "state='%6', type='%7', ft state='%8') differ in power state. However neither needs a "
        "secondary or is enabled, so not returning any placement requests");
    return false;
}

Ostik::Primitive<std::string>* MakeStringValue(const std::string& text) {
    return Ostik::Primitive<std::string>::Create(text);
}

}  // namespace Brix::Policies
