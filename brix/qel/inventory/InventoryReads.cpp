// The inventory's smaller reads for the other modules: copies and flags of
// single records and the filters over lists of identifiers. Each takes
// "InventoryLock" unless its name says the caller holds it.

#include "bindings/zund/zund.h"
#include "brix/public/DsStateChange.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Quillet::Ref;

namespace {

// Answers questions about VM, datastore and host records looked up by identifier. VM records leave
// as new Vm objects made under the lock, so a caller can read them after it is released. Datastore
// checks first reduce a path to its datastore's root with GetDatastorePath and look the record up
// under that. Two reads ask _hostConnection instead of the inventory. An identifier without a
// record gives false or is left out, and result sets are added to, not cleared.
bool IsFtType(const Vm& vm) {
    return vm.vmType == ftPrimary || vm.vmType == ftSecondary;
}

}  // namespace

// A VM with an empty localLumdMoId counts as not local even though its record exists. On false,
// out keeps what it held before.
bool InventoryManagerImpl::GetLocalVmCopy(const std::string& id, Ref<Vm>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    Ref<Vm> vm = GetVmRef(id);
    if (!vm || vm->localLumdMoId.empty()) return false;
    out = new Vm(*vm);
    return true;
}

// One hold of the lock covers the whole list, so the copies show the inventory at a single moment.
// Unknown ids get no entry, and a found id replaces an entry already in out.
void InventoryManagerImpl::GetVmCopies(const std::vector<std::string>& ids,
                                       std::map<std::string, Ref<Vm>>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const std::string& id : ids)
        if (Ref<Vm> vm = GetVmRef(id)) out[id] = new Vm(*vm);
}

bool InventoryManagerImpl::GetFtVmCopy(const std::string& id, Ref<Vm>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    Ref<Vm> vm = GetVmRef(id);
    if (!vm || !IsFtType(*vm)) return false;
    out = new Vm(*vm);
    return true;
}

bool InventoryManagerImpl::IsHostAgentConnected() {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return _hostAgentConnectState == Connected;
}

// Asks the connection directly, whereas IsHostAgentConnected reads the state the inventory has
// recorded.
bool InventoryManagerImpl::IsHostAgentAnswering() {
    return _hostConnection->IsLumdAnswering();
}

void InventoryManagerImpl::GetLocalDatastores(std::vector<Ref<Datastore>>& out) {
    GetDatastoresOfHost(GetLocalHostId(), out);
}

// False means the VM is unknown or not registered on the local host, and out is then set to
// unknown. True does not promise a value, because localPowerState is itself optional and may be
// unset.
bool InventoryManagerImpl::GetLocalPowerState(const std::string& id,
                                              Quillet::Optional<VmPowerState>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    Ref<Vm> vm = GetVmRef(id);
    if (!vm || !vm->IsRegisteredOn(kLocalHostKey)) {
        out = unknown;
        return false;
    }
    out = vm->localPowerState;
    return true;
}

bool InventoryManagerImpl::HasPreferredFailoverHost(const std::string& id) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return HasPreferredFailoverHostLocked(id);
}

bool InventoryManagerImpl::HasPreferredFailoverHostLocked(const std::string& id) {
    Ref<Vm> vm = GetVmRef(id);
    return vm && vm->stmVMFailoverPreferredHostId.IsSet();
}

bool InventoryManagerImpl::IsPmemFailoverEnabled(const std::string& id) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    Ref<Vm> vm = GetVmRef(id);
    return vm && vm->pmemFailoverEnabled;
}

void InventoryManagerImpl::FilterFtVms(const std::set<std::string>& ids,
                                       std::set<std::string>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const std::string& id : ids)
        if (Ref<Vm> vm = GetVmRef(id); vm && IsFtType(*vm)) out.insert(id);
}

// Inserts the datastore's root, not the path given, so two paths on one datastore yield a single
// entry. With ZEZ support only DraloLocal datastores pass; without it the plain dsType decides.
void InventoryManagerImpl::FilterDraloDatastores(const std::set<std::string>& paths,
                                                 std::set<std::string>& out) {
    const bool zez = IsZezSupported();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const std::string& path : paths) {
        const std::string root = Brix::GetDatastorePath(path);
        Ref<Datastore> ds = GetDatastore(root);
        if (!ds) continue;
        if (zez ? ds->draloDsType == DsStateChange::DraloLocal
                : ds->dsType == static_cast<uint32_t>(DsStateChange::Dralo))
            out.insert(root);
    }
}

// Unlike FilterDraloDatastores, this stores the ids as they were given. Each id is tried both as a
// datastore path and as a VM id, so it can land in ftVms as well as in local or remote. Without
// ZEZ support nothing is sorted, FT VMs included.
void InventoryManagerImpl::ClassifyDraloObjects(const std::set<std::string>& ids,
                                                std::set<std::string>& local,
                                                std::set<std::string>& remote,
                                                std::set<std::string>& ftVms) {
    if (!IsZezSupported()) {
        QUILLET_LOG(InvtLogger(), Quillet::Service::Level::Error,
                    "ZEZ is not enabled or is an older host");
        return;
    }
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const std::string& id : ids) {
        if (Ref<Datastore> ds = GetDatastore(Brix::GetDatastorePath(id))) {
            if (ds->draloDsType == DsStateChange::DraloLocal) local.insert(id);
            if (ds->draloDsType == DsStateChange::DraloRemote) remote.insert(id);
        }
        if (Ref<Vm> vm = GetVmRef(id); vm && IsFtType(*vm)) ftVms.insert(id);
    }
}

// Adds every host a matching VM is registered on, not just the one it runs on.
void InventoryManagerImpl::GetMosselVmHosts(std::set<std::string>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const auto& [id, vm] : _vms) {
        if (!vm->agentVmType.IsSet() || vm->agentVmType.GetValue() != 1) continue;
        for (const auto& [host, moId] : vm->hostRegistrations) out.insert(host);
    }
}

// Takes no lock of its own and works on what GetDatastoreCopy returns. It looks at dsType alone,
// whatever the ZEZ support.
bool InventoryManagerImpl::IsDraloDatastorePath(const std::string& path) {
    Ref<Datastore> ds;
    return GetDatastoreCopy(Brix::GetDatastorePath(path), ds) &&
           ds->dsType == static_cast<uint32_t>(DsStateChange::Dralo);
}

bool InventoryManagerImpl::IsOmbrelDatastorePath(const std::string& path) {
    Ref<Datastore> ds;
    return GetDatastoreCopy(Brix::GetDatastorePath(path), ds) &&
           ds->dsType == static_cast<uint32_t>(DsStateChange::Ombrel);
}

bool InventoryManagerImpl::IsAnyHostPartitioned() {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const auto& [id, host] : _hosts)
        if (host->state == SlaveInfo::Partitioned) return true;
    return false;
}

// Does not use the inventory lock; DumpState calls it before taking that lock.
void InventoryManagerImpl::GetHostProductInfo(Ref<Zund::AboutInfo>& out) {
    out = _hostConnection->GetAboutInfo();
}

}  // namespace Brix::Inventory
