#pragma once
// The notifications that feed the service object's master-only properties,
// reduced to plain values: the notifications' headers and the generated
// bindings cannot meet in one unit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brix/qel/common/AgentPeers.h"
#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Brix::Notifications {
class Bus;  // Notifications.h
}

// One VM record of a state change: its protected and unprotect-request flags,
// each unset, false or true.
struct QelVmRecord {
    std::string id;
    Quillet::Optional<bool> isProtected;
    Quillet::Optional<bool> unprotectRequest;
};

struct QelMasterFeeds {
    // A slave's state (SlaveInfo.SlaveState numbering), or its removal.
    std::function<void(const std::string& hostId, bool removed,
                       const Quillet::Optional<uint32_t>& state)>
        host;
    std::function<void(const std::string& path, int32_t changeType)> datastore;
    // The VM records of one notification, in their order.
    std::function<void(const std::vector<QelVmRecord>& records)> vms;
    // The VMs protected on a datastore that this master has locked.
    std::function<void(const std::string& path, const std::vector<std::string>& vms)>
        protectedList;
};

// Each Follow registers its listeners on the bus given (the agent's), which
// the returned object keeps; the Unfollow takes them off that bus.

// Registers the listeners until QelUnfollowMasterFeeds.
Quillet::Ref<Quillet::Object> QelFollowMasterFeeds(Brix::Notifications::Bus& bus,
                                                   const QelMasterFeeds& feeds);
void QelUnfollowMasterFeeds(Quillet::Object* listeners);

// Calls handle with each cluster state the cluster manager publishes; the
// listener is kept by the returned object.
Quillet::Ref<Quillet::Object> QelFollowClusterState(Brix::Notifications::Bus& bus,
                                                    std::function<void(uint32_t)> handle);
void QelUnfollowClusterState(Quillet::Object* listener);

// Calls handle on every cluster configuration the cluster manager applied.
Quillet::Ref<Quillet::Object> QelFollowClusterConfig(Brix::Notifications::Bus& bus,
                                                     std::function<void()> handle);
void QelUnfollowClusterConfig(Quillet::Object* listener);

// Calls handle with each state dump's writer and reason, in the order the
// dump's listeners were registered.
Quillet::Ref<Quillet::Object> QelFollowDumps(
    Brix::Notifications::Bus& bus, std::function<void(Quillet::Writer&, uint32_t)> handle);
void QelUnfollowDumps(Quillet::Object* listener);
// Asks every module on the bus for its section of a dump.
void QelPublishDump(Brix::Notifications::Bus& bus, Quillet::Writer* writer, uint32_t reason);

// The management server's marks around FT and storage moves and its
// datastore disabling, which the inventory keeps; a fault of the disabling
// reaches the caller. Empty members when the agent runs no inventory.
struct QelInventoryMarks {
    std::function<void(const std::string& vmPath)> markFt, markFtDone, markSTravin,
        markSTravinDone;
    std::function<void(const std::string& mountPath)> disableDatastore, enableDatastore;
};
// Through the inventory of peers, looked up at each call.
QelInventoryMarks QelFollowInventoryMarks(Quillet::Ref<Brix::AgentPeers> peers);

namespace Brix::Inventory {
class InventoryManager;
}

// The suspend-to-memory attributes of VMs, queued on the agent's inventory
// as one batch of VM changes. Each
// attribute is left alone (outer value absent), cleared (inner value absent)
// or set.
struct QelStmAttributes {
    std::optional<std::optional<int64_t>> startTimeUSecs;
    std::optional<std::optional<std::string>> preferredHostId;
};
void QelQueueStmAttributes(const std::vector<std::string>& vms,
                           const QelStmAttributes& attributes,
                           Brix::Inventory::InventoryManager& inventory);
