/*
 * Keeps the VM operations manager informed of guest and application heartbeats for VMs on the
 * local host, and asks it to reset a VM when a crash or the application state calls for it. The
 * policy must be enabled and the cluster configuration must have VM monitoring on; a scan of the
 * inventory then sets the starting state and bus changes update it. A red guest heartbeat is not
 * passed on directly: it opens a quick stats subscription whose samples decide between red and
 * green. The enabled flag, the connection flag and the subscription map are shared by nearly all
 * steps, so enabling, disabling and stats deliveries are queued on the work queue.
 */
#include "brix/qel/policies/localVmMonitoringPolicy/LocalVmMonitoringPolicy.h"

#include <sstream>

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/inventory/StatsProvider.h"
#include "brix/qel/policies/LocalPolicyInventory.h"
#include "brix/qel/policies/LocalPolicySupport.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using namespace Brix::Notifications;
using Inventory::QuickStats;
using Inventory::Vm;
using Quillet::Ref;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Trivia;
using Quillet::Service::Level::Verbose;
using Quillet::Service::Level::Warning;
using VmOperations::Application;
using VmOperations::Green;
using VmOperations::Guest;
using VmOperations::GuestOsCrash;
using VmOperations::HeartbeatValue;
using VmOperations::Inactive;
using VmOperations::Red;

namespace {

// The inventory's encodings of the guest and application values.
constexpr int32_t kGuestGray = 0;
constexpr int32_t kGuestRed = 3;
// The same number as the need-reset state below, but this one is compared with appHB and the other
// with appState, so the two are not interchangeable.
constexpr int32_t kAppStatusRed = 2;
constexpr int32_t kAppStateNeedReset = 2;
// Compared with the state of a HostAgentCnxChange; any other value counts as disconnected.
constexpr uint32_t kHostAgentConnected = 2;

// Gives log text only. A value outside 0 to 3 yields an empty string instead of reading past the
// table: 3 gives "red", 4 gives "".
const char* GuestHbName(int32_t value) {
    static const char* const names[] = {"gray", "green", "yellow", "red"};
    return value >= 0 && value < 4 ? names[value] : "";
}



// The local power state wins whenever it is set, even if the global one disagrees: set locally to
// something other than poweredOn, the VM counts as off although globalPowerState is poweredOn.
bool IsPoweredOn(const Vm& vm) {
    return vm.localPowerState.IsSet() ? vm.localPowerState.GetValue() == Inventory::poweredOn
                                      : vm.globalPowerState == Inventory::poweredOn;
}

// An unset value matches nothing, so a missing application state or heartbeat is not taken for red
// or need-reset.
bool IsSetTo(const Quillet::Optional<int32_t>& value, int32_t expected) {
    return value.IsSet() && value.GetValue() == expected;
}

// Writes exactly the bytes given, by length; callers supply their own line breaks.
void Raw(Quillet::Writer& writer, const std::string& text) {
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}


Quillet::Service::Logger* Log() { return GetPolicyLogger(); }

}  // namespace

