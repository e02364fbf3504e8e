/*
 * Watches the storage of this host's VMs and tells the VM operations manager which of them have
 * lost a datastore. Enabling and disabling are queued as steps; the enable step listens for
 * datastore changes and reads the cluster configuration, which in turn starts or stops the
 * monitoring. While that runs, changes to VMs, datastores and the compatibility list lead to a new
 * storage state for each VM concerned. Two maps, VM to datastores and datastore to VMs, carry the
 * work between these handlers and must stay mirror images. The VM's settings then decide whether a
 * failure is passed on or just reported as an event.
 */
#include "brix/qel/policies/LocalVmcpPolicy.h"

#include <mutex>
#include <sstream>

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/inventory/Datastore.h"
#include "brix/qel/policies/LocalPolicyInventory.h"
#include "brix/qel/policies/LocalPolicySupport.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using namespace Brix::Notifications;
using Inventory::Datastore;
using Inventory::Vm;
using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;
using Quillet::Service::Level::Warning;
using VmOperations::Accessible;
using VmOperations::ApdStarted;
using VmOperations::ApdTimedOut;
using VmOperations::ComponentState;
using VmOperations::NotMonitored;
using VmOperations::PermanentDeviceLoss;
using VmOperations::Storage;

namespace {

// Compared with the state of a HostAgentCnxChange; any other value there counts as disconnected.
constexpr uint32_t kHostAgentConnected = 2;
constexpr const char* kFailureDetected = "com.tolvex.qvp.HA.VmcpStorageFailureDetectedForVm";
constexpr const char* kNotTerminate = "com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore";

Quillet::Service::Logger* Log() { return GetVmcpLogger(); }



// An unset setting gives false, the same as one that equals value. With value "disabled", a
// setting of "warning" gives true, while "disabled" and no setting at all both give false, so no
// failure event is posted for a VM that has nothing configured.
bool IsSetNotTo(const Quillet::Optional<std::string>& setting, const char* value) {
    return setting.IsSet() && setting.GetValue() != value;
}

// Through the environment, which logs it while the agent has no event
// manager.
void PostVmEvent(VmOperations::VmOpEnvironment& env, const std::string& vmId, const char* type,
                 const char* key, const char* value) {
    env.PostEvent(vmId, type, "warning", {VmOperations::EventArg{key, false, 0, value}});
}


// Guards the reference that Singleton() returns; Create and GetInstance both hold it while they
// touch that reference.
std::mutex singletonLock;
Ref<LocalVmcpPolicy>& Singleton() {
    static Ref<LocalVmcpPolicy>* singleton = new Ref<LocalVmcpPolicy>;  // until the process ends
    return *singleton;
}

}  // namespace

Ref<LocalVmcpPolicy> LocalVmcpPolicy::Create(
    Brix::WorkQueue* workQueue, VmOperations::VmOperationsManager* vmOpManager,
    ClusterConfigCache* clusterConfigCache, Notifications::Bus& bus) {
    Ref<LocalVmcpPolicy> policy(
        new LocalVmcpPolicy(workQueue, vmOpManager, clusterConfigCache, bus));
    std::lock_guard<std::mutex> hold(singletonLock);
    Singleton() = policy;
    return policy;
}

// Null before the first Create. The plain pointer carries no reference of its own: the object is
// kept alive by the stored one, which a later Create replaces.
LocalVmcpPolicy* LocalVmcpPolicy::GetInstance() {
    std::lock_guard<std::mutex> hold(singletonLock);
    return Singleton().GetPtr();
}

