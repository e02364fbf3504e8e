/*
 * Turns a VM reservation request into one line of text and back, and into a readable form for
 * people. Serialize and Deserialize must keep the same field order, because the text carries no
 * field names.
 */
#include "brix/public/InventoryChanges.h"

#include "brix/qel/inventory/ChangeText.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;

bool VmReservationRequest::Create(const std::string& text,
                                  Quillet::Ref<VmReservationRequest>& out) {
    return Brix::Inventory::CreateFrom(text, out);
}

// "<count> " then per entry the id glued to its type and one blank, then the
// host id glued to the time.
void VmReservationRequest::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    // Assigning replaces whatever out held. An empty map gives a count of 0, which Deserialize
    // refuses.
    out = std::to_string(placementTypes.size()) + " ";
    for (const auto& [vmId, placement] : placementTypes) {
        w.Glued(vmId);
        out += std::to_string(placement) + " ";
    }
    w.Glued(hostId);
    out += std::to_string(issueTime);
}

bool VmReservationRequest::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    int32_t count = 0;
    if (!r.Number(count) || count < 1) return false;
    for (int32_t i = 0; i < count && !r.AtEnd(); ++i) {
        std::string vmId;
        int32_t placement = 0;
        if (!r.String(vmId)) return false;
        r.Number(placement);
        // Entries go into the existing map without clearing it; a repeated id keeps its last type.
        placementTypes[vmId] = placement;
    }
    if (!r.String(hostId)) return false;
    r.Number(issueTime);
    return true;
}

// Host "h1", time 7 and VM "a" of type 2 give "hostId=h1 issueTime=7 vmId=a placementType=2".
std::string VmReservationRequest::Describe() const {
    std::string out = "hostId=" + hostId + " issueTime=" + std::to_string(issueTime);
    for (const auto& [vmId, placement] : placementTypes)
        out += " vmId=" + vmId + " placementType=" + std::to_string(placement);
    return out;
}

}  // namespace Brix::Notifications