// Every listener base gets the same work queue. Nothing is subscribed here: cluster configuration
// changes arrive only after StartClusterConfigListener, the rest only once the policy is enabled.
LocalVmMonitoringPolicy::LocalVmMonitoringPolicy(
    Brix::WorkQueue* workQueue, VmOperations::VmOperationsManager* vmOpManager,
    ClusterConfigCache* clusterConfigCache, Notifications::Bus& bus)
    : QueueingListener<ClusterConfigChange>(workQueue),
      QueueingListener<VmHeartbeatStateChange>(workQueue),
      QueueingListener<VmAppStateChange>(workQueue),
      QueueingListener<HostAgentCnxChange>(workQueue),
      QueueingListener<VmStateChange>(workQueue),
      QueueingListener<DsStateChange>(workQueue),
      _workQueue(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _bus(&bus),
      _lock(new KvxMutex("LocalVmMonitoringPolicy", 0)) {}

// The configuration listener is independent of enabling and disabling, so it is dropped here; the
// others are dropped by DisableStep and StopMonitoringAll.
LocalVmMonitoringPolicy::~LocalVmMonitoringPolicy() { StopClusterConfigListener(); }

// Kept apart from EnableStep so that the provider is refreshed even while the policy is disabled;
// ProcessVmMonitoringChange then returns without touching any VM.
void LocalVmMonitoringPolicy::StartClusterConfigListener() {
    QUILLET_LOG(Log(), Verbose,
                "Starting ClusterConfigNotification listener for local VM Monitoring policy.");
    Listen<ClusterConfigChange>(*_bus, this, true);
}

void LocalVmMonitoringPolicy::StopClusterConfigListener() {
    QUILLET_LOG(Log(), Verbose,
                "Stopping ClusterConfigNotification listener for local VMMonitoring policy.");
    Listen<ClusterConfigChange>(*_bus, this, false);
}

// Only queues the work, so true means the step was accepted, not that monitoring has begun. The
// captured reference keeps the policy alive until the step has run.
bool LocalVmMonitoringPolicy::OnEnable() {
    Ref<LocalVmMonitoringPolicy> self(this);
    _workQueue->Enqueue([self] { self->EnableStep(); });
    return true;
}

// As with OnEnable, monitoring may still be active when this returns, because the actual stop
// happens in the queued step.
bool LocalVmMonitoringPolicy::OnDisable() {
    Ref<LocalVmMonitoringPolicy> self(this);
    _workQueue->Enqueue([self] { self->DisableStep(); });
    return true;
}

// The order matters: ProcessVmMonitoringChange does nothing unless _isEnabled is already true, and
// it sees monitoring as off unless UpdateConfigProvider has fetched a provider first.
void LocalVmMonitoringPolicy::EnableStep() {
    QUILLET_LOG(Log(), Verbose, "Enabling local VM Monitoring policy.");
    _isEnabled = true;
    // These two listeners follow the enabled state alone. The other three in
    // SetMonitoringListeners also depend on the cluster setting.
    Listen<VmHeartbeatStateChange>(*_bus, this, true);
    Listen<VmAppStateChange>(*_bus, this, true);
    UpdateConfigProvider();
    ProcessVmMonitoringChange();
}

// The flag is cleared before anything else so that a batch handled after this step is rejected by
// MayProcess and cannot restart monitoring for a VM.
void LocalVmMonitoringPolicy::DisableStep() {
    QUILLET_LOG(Log(), Verbose, "Disabling local VM monitoring policy.");
    _isEnabled = false;
    Listen<VmHeartbeatStateChange>(*_bus, this, false);
    Listen<VmAppStateChange>(*_bus, this, false);
    StopMonitoringAll();
}

// The batch is only a trigger and its contents are ignored. The current configuration is read from
// the cache, so several changes in one batch cost a single pass.
void LocalVmMonitoringPolicy::HandleChanges(const std::vector<Ref<ClusterConfigChange>>&) {
    QUILLET_LOG(Log(), Verbose,
                "Processing a ClusterConfigChange. Calling ProcessVmMonitoringChange as a result");
    UpdateConfigProvider();
    ProcessVmMonitoringChange();
}

// Fetches the provider from the cache and hands the same one to the manager, so both judge VMs by
// the same settings. Without a provider the manager is left as it was and IsMonitoringOn answers
// false until a later ClusterConfigChange brings one.
void LocalVmMonitoringPolicy::UpdateConfigProvider() {
    QUILLET_LOG(Log(), Verbose, "Updating configProvider from the clusterConfigCache");
    _clusterConfigCache->GetVmMonitoringConfigProvider(_configProvider);
    if (_configProvider) {
        _vmOpManager->SetVmMonitoringConfigProvider(_configProvider.GetPtr());
    } else {
        QUILLET_LOG(Log(), Verbose,
                    "VmMonitoringConfigProvider isn't initialized yet. Wait for "
                    "ClusterConfigChange.");
    }
}

// A missing provider counts as monitoring switched off, which lets callers use this before the
// configuration has arrived.
bool LocalVmMonitoringPolicy::IsMonitoringOn() {
    return _configProvider && _configProvider->IsVmMonitoringEnabled();
}

// The result is never null, and callers dereference it without a check. Default settings stand in
// both when there is no provider and when the provider leaves the pointer empty for this VM.
std::shared_ptr<LocalVmMonitoringPolicy::Settings> LocalVmMonitoringPolicy::GetSettings(
    const std::string& vmId) {
    std::shared_ptr<Settings> settings;
    if (_configProvider) _configProvider->GetVmMonitoringSettings(vmId, settings);
    if (!settings) settings = std::make_shared<Settings>();  // both kinds off
    return settings;
}

// Runs on enabling and again on each configuration batch. The full rescan is what applies changed
// per-VM settings, including stopping a kind of monitoring that was just turned off for one VM.
void LocalVmMonitoringPolicy::ProcessVmMonitoringChange() {
    if (!_isEnabled) return;
    QUILLET_LOG(Log(), Info, "Updating VM monitoring cluster configuration");
    if (!IsMonitoringOn())
        StopMonitoringAll();
    else
        InitializeVmMonitoring();
}

void LocalVmMonitoringPolicy::SetMonitoringListeners(bool on) {
    Listen<HostAgentCnxChange>(*_bus, this, on);
    Listen<VmStateChange>(*_bus, this, on);
    Listen<DsStateChange>(*_bus, this, on);
}

// Brings the manager in line with the inventory for each VM on this host, treating guest and
// application monitoring separately. For each kind the first matching branch wins, so the order of
// the tests is part of the behaviour.
void LocalVmMonitoringPolicy::InitializeVmMonitoring() {
    QUILLET_LOG(Log(), Info, "Initializing VM monitoring ...");
    // Subscribed before the inventory is read, so that a change made during the scan still arrives
    // as an event.
    SetMonitoringListeners(true);
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    // Later values come from HostAgentCnxChange, which reports changes only, so the starting value
    // has to be read here.
    _isConnected = inventory.IsConnected();
    std::vector<Ref<Vm>> vms;
    inventory.GetVmsOnHost(inventory.GetLocalHostId(), vms);
    for (const Ref<Vm>& vm : vms) {
        const std::string& id = vm->id;
        // An unset heartbeat is treated as gray, which ends in the green branch below and not in a
        // stats subscription.
        const int32_t guest = vm->guestHB.IsSet() ? vm->guestHB.GetValue() : kGuestGray;
        const bool crashed = vm->guestKernelCrashed.IsSet() && vm->guestKernelCrashed.GetValue();
        std::shared_ptr<Settings> settings = GetSettings(id);
        // A VM that is not running has no heartbeat to lose, so both kinds are stopped whatever
        // its settings say.
        if (!IsPoweredOn(*vm)) {
            StopMonitoringAppHeartbeat(id);
            StopMonitoringGuestHeartbeat(id);
            continue;
        }
        // Example: a connected VM with guest heartbeat 3 and the crash flag set takes the crash
        // branch, so no stats are requested for it. With the flag clear, the same heartbeat leads
        // to a subscription.
        if (!settings->vmMonitoringEnabled) {
            StopMonitoringGuestHeartbeat(id);
        } else if (!_isConnected) {
            // Without a connection the inventory's heartbeat is not acted on: even a VM recorded
            // as red is reported green, and its stats are dropped so that they cannot report red
            // afterwards.
            UnsubscribeFromStats(id);
            _vmOpManager->MonitorHeartbeat(id, Guest, Green, crashed);
        } else if (crashed) {
            QUILLET_LOG(Log(), Info, "GOSdump monitoring via RequestHeartbeatMonitoring");
            _vmOpManager->MonitorHeartbeat(id, GuestOsCrash, Inactive, true);
        } else if (guest == kGuestRed) {
            QUILLET_LOG(Log(), Info, "SubscribeForQuickStats");
            SubscribeForQuickStats(id);
        } else {
            // Unsubscribing comes first so that a sample already queued cannot overwrite this
            // green with an older red verdict.
            UnsubscribeFromStats(id);
            _vmOpManager->MonitorHeartbeat(id, Guest, Green, false);
        }
        const bool needReset = IsSetTo(vm->appState, kAppStateNeedReset);
        auto needResetAction = [&] {
            QUILLET_LOG(Log(), Info, "Application state for VM %1 is appStateNeedReset", id);
            _vmOpManager->ImmediateReset(id);
        };
        // Need-reset is tested before the crash flag, so a crashed guest still gets its
        // application reset request. A crash without red or need-reset sends nothing, leaving the
        // manager's application state as it is.
        if (!settings->appMonitoringEnabled) {
            StopMonitoringAppHeartbeat(id);
        } else if (!_isConnected) {
            _vmOpManager->MonitorHeartbeat(id, Application, Green, crashed);
        } else if (IsSetTo(vm->appHB, kAppStatusRed)) {
            _vmOpManager->MonitorHeartbeat(id, Application, Red, crashed);
            QUILLET_LOG(Log(), Info, "Application monitoring heartbeat for VM %1 is RED", id);
            if (needReset) needResetAction();
        } else if (needReset) {
            needResetAction();
        } else if (crashed) {
            QUILLET_LOG(Log(), Info, "Not requesting app hb monitoring as GOS has crashed");
        } else {
            _vmOpManager->MonitorHeartbeat(id, Application, Green, false);
        }
    }
}

// Common gate of the heartbeat, application and VM state handlers. The text is logged only when
// monitoring is on but the connection is missing; a disabled policy drops batches silently.
bool LocalVmMonitoringPolicy::MayProcess(const char* disconnectedText) {
    if (!_isEnabled || !IsMonitoringOn()) return false;
    if (!_isConnected) {
        QUILLET_LOG(Log(), Info, disconnectedText);
        return false;
    }
    return true;
}

// Handles each change in three stages: crash flag, guest heartbeat, application heartbeat. The
// crash result of the first stage steers the other two. VMs that LookupVm does not find are
// skipped.
void LocalVmMonitoringPolicy::HandleChanges(
    const std::vector<Ref<VmHeartbeatStateChange>>& changes) {
    if (!MayProcess("Disconnected from lumd. Skip processing VM heartbeat changes.")) return;
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    for (const Ref<VmHeartbeatStateChange>& change : changes) {
        const std::string& id = change->vmId;
        std::shared_ptr<Settings> settings = GetSettings(id);
        Ref<Vm> vm;
        if (!inventory.LookupVm(id, vm) || !vm) {
            QUILLET_LOG(Log(), Trivia, "Vm %1 is not on local host. Skip localVmMonitoring.", id);
            continue;
        }
        // The inventory gives the starting value and the change overrides it when it carries the
        // flag and guest monitoring is on. Example: inventory true and change false gives false,
        // so a guest heartbeat in the same change is processed.
        bool crashed = vm->guestKernelCrashed.IsSet() && vm->guestKernelCrashed.GetValue();
        QUILLET_LOG(Log(), Verbose, "VM %1: VM inventory cache : GuestKernelCrashed is %2", id,
                    BoolText(crashed));
        if (change->guestKernelCrashed.IsSet() && settings->vmMonitoringEnabled) {
            crashed = change->guestKernelCrashed.GetValue();
            QUILLET_LOG(Log(), Verbose, "VM %1: New Change : GuestKernelCrashed is %2", id,
                        BoolText(crashed));
            HovaOptions options;
            _clusterConfigCache->GetHovaOptions(options);
            // When waiting for a dump, both setting and clearing of the flag are passed on, so the
            // manager can start or end its crash watch. Otherwise only a crash needs action, and
            // the VM is reset at once.
            if (options.waitForDumpOnGosCrash) {
                QUILLET_LOG(Log(), Verbose, "guestKerneCrashed transitioned to %1 for VM %2",
                            BoolText(crashed), id);
                _vmOpManager->MonitorHeartbeat(id, GuestOsCrash, Inactive, crashed);
            } else if (crashed) {
                QUILLET_LOG(Log(), Verbose, "Immediately resetting VM %1 because of GOS crash", id);
                _vmOpManager->ImmediateReset(id);
            }
        }
        // Only the guest heartbeat is held back by a crash. The application heartbeat further down
        // is still reported, together with the crash flag.
        if (crashed) {
            QUILLET_LOG(Log(), Verbose,
                        "VM %1: Supressing dozavur heartbeat changes because GOS crashed flag is "
                        "%2",
                        id, BoolText(true));
        } else if (change->guestHB.IsSet() && settings->vmMonitoringEnabled) {
            const int32_t guest = change->guestHB.GetValue();
            QUILLET_LOG(Log(), Verbose, "VM %1: guest heartbeat transitioned to %2", id,
                        GuestHbName(guest));
            // Everything but red counts as alive: yellow (2) and gray (0) drop the subscription
            // and are reported as green, just as 1 is.
            if (guest == kGuestRed) {
                SubscribeForQuickStats(id);  // reported once the statistics confirm it
            } else {
                UnsubscribeFromStats(id);
                _vmOpManager->MonitorHeartbeat(id, Guest, Green, false);
                QUILLET_LOG(Log(), Verbose, "VM %1: guest OS heartbeat transitioned to %2", id,
                            GuestHbName(guest));
            }
        }
        if (change->appHB.IsSet() && settings->appMonitoringEnabled) {
            const HeartbeatValue value = change->appHB.GetValue() == kAppStatusRed ? Red : Green;
            _vmOpManager->MonitorHeartbeat(id, Application, value, crashed);
            QUILLET_LOG(Log(), Verbose, "VM %1: application heartbeat transitioned to %2", id,
                        static_cast<int32_t>(value));
        }
    }
}

// Holds at most one subscription per VM, so repeated red heartbeats do not add more. The return
// value tells whether a new entry was made; the provider's own answer is only logged.
bool LocalVmMonitoringPolicy::SubscribeForQuickStats(const std::string& vmId) {
    if (_statsSubscriptions.count(vmId)) return false;
    // The flag is shared between the map and the callback. Ending the subscription sets it to
    // false, and a later one for the same VM gets a fresh flag, so late samples of the old one
    // stay ignored.
    auto alive = std::make_shared<bool>(true);
    _statsSubscriptions[vmId] = alive;
    bool answer = false;
    if (Inventory::StatsProvider* provider = _vmOpManager->PolicyInventory().GetStatsProvider()) {
        Ref<LocalVmMonitoringPolicy> self(this);
        answer = provider->SubscribeForQuickStats(
            vmId, [self, alive](const std::string& id, QuickStats* stats,
                                Quillet::Exception* error) {
                self->QueueQuickStats(alive, id, stats, error);
            });
    }
    QUILLET_LOG(Log(), Verbose, "Subscribed %1 for stats: %2", vmId, BoolText(answer));
    return true;
}

// Clears the flag before the map lets go of it, which silences samples already queued. The
// provider is told even if no entry existed, so callers need not check first.
bool LocalVmMonitoringPolicy::UnsubscribeFromStats(const std::string& vmId) {
    auto found = _statsSubscriptions.find(vmId);
    const bool existed = found != _statsSubscriptions.end();
    if (existed) {
        *found->second = false;
        _statsSubscriptions.erase(found);
    }
    if (Inventory::StatsProvider* provider = _vmOpManager->PolicyInventory().GetStatsProvider())
        provider->UnsubscribeQuickStats(vmId);
    QUILLET_LOG(Log(), Verbose, "Unsubscribed %1 from stats", vmId);
    return existed;
}

// Receives the provider's callback and moves it to the work queue. The error is reduced to its
// text and a flag, and the stats are held by reference, so the queued step does not depend on the
// raw pointers passed in.
void LocalVmMonitoringPolicy::QueueQuickStats(const std::shared_ptr<bool>& alive,
                                              const std::string& vmId, QuickStats* stats,
                                              Quillet::Exception* error) {
    const bool failed = error != nullptr;
    std::string text = failed ? error->GetMessage() : std::string();
    Ref<QuickStats> held(stats);
    Ref<LocalVmMonitoringPolicy> self(this);
    _workQueue->Enqueue([self, alive, vmId, held, text, failed] {
        self->ProcessQuickStats(alive, vmId, held, text, failed);
    });
}

// Turns one sample into a guest heartbeat report. The subscription stays open afterwards, so later
// samples can change red back to green until the VM is unsubscribed.
void LocalVmMonitoringPolicy::ProcessQuickStats(const std::shared_ptr<bool>& alive,
                                                const std::string& vmId,
                                                const Ref<QuickStats>& stats,
                                                const std::string& error, bool failed) {
    if (!*alive) return;  // unsubscribed since the delivery was queued
    if (failed) {
        QUILLET_LOG(Log(), Warning, "No heartbeat quick stats are available for VM:%1, %2", vmId,
                    error);
        return;
    }
    const QuickStatsVerdict verdict = EvaluateQuickStats(vmId, stats.GetPtr());
    if (verdict == QuickStatsVerdict::NoReport) return;
    Ref<Vm> vm;
    if (!_vmOpManager->PolicyInventory().GetVm(vmId, vm) || !vm) {
        QUILLET_LOG(Log(), Verbose, "VM %1 is no longer in inventory. Skip processing quickstats",
                    vmId);
        return;
    }
    const bool crashed = vm->guestKernelCrashed.IsSet() && vm->guestKernelCrashed.GetValue();
    const HeartbeatValue value = verdict == QuickStatsVerdict::Red ? Red : Green;
    QUILLET_LOG(Log(), Info, "Quick stats guest QS heartbeat for VM:%1, is %2guestKernelCrashed is %3",
                vmId, static_cast<int32_t>(value), BoolText(crashed));
    _vmOpManager->MonitorHeartbeat(vmId, Guest, value, crashed);
}

// Incomplete or invalid samples give Green, so missing data is never taken for a failure. Too
// short an uptime gives NoReport, which leaves the manager's state alone. Example with minUpTime
// 120 and hbValue 0: uptime 90 gives NoReport, uptime 120 gives Red.
LocalVmMonitoringPolicy::QuickStatsVerdict LocalVmMonitoringPolicy::EvaluateQuickStats(
    const std::string& vmId, QuickStats* stats) {
    auto incomplete = [&](const char* text) {
        QUILLET_LOG(Log(), Warning, text, vmId);
        return QuickStatsVerdict::Green;
    };
    Inventory::VmQuickStats* vmStats = stats ? stats->vmStats.GetPtr() : nullptr;
    if (!vmStats) return incomplete("Heartbeat quick stats are incomplete (vmStats). VM:%1");
    if (!vmStats->hbValue.IsSet())
        return incomplete("Heartbeat quick stats are incomplete (hbValue). VM:%1");
    // The interval serves only as a validity check and does not enter the verdict.
    if (!stats->sampleInterval.IsSet())
        return incomplete("Heartbeat quick stats are incomplete (sampleInterval). VM:%1");
    if (stats->sampleInterval.GetValue() <= 0)
        return incomplete("Heartbeat quick stats have invalid sampleInterval. VM:%1");
    if (!vmStats->uptime.IsSet())
        return incomplete("Heartbeat quick stats are incomplete (uptime). VM:%1");
    // Read anew for each sample, because monitoring may have been turned off or minUpTime changed
    // since the subscription was made.
    std::shared_ptr<Settings> settings = GetSettings(vmId);
    const int32_t uptime = vmStats->uptime.GetValue();
    if (!settings->vmMonitoringEnabled || uptime < settings->minUpTime) {
        QUILLET_LOG(Log(), Verbose, "Insufficient uptime (%1 sec). VM:%2", uptime, vmId);
        return QuickStatsVerdict::NoReport;
    }
    if (vmStats->hbValue.GetValue() == 0) {
        QUILLET_LOG(Log(), Verbose, "Guest heartbeat is lost (red). VM:%1", vmId);
        return QuickStatsVerdict::Red;
    }
    return QuickStatsVerdict::Green;
}

// A state of 2 requests a reset, and any other reported state withdraws a pending request. A
// change without an application state does neither.
void LocalVmMonitoringPolicy::HandleChanges(const std::vector<Ref<VmAppStateChange>>& changes) {
    if (!MayProcess("Disconnected from lumd. Skip processing VM app state changes.")) return;
    for (const Ref<VmAppStateChange>& change : changes) {
        std::shared_ptr<Settings> settings = GetSettings(change->vmId);
        if (!change->appState.IsSet() || !settings->appMonitoringEnabled) continue;
        if (change->appState.GetValue() == kAppStateNeedReset)
            _vmOpManager->ImmediateReset(change->vmId);
        else
            _vmOpManager->CancelImmediateReset(change->vmId);
    }
}

// The flag is stored before the early return because MayProcess reads it for the other handlers.
// Losing the connection also drops every stats subscription, so no sample queued earlier can
// report red.
void LocalVmMonitoringPolicy::HandleChanges(const std::vector<Ref<HostAgentCnxChange>>& changes) {
    if (!_isEnabled || !IsMonitoringOn() || changes.empty()) return;
    _isConnected = changes.front()->state == kHostAgentConnected;
    if (_isConnected) return;
    QUILLET_LOG(Log(), Info, "Lost connection to the host agent");
    MoveAllVmsToHeartbeatState(Green, false);  // nothing counts as failing while lumd is away
}

// Removal, a power state other than on, or leaving this host each stop both kinds of monitoring,
// and they take precedence over an arrival in the same change. An unset power state does not count
// as off.
void LocalVmMonitoringPolicy::HandleChanges(const std::vector<Ref<VmStateChange>>& changes) {
    if (!MayProcess("Disconnected from lumd. Skip processing changes.")) return;
    for (const Ref<VmStateChange>& change : changes) {
        const std::string& id = change->id;
        const bool off = change->pwrState.IsSet() && change->pwrState.GetValue() != Inventory::poweredOn;
        const bool left = change->pwrLocalHost.IsSet() && !change->pwrLocalHost.GetValue();
        const bool removed = change->removed.IsSet() && change->removed.GetValue();
        if (removed || off || left) {
            StopMonitoringAppHeartbeat(id);
            StopMonitoringGuestHeartbeat(id);
        } else if (change->pwrLocalHost.IsSet()) {
            Ref<Vm> vm;
            if (!_vmOpManager->PolicyInventory().GetVm(id, vm) || !vm) {
                QUILLET_LOG(Log(), Verbose, "Vm %1 has been removed. Skipping", id);
                continue;
            }
            // A VM now running here is fed through the normal heartbeat handler with the
            // inventory's value, so a red one still goes through the stats check. The change
            // carries no crash flag, so that handler uses the inventory's.
            Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange());
            heartbeat->vmId = id;
            heartbeat->guestHB = vm->guestHB.IsSet() ? vm->guestHB.GetValue() : kGuestGray;
            HandleChanges(std::vector<Ref<VmHeartbeatStateChange>>{heartbeat});
        }
    }
}