LocalVmcpPolicy::LocalVmcpPolicy(Brix::WorkQueue* workQueue,
                                 VmOperations::VmOperationsManager* vmOpManager,
                                 ClusterConfigCache* clusterConfigCache,
                                 Notifications::Bus& bus)
    : QueueingListener<ClusterConfigChange>(workQueue),
      QueueingListener<HostAgentCnxChange>(workQueue),
      QueueingListener<DsStateChange>(workQueue),
      QueueingListener<VmStateChange>(workQueue),
      QueueingListener<CompatListChange>(workQueue),
      _workQueue(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _bus(&bus),
      _lock(new KvxMutex("LocalVmcpPolicy", 0)) {}

LocalVmcpPolicy::~LocalVmcpPolicy() {
    Listen<ClusterConfigChange>(*_bus, this, false);
}

// Registration is a call of its own, so no change can reach the policy before its constructor has
// finished. It does not wait for the policy to be enabled: until then ProcessVmcpChange returns at
// once.
void LocalVmcpPolicy::StartClusterConfigListener() {
    Listen<ClusterConfigChange>(*_bus, this, true);
}

bool LocalVmcpPolicy::OnEnable() {
    // The queued step may run after the caller has let go of the policy, so the lambda holds a
    // reference that keeps it alive until then. The return value therefore says only that the step
    // was queued.
    Ref<LocalVmcpPolicy> self(this);
    _workQueue->Enqueue([self] { self->EnableStep(); });
    return true;
}

bool LocalVmcpPolicy::OnDisable() {
    Ref<LocalVmcpPolicy> self(this);
    _workQueue->Enqueue([self] { self->DisableStep(); });
    return true;
}

void LocalVmcpPolicy::EnableStep() {
    QUILLET_LOG(Log(), Verbose, "Enabling local VMCP policy.");
    // Must be set before ProcessVmcpChange, which does nothing while the flag is false.
    _isPolicyEnabled = true;
    Listen<DsStateChange>(*_bus, this, true);
    ProcessVmcpChange();
}

void LocalVmcpPolicy::DisableStep() {
    QUILLET_LOG(Log(), Verbose, "Disabling local VMCP policy.");
    _isPolicyEnabled = false;
    // Dropping the provider makes IsVmcpOn() false. The next enable step then sees a change from
    // off to on and starts the monitoring again; with the old provider still in place it would
    // find no difference and start nothing.
    _configProvider = nullptr;
    Listen<DsStateChange>(*_bus, this, false);
    StopVmcpMonitoring();
}

void LocalVmcpPolicy::HandleChanges(const std::vector<Ref<ClusterConfigChange>>&) {
    ProcessVmcpChange();
}

bool LocalVmcpPolicy::IsVmcpOn() { return _configProvider && _configProvider->IsVmcpEnabled(); }

void LocalVmcpPolicy::ProcessVmcpChange() {
    if (!_isPolicyEnabled) {
        QUILLET_LOG(Log(), Info, "VMCP is disabled. Skip.");
        return;
    }
    QUILLET_LOG(Log(), Info, "Updating VMCP cluster configuration");
    // Read before the provider is replaced, because IsVmcpOn() looks at _configProvider. No
    // provider followed by an enabled one gives false then true and starts monitoring; enabled
    // followed by disabled stops it.
    const bool wasEnabled = IsVmcpOn();
    _clusterConfigCache->GetVmcpConfigProvider(_configProvider);
    if (!_configProvider) {
        QUILLET_LOG(Log(), Verbose,
                    "VmcpConfigProvider isn't initialized yet. Wait for ClusterConfigChange.");
        return;
    }
    // Handed over before monitoring starts, so the manager already has the new settings when the
    // first VM state reaches it, and also when only the provider has changed.
    _vmOpManager->SetVmcpConfigProvider(_configProvider.GetPtr());
    const bool enabled = _configProvider->IsVmcpEnabled();
    if (enabled == wasEnabled) return;  // a new provider only
    if (enabled)
        StartVmcpMonitoring();
    else
        StopVmcpMonitoring();
}

void LocalVmcpPolicy::SetMonitoringListeners(bool on) {
    Listen<HostAgentCnxChange>(*_bus, this, on);
    Listen<VmStateChange>(*_bus, this, on);
    Listen<CompatListChange>(*_bus, this, on);
}

void LocalVmcpPolicy::StartVmcpMonitoring() {
    QUILLET_LOG(Log(), Info, "Initializing VMCP ...");
    // The listeners go in before the VMs are read, so a change that arrives during the scan is not
    // lost; at worst a VM is worked out twice. They also stay registered when the method returns
    // early for a missing connection.
    SetMonitoringListeners(true);
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    _isConnected = inventory.IsConnected();
    if (!_isConnected) {
        QUILLET_LOG(Log(), Verbose, "Not connected to lumd. Stop VMCP monitoring for all VMs.");
        _vmOpManager->MonitorComponent(Storage, NotMonitored);
        return;
    }
    std::vector<Ref<Vm>> vms;
    inventory.GetVmsOnHost(inventory.GetLocalHostId(), vms);
    for (const Ref<Vm>& vm : vms) {
        Quillet::Optional<Inventory::VmPowerState> power;
        inventory.GetLocalPowerState(vm->id, power);
        ProcessVm(power, vm->id);
    }
}

// The call without a VM id ends the storage monitoring of all VMs at once. _unprotectedVms can be
// emptied because the scan in StartVmcpMonitoring fills it again from the inventory.
void LocalVmcpPolicy::StopVmcpMonitoring() {
    SetMonitoringListeners(false);
    _vmOpManager->MonitorComponent(Storage, NotMonitored);
    _unprotectedVms.clear();
    QUILLET_LOG(Log(), Info, "Stopped monitoring all VMs' components");
}

// Forgets the VM completely. Being erased from _unprotectedVms, it is not looked at again when the
// compatibility list changes, unlike a running VM that merely lacks protection.
void LocalVmcpPolicy::DropVm(const std::string& vmId) {
    RemoveVm(vmId);
    _vmOpManager->MonitorComponent(vmId, Storage, NotMonitored);
    _unprotectedVms.erase(vmId);
}

// Brings the records of one VM up to date with its power state. No state or powered off drops it,
// and powered on leads to a new calculation. A running VM without protection is parked in
// _unprotectedVms, from where a CompatListChange can bring it back.
void LocalVmcpPolicy::ProcessVm(const Quillet::Optional<Inventory::VmPowerState>& powerState,
                                const std::string& vmId) {
    if (!powerState.IsSet() || powerState.GetValue() == Inventory::poweredOff) {
        DropVm(vmId);
        return;
    }
    if (powerState.GetValue() != Inventory::poweredOn) return;  // unknown: wait
    if (!_vmOpManager->PolicyInventory().IsDesiredProtected(vmId)) {
        QUILLET_LOG(Log(), Verbose, "VM %1 is not desired protected. Disable VMCP monitoring", vmId);
        _unprotectedVms.insert(vmId);
        RemoveVm(vmId);
        _vmOpManager->MonitorComponent(vmId, Storage, NotMonitored);
        return;
    }
    if (_unprotectedVms.erase(vmId))
        QUILLET_LOG(Log(), Verbose, "VM %1 is desired protected. Remove from _unprotectedVms",
                    vmId);
    // The old entries go first, so that a datastore the VM no longer uses does not stay linked to
    // it. A VM that moved from ds1 and ds2 to ds2 alone would otherwise still be processed for a
    // failure of ds1.
    RemoveVm(vmId);
    AddVmDatastores(vmId);
    const States states = ComputeVmStorageState(vmId);
    // A VM whose storage is accessible is not reported from here; only a timed-out APD or a PDL
    // is.
    if (states.count(ApdTimedOut) || states.count(PermanentDeviceLoss))
        RequestMonitoring(vmId, states);
}

void LocalVmcpPolicy::RemoveVm(const std::string& vmId) {
    auto datastores = _vmDatastores.Find(vmId);
    if (!datastores) return;
    // The VM's own list says which entries of the reverse map to remove, so it has to be erased
    // last.
    for (const auto& datastore : *datastores) _datastoreVms.Remove(datastore->GetString(), vmId);
    _vmDatastores.Erase(vmId);
    QUILLET_LOG(Log(), Verbose, "Removed VM %1", vmId);
}

void LocalVmcpPolicy::AddVmDatastores(const std::string& vmId) {
    Ref<Vm> vm;
    if (!_vmOpManager->PolicyInventory().LookupVm(vmId, vm) || !vm) {
        QUILLET_LOG(Log(), Warning, "VM %1 is no longer in the inventory", vmId);
        return;
    }
    if (!vm->datastoresInUse) return;
    for (const auto& [datastore, swapOnly] : *vm->datastoresInUse) {
        const std::string& id = datastore->GetString();
        QUILLET_LOG(Log(), Verbose, "Adding DS %1 for VM %2", id, vmId);
        // Both maps are written together, since RemoveVm relies on the first to find the entries
        // of the second.
        _vmDatastores.Add(vmId, id);
        _datastoreVms.Add(id, vmId);
    }
}

// Combines the states of the datastores the VM uses. PDL and timed-out APD can both be in the
// result, and Accessible is there only when neither is. An APD that has just started adds nothing:
// with one datastore in ApdStarted and one accessible, the result is {Accessible}. A VM without
// recorded datastores gets an empty set.
LocalVmcpPolicy::States LocalVmcpPolicy::ComputeVmStorageState(const std::string& vmId) {
    auto used = _vmDatastores.Find(vmId);
    if (!used || used->empty()) {
        QUILLET_LOG(Log(), Warning, "VM %1 has no datastores in use", vmId);
        return {};
    }
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    const std::string localHost = inventory.GetLocalHostId();
    const bool zez = inventory.IsZezSupportedHost();
    std::vector<Ref<Datastore>> datastores;
    inventory.GetDatastores(datastores);
    bool pdl = false, apdTimedOut = false;
    for (const Ref<Datastore>& datastore : datastores) {
        // The key is newly made for the lookup, which relies on the set comparing the text of its
        // keys and not their pointers.
        if (!used->count(std::make_shared<StringKey>(datastore->lumdMoId))) continue;
        // Dralo datastores are left out on a host without the support, and local ones on every
        // host, so such a failure does not count against the VM.
        if (datastore->dsType == DsStateChange::Dralo &&
            (!zez || datastore->draloDsType == DsStateChange::DraloLocal))
            continue;
        const ComponentState state = Classify(*datastore, localHost);
        pdl = pdl || state == PermanentDeviceLoss;
        apdTimedOut = apdTimedOut || state == ApdTimedOut;
    }
    States states;
    if (pdl) states.insert(PermanentDeviceLoss);
    if (apdTimedOut) states.insert(ApdTimedOut);
    if (states.empty()) states.insert(Accessible);
    return states;
}

// The order of the tests matters: an Ombrel datastore is accessible whatever its record says, and
// a reason is read only when this host is not among the accessible ones. A missing or unknown
// reason is logged and counts as accessible, so it cannot set off a reaction.
ComponentState LocalVmcpPolicy::Classify(const Datastore& datastore, const std::string& localHost) {
    if (datastore.dsType == DsStateChange::Ombrel) {
        QUILLET_LOG(Log(), Verbose,
                    "VMCP is not supported for OMBREL datastore %1. Consider it as accessible.",
                    datastore.path);
        return Accessible;
    }
    if (datastore.accessibleHosts.count(localHost)) return Accessible;
    if (!datastore.inaccessibleReason.IsSet()) {
        QUILLET_LOG(Log(), Error, "DS %1 has no inaccessible reason. Treat it as OK.",
                    datastore.path);
        return Accessible;
    }
    const std::string& reason = datastore.inaccessibleReason.GetValue();
    if (reason == "AllPathsDown_Start") return ApdStarted;
    if (reason == "AllPathsDown_Timeout") return ApdTimedOut;
    if (reason == "PermanentDeviceLoss") return PermanentDeviceLoss;
    QUILLET_LOG(Log(), Error, "DS %1 is inaccessible with invalid reason %2. Treat it as OK.",
                datastore.path, reason);
    return Accessible;
}

void LocalVmcpPolicy::RequestMonitoring(const std::string& vmId, const States& states) {
    for (ComponentState state : states) {
        QUILLET_LOG(Log(), Verbose, "Request monitoring for VM %1 with state %2.", vmId,
                    static_cast<int32_t>(state));
        ReportComponentState(vmId, state);
    }
}

// Posts the events for a failure and passes the state on unless the VM's settings switch the
// reaction off. With APD protection at "warning" and no APD response enabled, a timeout posts
// kFailureDetected, then kNotTerminate, and stops there. Without settings for the VM, or in any
// other state, the manager is told directly.
void LocalVmcpPolicy::ReportComponentState(const std::string& vmId, ComponentState state) {
    VmOperations::VmOpEnvironment& env = _vmOpManager->Environment();
    Ref<VmOperations::VmcpConfigProvider::Settings> settings;
    if (_configProvider) _configProvider->GetVmcpSettings(vmId, settings);
    if (settings && state == ApdTimedOut) {
        if (IsSetNotTo(settings->vmStorageProtectionForAPD, "disabled"))
            PostVmEvent(env, vmId, kFailureDetected, "failureType", "apdTimeout");
        if (!_configProvider->IsApdResponseEnabled(vmId, settings.GetPtr())) {
            QUILLET_LOG(Log(), Info,
                        "Both APD terminate and reset are disabled for VM %1. Ignore the failure.",
                        vmId);
            PostVmEvent(env, vmId, kNotTerminate, "reason", "terminateNotEnabled");
            return;
        }
    } else if (settings && state == PermanentDeviceLoss) {
        if (IsSetNotTo(settings->vmStorageProtectionForPDL, "disabled"))
            PostVmEvent(env, vmId, kFailureDetected, "failureType", "pdl");
        if (!_configProvider->IsPdlTerminationEnabled(vmId, settings.GetPtr())) {
            QUILLET_LOG(Log(), Info, "PDL reaction is disabled for VM %1. Ignore the failure.",
                        vmId);
            PostVmEvent(env, vmId, kNotTerminate, "reason", "terminateNotEnabled");
            return;
        }
    }
    _vmOpManager->MonitorComponent(vmId, Storage, state);
}

void LocalVmcpPolicy::HandleChanges(const std::vector<Ref<DsStateChange>>& changes) {
    if (!_isPolicyEnabled) return;
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    for (const Ref<DsStateChange>& change : changes) {
        if (!change->hostId.empty()) continue;
        const int32_t kind = change->changeType;
        const bool removed = kind == DsStateChange::RemovedFromCluster || kind == DsStateChange::Removed;
        const bool added = kind == DsStateChange::Added;
        // Only adding and removing remote Dralo datastores touches the cache: Added registers the
        // path, and both kinds of removal take it out. An update leaves the cache alone.
        if ((removed || added) && _configProvider && inventory.IsZezSupportedHost() &&
            change->draloDsType.IsSet() && change->draloDsType.GetValue() == DsStateChange::DraloRemote) {
            QUILLET_LOG(Log(), Verbose,
                        added ? "Processing change: Adding remoteDralo DS: %1 from config provider"
                              : "Processing change: Removing remoteDralo DS: %1 from config provider",
                        change->path);
            _clusterConfigCache->SetRemoteDraloDatastore(change->path, added);
        }
        if (added || kind == DsStateChange::Updated) ProcessAccessibility(*change);
    }
}

void LocalVmcpPolicy::ProcessAccessibility(const DsStateChange& change) {
    const bool newReason = change.inaccessibleReason.IsSet() && !change.inaccessibleReason.IsNull();
    if (!change.lumdMoId.IsSet() || (!change.accessible.IsSet() && !newReason)) return;
    const std::string& id = change.lumdMoId.GetValue();
    // An inaccessible report without a new reason is not a failure.
    const bool accessible =
        (change.accessible.IsSet() && change.accessible.GetValue()) || !newReason;
    // Comes before the IsVmcpOn() test, so a datastore noted earlier is cleared even if VMCP has
    // been switched off since. Erasing the id keeps a second accessible report from posting the
    // event again.
    if (accessible && _inaccessibleDs.count(id)) {
        PostStorageFailureClearedEvent(_vmOpManager->PolicyInventory(), _vmOpManager->Environment(), id, change.path);
        QUILLET_LOG(Log(), Verbose, "Remove inaccessible datastore %1 from _inaccessibleDs.", id);
        _inaccessibleDs.erase(id);
    }
    if (!IsVmcpOn()) return;
    if (!accessible) {
        QUILLET_LOG(Log(), Verbose, "Add inaccessible datastore %1 to _inaccessibleDs.", id);
        _inaccessibleDs.insert(id);
    }
    Ref<Datastore> record;
    const bool known = _vmOpManager->PolicyInventory().GetDatastore(change.path, record) && record;
    if (known ? record->dsType == DsStateChange::Dralo
              : change.dsType.IsSet() && change.dsType.GetValue() == DsStateChange::Dralo)
        return;
    // A known datastore's VMs are worked out again from its record.
    const ComponentState state =
        accessible || IsOmbrelPath(change.path) || known ? Accessible : ApdTimedOut;
    ProcessDatastoreState(id, state);
}

void LocalVmcpPolicy::ProcessDatastoreState(const std::string& datastore, ComponentState state) {
    auto vms = _datastoreVms.Find(datastore);
    if (!vms) {
        QUILLET_LOG(Log(), Verbose, "Datastore %1 has no affected VMs", datastore);
        return;
    }
    std::vector<std::string> gone;
    const std::vector<std::shared_ptr<StringKey>> members(vms->begin(), vms->end());
    for (const auto& member : members) {
        const std::string& vmId = member->GetString();
        Ref<Vm> vm;
        if (!_vmOpManager->PolicyInventory().LookupVm(vmId, vm) || !vm) {
            QUILLET_LOG(Log(), Warning,
                        "VM %1 is no longer in the inventory. Disable VMCP monitoring", vmId);
            // RemoveVm edits _datastoreVms, where this loop's members came from, so the VMs that
            // are gone are collected and removed after it.
            gone.push_back(vmId);
            _vmOpManager->MonitorComponent(vmId, Storage, NotMonitored);
            continue;
        }
        // One datastore coming back does not mean the VM is well. If ds1 returns while ds2 is
        // still in PDL, the recalculation over both gives {PermanentDeviceLoss}. A timed-out APD
        // needs no such look and is reported as it is.
        RequestMonitoring(vmId, state < ApdTimedOut ? ComputeVmStorageState(vmId) : States{state});
    }
    for (const std::string& vmId : gone) RemoveVm(vmId);
}

void LocalVmcpPolicy::HandleChanges(const std::vector<Ref<HostAgentCnxChange>>& changes) {
    if (!_isPolicyEnabled || !IsVmcpOn() || changes.empty()) return;
    _isConnected = changes.front()->state == kHostAgentConnected;
    if (_isConnected) return;
    QUILLET_LOG(Log(), Info, "Lost connection to the host agent. Stop VMCP monitoring for all VMs.");
    _vmOpManager->MonitorComponent(Storage, NotMonitored);
}

void LocalVmcpPolicy::HandleChanges(const std::vector<Ref<VmStateChange>>& changes) {
    if (!_isPolicyEnabled || !IsVmcpOn()) return;
    if (!_isConnected) {
        QUILLET_LOG(Log(), Info, "Disconnected from lumd. Skip processing changes.");
        return;
    }
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    for (const Ref<VmStateChange>& change : changes) {
        if (!change->host.empty()) continue;
        Quillet::Optional<Inventory::VmPowerState> power;
        // The inventory supplies the power state, not the change, which only shows whether power
        // or datastores are affected. A change to neither is ignored for a VM that is still
        // registered here.
        if (!inventory.GetLocalPowerState(change->id, power)) {
            DropVm(change->id);
        } else if (change->pwrState.IsSet() || change->datastoresInUse) {
            ProcessVm(power, change->id);
        }
    }
}

void LocalVmcpPolicy::HandleChanges(const std::vector<Ref<CompatListChange>>&) {
    if (_unprotectedVms.empty() || !_isPolicyEnabled || !IsVmcpOn()) return;
    std::unordered_set<std::string> unprotected;
    // ProcessVm inserts into _unprotectedVms, so the loop runs over a swapped-out set that stays
    // unchanged. Starting with vm-1 and vm-2, both running, and a list that now names vm-1, the
    // member set ends up holding just vm-2.
    unprotected.swap(_unprotectedVms);
    LocalPolicyInventory& inventory = _vmOpManager->PolicyInventory();
    for (const std::string& vmId : unprotected) {
        Quillet::Optional<Inventory::VmPowerState> power;
        if (!inventory.GetLocalPowerState(vmId, power)) {
            RemoveVm(vmId);
            _vmOpManager->MonitorComponent(vmId, Storage, NotMonitored);
        } else {
            ProcessVm(power, vmId);  // puts it back while it is still unprotected
        }
    }
}

void LocalVmcpPolicy::ProcessVmReservationResult(const VmReservationResult& result) {
    _vmOpManager->ProcessVmReservationResult(result);
}

void LocalVmcpPolicy::Print(Quillet::Writer& writer, int indentation) {
    KvxMutex::Locker hold(_lock.GetPtr());
    WriteDumpLine(writer, indentation, "LocalVmcpPolicy", "object");
    const int inner = indentation + 4;
    WriteDumpLine(writer, inner, "_vmOpManager", VmOperations::PointerText(_vmOpManager.GetPtr(), true));
    WriteDumpLine(writer, inner, "_isPolicyEnabled", BoolText(_isPolicyEnabled));
    WriteDumpLine(writer, inner, "_isConnected", BoolText(_isConnected));
    WriteDumpLine(writer, inner, "_workQueue", "");
    Brix::WorkQueue::Dump(_workQueue.GetPtr(), &writer, inner + 4);
    // The casts below pick one listener base each. The policy has several QueueingListener bases,
    // so DumpListenerBase could not work out its type from a plain this.
    auto base = [&](const char* name, auto* listener) {
        DumpListenerBase(writer, inner, name, listener);
    };
    base("QueueingListener<ClusterConfigChange>",
         static_cast<QueueingListener<ClusterConfigChange>*>(this));
    base("QueueingListener<DsStateChange>", static_cast<QueueingListener<DsStateChange>*>(this));
    base("QueueingListener<HostAgentCnxChange>",
         static_cast<QueueingListener<HostAgentCnxChange>*>(this));
    base("QueueingListener<VmStateChange>", static_cast<QueueingListener<VmStateChange>*>(this));
    WriteDumpLine(writer, inner, "base class", "Policy");
    // The qualified name runs the base class's version; an unqualified call would enter this
    // method again without end.
    Policy::Print(writer, inner + 4);
    WriteDumpLine(writer, inner, "_clusterConfigCache", VmOperations::PointerText(_clusterConfigCache.GetPtr(), true));
}

}  // namespace Brix::Policies
