/*
 * Turns VM state changes from the notification bus into requests to the VM operations manager:
 * monitor a VM, place a failover or an FT secondary restart, or cancel what is pending.
 * ProcessChanges passes each change through the power state handler and then the FT state handler.
 * Both consult VM records looked up through the manager's agent, because what happens to one VM of
 * an FT pair can call for action on the other. OnEnable and OnDisable start and end the supply of
 * changes.
 */
#include "brix/qel/policies/globalPolicy/GlobalPolicy.h"


#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Inventory::Vm;
using Notifications::VmStateChange;
using Quillet::Ref;
using VmOperations::PointerText;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;

namespace {

using Inventory::VmFtState;

Quillet::Service::Logger* Log() { return GetPolicyLogger(); }

// The returned function keeps a reference to the agent, so it must not outlive it; the callers
// here use it at once.
VmLookup AgentLookup(VmOperations::VmOperationsAgent& agent) {
    return [&agent](const std::string& id, Ref<Vm>& out) { return agent.LookupVm(id, out); };
}

// An unset value matches neither true nor false, so "not known" is never taken for a definite
// answer.
bool IsSetTo(const Quillet::Optional<bool>& value, bool wanted) {
    return value.IsSet() && *value == wanted;
}

// A checkpoint-FT flag that is set and false takes the pair out of the
// secondary handling.
bool NotCheckpointFt(const Vm* vm) { return vm && IsSetTo(vm->isCptFt, false); }

}  // namespace