// The set of inaccessible datastores is kept up to date even while monitoring is off; only the
// reaction at the end requires it to be on. Changes that name a host, or lack the accessibility or
// the id, are passed over.
void LocalVmMonitoringPolicy::HandleChanges(const std::vector<Ref<DsStateChange>>& changes) {
    if (!_isConnected) {
        QUILLET_LOG(Log(), Info, "Disconnected from lumd. Skip processing changes.");
        return;
    }
    std::unordered_set<std::string> nowAccessible;
    for (const Ref<DsStateChange>& change : changes) {
        if (!change->hostId.empty() || change->changeType != DsStateChange::Updated ||
            !change->accessible.IsSet() || !change->lumdMoId.IsSet())
            continue;
        const bool accessible = change->accessible.GetValue();
        const std::string& id = change->lumdMoId.GetValue();
        QUILLET_LOG(Log(), Verbose, "Datastore access update: isAccessible=%1 datastore=%2",
                    BoolText(accessible), change->path);
        // Only a datastore recorded earlier as inaccessible counts as recovered. If the first news
        // about it is that it is accessible, erase returns 0 and nothing follows.
        if (!accessible)
            _inaccessibleDatastores.insert(id);
        else if (_inaccessibleDatastores.erase(id))
            nowAccessible.insert(id);
    }
    if (!nowAccessible.empty() && _isEnabled && IsMonitoringOn())
        ProcessAccessibleDatastores(nowAccessible);
}

