/*
 * Makes the record of a VM that got no host and picks the key a VM goes by in placement. Both look
 * the key up in the caller's type table; a VM that the table lacks gets a record without a type
 * name.
 */
#include "brix/qel/placement/PlacementTypes.h"

namespace Brix::Placement {

void AddNotPlacedVm(const std::string& key, const TypeTable& types, PlacementFault fault,
                    NotPlacedList& out) {
    NotPlacedVm record;
    record.vm = key;
    record.vmStatus = "VmCannotPlace";
    auto it = types.find(key);
    if (it != types.end()) record.placementType = it->second;
    record.fault = fault;
    out.push_back(std::move(record));
}

// The pair's path is the key only where the table lists it with an FT secondary type; in every
// other case the VM's own id is.
std::string GetVmPlacementKey(const Inventory::Vm& vm, const TypeTable& types) {
    if (vm.vmType == Inventory::ftSecondary && vm.ftPairCfg.IsSet()) {
        const std::string& pair = vm.ftPairCfg.GetValue();
        auto it = types.find(pair);
        if (it != types.end() &&
            (it->second == "FtRestartSecondary" || it->second == "FtReserveSecondary")) {
            return pair;
        }
    }
    return vm.id;
}

}  // namespace Brix::Placement