GlobalPolicy::GlobalPolicy(Brix::WorkQueue* workQueue,
                           VmOperations::VmOperationsManager* vmOpManager,
                           ClusterConfigCache* clusterConfigCache,
                           Notifications::Bus& bus)
    : QueueingListener(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _bus(&bus),
      _lock(new KvxMutex("GlobalPolicy", 0)) {}

GlobalPolicy::~GlobalPolicy() = default;

bool GlobalPolicy::OnEnable() {
    QUILLET_LOG(Log(), Verbose, "Enabling global failure processing policy.");
    _bus->AddListener<VmStateChange>(this);
    return true;
}

bool GlobalPolicy::OnDisable() {
    QUILLET_LOG(Log(), Verbose, "Disabling global failure processing policy.");
    _bus->RemoveListener<VmStateChange>(this);
    return true;
}

// Power comes before FT state for a reason: a change with both poweredOn and needSecondary first
// cancels old placements and then requests the secondary restart. In the opposite order the new
// request would be cancelled at once.
void GlobalPolicy::ProcessChanges(const std::vector<Ref<VmStateChange>>& changes) {
    for (const Ref<VmStateChange>& change : changes) {
        if (!change) continue;
        // Once protection is no longer wanted, pending placements are dropped and the rest of the
        // change is skipped, so it cannot lead to new monitoring or a restart.
        if (IsSetTo(change->desireProtected, false)) {
            CancelPlacements(change->id);
            continue;
        }
        HandlePowerState(*change);
        HandleFtState(*change);
    }
}

// Takes _lock itself and cancels both kinds of placement under one hold.
void GlobalPolicy::CancelPlacements(const std::string& vmId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _vmOpManager->Cancel(vmId, VmFailover);
    _vmOpManager->Cancel(vmId, FtRestartSecondary);
}

// Monitors the VM and, if it has an FT partner, the partner for the same period. The result of the
// pair lookup is not needed, as a null partner says enough, and the lookup is done before the lock
// is taken.
void GlobalPolicy::MonitorVm(const std::string& vmId, int64_t seconds) {
    Ref<Vm> own, partner;
    GetFtPair(vmId, own, partner, AgentLookup(_vmOpManager->Agent()));
    KvxMutex::Locker hold(_lock.GetPtr());
    _vmOpManager->Monitor(vmId, seconds);
    if (partner) _vmOpManager->Monitor(partner->GetId(), seconds);
}

void GlobalPolicy::HandlePowerState(const VmStateChange& change) {
    if (!change.pwrState.IsSet()) return;
    const std::string& vmId = change.id;
    switch (*change.pwrState) {
        // The VM is running, so a restart still pending for it has lost its purpose.
        case Inventory::poweredOn: CancelPlacements(vmId); break;
        case Inventory::unknown:
            // A VM on a Dralo datastore has a monitoring period of its own for the unknown state.
            MonitorVm(vmId, _vmOpManager->Agent().IsOnDraloDatastore(vmId)
                                ? _clusterConfigCache->unknownStateMonitorPeriodForDraloVm
                                : _clusterConfigCache->unknownStateMonitorPeriod);
            break;
        case Inventory::poweredOff: {
            const int64_t period = _clusterConfigCache->uncleanPowerOffMonitorPeriod;
            // Requires an explicit false: an unset or null flag does not count as an unclean
            // power-off.
            const bool unclean = change.cleanPwrOff.IsSet() && !change.cleanPwrOff.IsNull() &&
                                 !change.cleanPwrOff.GetValue();
            // This agent's own power-off (an isolation response, a terminate
            // for lost storage) is no user's, whenever lumd carries it out: a
            // response a hung lumd held until after the isolation ended, or
            // the storage came back, still leaves the VM to be restarted.
            const bool ownPowerOff = change.pwrStateReason.IsSet() &&
                                     *change.pwrStateReason == Notifications::qelPowerOff;
            bool secondary = false;
            // The record matters just for these two kinds of power-off, so the lookup is skipped
            // otherwise. If it finds nothing, the VM is handled as one that is not a secondary.
            if (unclean || ownPowerOff) {
                Ref<Vm> record;
                secondary = AgentLookup(_vmOpManager->Agent())(vmId, record) && record &&
                            record->vmType == Inventory::ftSecondary;
            }
            if (unclean && secondary) {
                Ref<Vm> own, primary;
                GetFtPair(vmId, own, primary, AgentLookup(_vmOpManager->Agent()));
                // The primary is monitored unless it is on or known to have been shut down
                // cleanly. An unset clean flag still leads to monitoring.
                if (primary && primary->globalPowerState != Inventory::poweredOn &&
                    !IsSetTo(primary->cleanPwrOff, true)) {
                    QUILLET_LOG(Log(), Info,
                                "Requesting primary VM %1 power monitoring as its secondary "
                                "VM %2 was also uncleanly powered off",
                                primary->GetId(), vmId);
                    // MonitorVm also covers the partner, so the secondary is monitored for the
                    // same period as well.
                    MonitorVm(primary->GetId(), period);
                } else {
                    QUILLET_LOG(Log(), Info, "Ignoring uncleanly powered off FT secondary VM %1",
                                vmId);
                }
            }
            // A VM marked protected is monitored however it went off, secondary or not. Without
            // that mark, an unclean power-off or the agent's own starts monitoring for any VM but
            // a secondary, and a clean power-off for another reason starts none.
            if (IsSetTo(change.isProtected, true) || ((unclean || ownPowerOff) && !secondary))
                MonitorVm(vmId, period);
            break;
        }
        default:
            QUILLET_LOG(Log(), Error, "Received unknown VM power state value: %1",
                        static_cast<int32_t>(*change.pwrState));
            break;
    }
}

void GlobalPolicy::HandleFtState(const VmStateChange& change) {
    const std::string& vmId = change.id;
    Ref<Vm> own, partner;
    const FtPairResult pair = GetFtPair(vmId, own, partner, AgentLookup(_vmOpManager->Agent()));
    // The flag on either VM of the pair is enough to exclude it, while a VM outside any pair is
    // not excluded.
    const bool excluded = pair != FtPairResult::NotFtVm &&
                          (NotCheckpointFt(own.GetPtr()) || NotCheckpointFt(partner.GetPtr()));

    // This branch always returns, so a change that makes the VM a secondary does not reach the FT
    // state switch below.
    if (change.type.IsSet() && *change.type == Inventory::ftSecondary) {
        QUILLET_LOG(Log(), Verbose,
                    "VM %1 has changed to a FT secondary. Cancelling any outstanding placement "
                    "requests for this vm.",
                    vmId);
        CancelPlacements(vmId);
        // The order of these tests matters: partner is dereferenced in the last one, after
        // PairFound has been established.
        if (pair != FtPairResult::PairFound || excluded ||
            _vmOpManager->Agent().IsFtMarked(partner->GetId()))
            return;
        const bool primaryOn = partner->globalPowerState == Inventory::poweredOn;
        if (primaryOn &&
            Inventory::FtStateOf(partner->ftState) == VmFtState::needSecondary) {
            QUILLET_LOG(Log(), Verbose,
                        "VM %1 has changed to a FT secondary but is not powered on. Request a "
                        "secondary restart on the primary again",
                        vmId);
            // The request is made under the primary's id, although it is the secondary that will
            // be restarted.
            _vmOpManager->Place(partner->GetId(), FtRestartSecondary);
            return;
        }
        // Past this line the primary is not powered on and its clean flag is false or unset, so an
        // unset flag leads to a failover.
        if (primaryOn || IsSetTo(partner->cleanPwrOff, true)) return;
        QUILLET_LOG(Log(), Info,
                    "Requesting restart of FT primary %1 for FT secondary %2 as its power state "
                    "is unknown and it was uncleanly powered-off",
                    partner->GetId(), vmId);
        _vmOpManager->Place(partner->GetId(), VmFailover);
        return;
    }

    if (!change.ftState.IsSet()) return;
    // Taken after the secondary branch, which calls CancelPlacements and so locks for itself. The
    // cases below call the manager directly under this hold.
    KvxMutex::Locker hold(_lock.GetPtr());
    switch (Inventory::FtStateOf(*change.ftState)) {
        case VmFtState::enabled:
            QUILLET_LOG(Log(), Verbose,
                        "VM %1 has changed its FT state to enabled. This implies that one of the "
                        "VMs in the FT pair is powered off. Policy does not react to this state.",
                        vmId);
            break;
        case VmFtState::needSecondary:
            // An unset power state goes to the other branch: a change that says nothing about
            // power does not stop the secondary's restart. The cancellation applies to excluded
            // pairs too, while the request does not.
            if (change.pwrState.IsSet() && *change.pwrState != Inventory::poweredOn) {
                QUILLET_LOG(Log(), Verbose,
                            "primary VM %1 power state is %2. Cancelling any outstanding "
                            "restarts "
                            "of its secondary vm.",
                            vmId,
                            *change.pwrState == Inventory::poweredOff ? "powered off"
                                                                      : "unknown");
                _vmOpManager->Cancel(vmId, FtRestartSecondary);
            } else if (!excluded) {
                QUILLET_LOG(Log(), Verbose,
                            "VM %1 has changed its FT state to needSecondary. Requesting a "
                            "secondary restart.",
                            vmId);
                // Here the changed VM is itself the primary, so its own id is used.
                _vmOpManager->Place(vmId, FtRestartSecondary);
            }
            break;
        case VmFtState::starting:
            QUILLET_LOG(Log(), Verbose,
                        "VM %1 is synchronizing its state with the other VM in the FT pair. "
                        "Policy does not react to this state.",
                        vmId);
            break;
        case VmFtState::running:
            QUILLET_LOG(Log(), Verbose,
                        "VM %1 has changed its FT state to running. Cancelling any outstanding "
                        "placement requests for this vm.",
                        vmId);
            _vmOpManager->Cancel(vmId, VmFailover);
            _vmOpManager->Cancel(vmId, FtRestartSecondary);
            break;
        case VmFtState::notConfigured:
        case VmFtState::disabled:
            // Without FT there is no secondary to restart, but a pending failover of the VM itself
            // is left in place.
            _vmOpManager->Cancel(vmId, FtRestartSecondary);
            break;
        default:
            // The inventory sends only the six states; anything else is left alone.
            QUILLET_LOG(Log(), Error, "Received unknown FT state value: %1", *change.ftState);
            break;
    }
}

void GlobalPolicy::Print(Quillet::Writer& writer, int indentation) {
    Print(writer, indentation, false);
}

void GlobalPolicy::Print(Quillet::Writer& writer, int indentation, bool brief) {
    KvxMutex::Locker hold(_lock.GetPtr());
    WriteDumpLine(writer, indentation, "GlobalPolicy", "(object)");
    WriteDumpLine(writer, indentation + 4, "_vmOpManager",
                  PointerText(_vmOpManager.GetPtr(), true));
    // The brief form ends after the manager's line and leaves out the queue and the base classes.
    if (brief) return;
    WriteDumpLine(writer, indentation + 4, "_workQueue", PointerText(_queue.GetPtr(), true));
    WriteDumpLine(writer, indentation + 4, "base class", "QueueingListener<VmStateChange>");
    QueueingListener::Dump(&writer, indentation + 8);
    WriteDumpLine(writer, indentation + 8, "base class", "Policy");
    Policy::Print(writer, indentation + 12);
}

}  // namespace Brix::Policies