// Replays the inventory's current state through the usual handlers for VMs on the recovered
// datastores. The map is keyed by VM id, so a VM using two of them is handled once.
void LocalVmMonitoringPolicy::ProcessAccessibleDatastores(
    const std::unordered_set<std::string>& datastores) {
    Ref<VmOperations::VmcpConfigProvider> vmcp;
    _clusterConfigCache->GetVmcpConfigProvider(vmcp);
    std::map<std::string, Ref<Vm>> vms;
    FindVmsOnDatastores(_vmOpManager->PolicyInventory(), std::set<std::string>(datastores.begin(), datastores.end()), vms);
    std::vector<Ref<VmAppStateChange>> appChanges;
    std::vector<Ref<VmHeartbeatStateChange>> heartbeatChanges;
    for (const auto& [id, vm] : vms) {
        if (vmcp && vmcp->IsVmcpEnabled()) {
            Ref<VmOperations::VmcpConfigProvider::Settings> vmcpSettings;
            vmcp->GetVmcpSettings(id, vmcpSettings);
            if (vmcpSettings && vmcpSettings->vmReactionOnAPDCleared.IsSet() &&
                vmcpSettings->vmReactionOnAPDCleared.GetValue() == "reset") {
                QUILLET_LOG(Log(), Verbose,
                            "VMCP reset is enabled on this VM. So skip processing datastore "
                            "access change for VM %1",
                            id);
                continue;  // component protection resets it
            }
        }
        // Each VM gets one kind of change: a pending application reset takes the place of the
        // heartbeat replay. Otherwise an unset heartbeat is replayed as gray, which the handler
        // reports as green.
        if (GetSettings(id)->appMonitoringEnabled && IsSetTo(vm->appState, kAppStateNeedReset)) {
            Ref<VmAppStateChange> change(new VmAppStateChange());
            change->vmId = id;
            change->appState = kAppStateNeedReset;
            appChanges.push_back(change);
        } else {
            Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange());
            change->vmId = id;
            change->guestHB = vm->guestHB.IsSet() ? vm->guestHB.GetValue() : kGuestGray;
            heartbeatChanges.push_back(change);
        }
    }
    if (!appChanges.empty()) HandleChanges(appChanges);
    if (!heartbeatChanges.empty()) HandleChanges(heartbeatChanges);
}

