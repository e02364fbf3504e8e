#pragma once
// The inventory's record of one datastore, keyed by its root path. A copy
// holds the same values in every field.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "brix/qel/inventory/InventoryObjBase.h"
#include "quillet/system/Optional.h"

namespace Brix::Inventory {

class Datastore : public InventoryObjBase {
  public:
    explicit Datastore(std::string path) : path(std::move(path)) {
        hosts.max_load_factor(1.0f);
        accessibleHosts.max_load_factor(1.0f);
    }
    Datastore(const Datastore&) = default;

    const std::string& GetId() const override { return path; }
    void SetId(const std::string& id) override { path = id; }

    std::string path;
    std::string lumdMoId;
    bool locked = false;  // the master's view of the datastore lock
    // The master's last try to lock it met another agent's lock: that
    // agent's master (of the other side of a partition) restarts its VMs.
    bool lockedRemotely = false;
    std::unordered_set<std::string> hosts;
    uint32_t dsType = 0;
    uint32_t draloDsType = 0;
    Quillet::Optional<std::string> headPartitionPath;
    std::unordered_set<std::string> accessibleHosts;
    // An Added record of this host for it reached the listeners.
    bool localAddNotified = false;
    Quillet::Optional<std::string> inaccessibleReason;
    Quillet::Optional<uint32_t> accessGenNo;
    Quillet::Optional<std::string> membershipUuid;
};

}  // namespace Brix::Inventory
