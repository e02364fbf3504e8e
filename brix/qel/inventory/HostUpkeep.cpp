// What the inventory keeps right on the host itself: the agent's resource
// pool after every connection, and lumd's saved configuration after the
// agent changed it.

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxAgentResourcePool.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxUtil.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace Brix::Inventory {

namespace {
constexpr int64_t kMinBackupIntervalUs = 600'000'000;  // ten minutes
}

// Runs again only when the parent's limit has grown past the one last applied: configured at 300
// with the parent now at 400 it goes on, with the parent at 200 it returns. A skip or an exception
// leaves both members as they were, so the next call tries again.
void InventoryManagerImpl::ConfigureResources() {
    if (_resourcesConfigured && _configuredRpMemoryLimitMb >= _parentRpMemoryLimitMb) return;
    try {
        Ref<Zund::AboutInfo> about = _hostConnection->GetAboutInfo();
        const std::string version = about ? about->version : std::string();
        // The null test comes first because the later tests read through about.
        if (!about || about->productLineId != "embeddedKorv" ||
            !KvxUtil_MatchProductVersion("5.", version, "0")) {
            QUILLET_LOG(KvxLog::Hova(), Level::Verbose,
                        "Skipping config of qel resource pool for host version %1", version);
            return;
        }
        Ref<Zund::Host::SystemResourceInfo> tree;
        HalHost::GetSystemResources(*_hostConnection, tree);
        ConfigureAgentResourcePool(tree.GetPtr(), _parentRpMemoryLimitMb,
                                   [this](Zund::Host::SystemResourceInfo* node) {
                                       HalHost::UpdateSystemResources(*_hostConnection, node);
                                   });
        // Recorded only once the update has returned without throwing; set earlier, a failed
        // attempt would make later calls return at the top.
        _resourcesConfigured = true;
        _configuredRpMemoryLimitMb = _parentRpMemoryLimitMb;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error, "Failed to configure system RP settings for qel: %1",
                    e.what());
    }
}

bool InventoryManagerImpl::RequestStateBackup() {
    Ref<KvxScheduledSingleCallback> callback;
    int64_t delaySecs;
    {
        // Both values are copied under the lock and used after it is released, so ScheduleInt is
        // not called with InventoryLock held.
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        callback = _stateBackupCallback;
        delaySecs = _backupStateDelaySecs;
    }
    // False without a callback, else what ScheduleInt returns. The delay goes from seconds to
    // microseconds: 30 becomes 30'000'000.
    return callback && callback->ScheduleInt(delaySecs * 1'000'000);
}

void InventoryManagerImpl::RunStateBackup() {
    Quillet::Service::Logger* log = InvtLogger();
    const int64_t now = MonotonicUs();
    // Zero means that no backup time has been recorded yet, so the first run is not held back.
    // With the last at 1'000'000'000 and now at 1'200'000'000, remaining is 400'000'000 and the
    // callback is booked for then.
    if (_lastStateBackupTime != 0 && now < _lastStateBackupTime + kMinBackupIntervalUs) {
        const int64_t remaining = _lastStateBackupTime + kMinBackupIntervalUs - now;
        QUILLET_LOG(log, Level::Verbose, "Delaying state backup for %1 usec", remaining);
        _stateBackupCallback->ScheduleInt(remaining);
        return;
    }
    {
        // Cleared before the sync, since the last handler below sets it again when the sync fails.
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        _stateBackupPendingOnReconnect = false;
    }
    try {
        HalHost::SyncConfiguration(*_hostConnection);
        _lastStateBackupTime = now;
    } catch (const Zund::Fault::TooManyWrites::Exception& e) {
        QUILLET_LOG(log, Level::Warning,
                    "State backup request exceeded write quota (%1),state will be saved within "
                    "one hour",
                    e.what());
        // A refusal over quota counts as an attempt: the time is recorded as after a success, and
        // the callback is booked one full interval on instead of waiting for a reconnect.
        _lastStateBackupTime = now;
        _stateBackupCallback->ScheduleInt(kMinBackupIntervalUs);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Error,
                    "State backup request failed %1, request will be re-attempted when lumd "
                    "connectivity is restored",
                    e.what());
        // _lastStateBackupTime is left alone here, so this failed attempt does not delay the next
        // run. The lock was released before the sync and is taken again just for the flag.
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        _stateBackupPendingOnReconnect = true;
    }
}

}  // namespace Brix::Inventory