// Stats go first, so that no queued sample can report a heartbeat after the manager has been told
// Inactive.
void LocalVmMonitoringPolicy::StopMonitoringGuestHeartbeat(const std::string& vmId) {
    UnsubscribeFromStats(vmId);
    _vmOpManager->MonitorHeartbeat(vmId, Guest, Inactive, false);
    QUILLET_LOG(Log(), Info, "Stopped monitoring GUEST heartbeat for VM %1", vmId);
}

void LocalVmMonitoringPolicy::StopMonitoringAppHeartbeat(const std::string& vmId) {
    _vmOpManager->MonitorHeartbeat(vmId, Application, Inactive, false);
    QUILLET_LOG(Log(), Info, "Stopped monitoring APP heartbeat for VM %1", vmId);
}

// Ends the subscriptions directly instead of calling UnsubscribeFromStats, which erases from the
// map and would invalidate this loop's iterator. The two calls at the end name no VM and set the
// guest and application state for all of them.
void LocalVmMonitoringPolicy::MoveAllVmsToHeartbeatState(HeartbeatValue value, bool crashed) {
    Inventory::StatsProvider* provider = _vmOpManager->PolicyInventory().GetStatsProvider();
    for (auto& [id, alive] : _statsSubscriptions) {
        if (provider) provider->UnsubscribeQuickStats(id);
        *alive = false;
        QUILLET_LOG(Log(), Verbose, "Unsubscribed %1 from stats", id);
    }
    _statsSubscriptions.clear();
    QUILLET_LOG(Log(), Info, "Moving all VMs into heartbeat state %1", static_cast<int32_t>(value));
    _vmOpManager->MonitorHeartbeat(Guest, value, crashed);
    _vmOpManager->MonitorHeartbeat(Application, value, crashed);
}

