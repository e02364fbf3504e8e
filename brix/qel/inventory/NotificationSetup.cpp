/*
 * Runs Setup once for each notification type on one fixed list when Init is called at start-up, so
 * their listener lists exist before modules register with them.
 */
#include "brix/qel/inventory/NotificationSetup.h"

#include "bindings/zund/zund.event.h"
#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/CompleteClusterState.h"

namespace Brix::Notifications {

namespace {
// The comma fold calls Setup on the types one after another, in the order of the template
// arguments.
template <class... Types>
void SetupAll() {
    (Notification<Types>::Setup(), ...);
}
}  // namespace

bool Init() {
    QUILLET_LOG(Detail::GetNotificationsLogger(), Quillet::Service::Level::Verbose,
                "Setting up the notifications subsystem");
    // A new notification type must be added to this list, or Init leaves its Setup uncalled.
    SetupAll<VmStateChange, VmHeartbeatStateChange, VmAppStateChange, DsStateChange,
             HostStateChange, VmReservationRequest, InitialProtectedList,
             ClusterStateChange, HostAgentCnxChange, ExecutionInterrupt,
             TempenStateChange, ClusterConfigChange, ClusterMembershipChange, IsolationChange,
             CompleteClusterStateChange, KvStoreChange, CompatListChange, DumpStateChange,
             Zund::Event::Event>();
    return true;
}

}  // namespace Brix::Notifications
