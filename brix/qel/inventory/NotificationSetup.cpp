#include "brix/qel/inventory/NotificationSetup.h"

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/Notifications.h"

namespace Brix::Notifications {

namespace {
template <class... Types>
void SetupAll() {
    (Notification<Types>::Setup(), ...);
}
}  // namespace

bool Init() {
    QUILLET_LOG(Detail::GetNotificationsLogger(), Quillet::Service::Level::Verbose,
                "Setting up the notifications subsystem");
    SetupAll<VmStateChange, VmHeartbeatStateChange, VmAppStateChange, DsStateChange,
             HostStateChange, VmReservationRequest, InitialProtectedList,
             ClusterStateChange, HostAgentCnxChange, ExecutionInterrupt,
             TempenStateChange, IsolationChange, CompatListChange, DumpStateChange>();
    return true;
}

}  // namespace Brix::Notifications