// Also runs when the configuration turns monitoring off while the policy stays enabled. The
// heartbeat and application listeners then remain subscribed, and MayProcess discards what they
// deliver.
void LocalVmMonitoringPolicy::StopMonitoringAll() {
    SetMonitoringListeners(false);
    MoveAllVmsToHeartbeatState(Inactive, false);
    QUILLET_LOG(Log(), Info, "Stopped monitoring all heartbeats");
}

// Writes two parts: a plain text section on the monitoring settings, present only when there is a
// provider, and then an indented dump of the object itself.
void LocalVmMonitoringPolicy::Print(Quillet::Writer& writer, int indentation) {
    KvxMutex::Locker hold(_lock.GetPtr());
    Raw(writer, "\nMODULE=VMAPPMONITORING\n");
    if (_configProvider) {
        Raw(writer, "MaxIoStatsSamples = " + std::to_string(_configProvider->GetMaxIoStatsSamples()) + "\n");
        Raw(writer, "IoStatsInterval = " + std::to_string(_configProvider->GetIoStatsInterval()) + "\n");
        Raw(writer, std::string("IsVmMonitoringEnabled = ") +
                        (_configProvider->IsVmMonitoringEnabled() ? "1" : "0") + "\n");
        // A subscription exists from a red guest heartbeat until it is dropped, so the size of the
        // map serves as the number of red VMs, including those not yet confirmed by a sample.
        if (!_statsSubscriptions.empty()) {
            Raw(writer, std::to_string(_statsSubscriptions.size()) + " VMs have a red heartbeat\n");
            for (const auto& [id, alive] : _statsSubscriptions) {
                std::shared_ptr<Settings> s = GetSettings(id);
                std::ostringstream line;
                line << "***\nVMId = " << id << "\nisGuestMonitoringEnabled="
                     << s->vmMonitoringEnabled << " isAppMonitoringEnabled=" << s->appMonitoringEnabled
                     << " failureInterval=" << s->failureInterval << " minUptime=" << s->minUpTime
                     << " maxFailures=" << s->maxFailures << " maxFailureWindow=" << s->maxFailureWindow
                     << "\n";
                Raw(writer, line.str());
            }
        }
    }
    WriteDumpLine(writer, indentation, "LocalVmMonitoringPolicy", "object");
    // Members sit four columns deeper than the object, and their own contents four more: an
    // indentation of 0 gives 4 and 8.
    const int inner = indentation + 4;
    WriteDumpLine(writer, inner, "_workQueue", "");
    Brix::WorkQueue::Dump(_workQueue.GetPtr(), &writer, inner + 4);
    WriteDumpLine(writer, inner, "_vmOpManager", VmOperations::PointerText(_vmOpManager.GetPtr(), true));
    WriteDumpLine(writer, inner, "_isEnabled", BoolText(_isEnabled));
    WriteDumpLine(writer, inner, "_isConnected", BoolText(_isConnected));
    // The casts at the calls below select which listener base is dumped, since this object
    // contains one for each change type.
    auto base = [&](const char* name, auto* listener) {
        DumpListenerBase(writer, inner, name, listener);
    };
    base("QueueingListener<ClusterConfigChange>",
         static_cast<QueueingListener<ClusterConfigChange>*>(this));
    base("QueueingListener<VmHeartbeatStateChange>",
         static_cast<QueueingListener<VmHeartbeatStateChange>*>(this));
    base("QueueingListener<HostAgentCnxChange>",
         static_cast<QueueingListener<HostAgentCnxChange>*>(this));
    base("QueueingListener<VmStateChange>", static_cast<QueueingListener<VmStateChange>*>(this));
    base("QueueingListener<DsStateChange>", static_cast<QueueingListener<DsStateChange>*>(this));
    WriteDumpLine(writer, inner, "base class", "Policy");
    Policy::Print(writer, inner + 4);
    WriteDumpLine(writer, inner, "_clusterConfigCache", VmOperations::PointerText(_clusterConfigCache.GetPtr(), true));
}

}  // namespace Brix::Policies
