// This host's whole inventory as change records: what a new master and the
// local listeners start from after a change of role.

#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

// Appends to the three lists without clearing them. It takes no lock itself although it walks
// _hosts and calls the Locked getters, so the caller has to hold the inventory lock.
void InventoryManagerImpl::GetAllState(std::vector<Ref<VmStateChange>>& vms,
                                       std::vector<Ref<DsStateChange>>& datastores,
                                       std::vector<Ref<HostStateChange>>& hosts) {
    const bool zez = IsZezSupported();
    std::vector<Ref<Vm>> localVms;
    GetHostVmsLocked(kLocalHostKey, localVms);
    for (const Ref<Vm>& vm : localVms) {
        // A VM whose cnxState is unset or 0 is reported without further checks. With any other
        // state it must be powered on and have a known numCpu, or it is left out: a powered-off VM
        // in state 0 is sent, the same VM in state 1 is not.
        if (vm->cnxState.IsSet() && vm->cnxState.GetValue() != 0) {
            const bool on = vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == poweredOn;
            if (!on || !vm->numCpu.IsSet()) {
                QUILLET_LOG(InvtLogger(), Level::Verbose,
                            "[InventoryManagerImpl::GetAllState] skipping VM %1 since it is "
                            "invalid and %2",
                            vm->id,
                            on ? "the cached numCpu property is invalid" : "is not powered on");
                continue;
            }
        }
        Ref<VmStateChange> change(new VmStateChange(vm->id));
        change->isProtected = vm->isProtected;
        change->desireProtected = vm->desireProtected;
        FillFromInventory(*change, *vm);
        vms.push_back(change);
    }

    std::vector<Ref<Datastore>> localDatastores;
    GetDatastoresOfHostLocked(kLocalHostKey, localDatastores);
    for (const Ref<Datastore>& ds : localDatastores) {
        Ref<DsStateChange> change(new DsStateChange(
            ds->path, DsStateChange::Added, static_cast<int32_t>(ds->dsType), ds->headPartitionPath));
        // Set in each record, to false when this host is not among the accessible ones, so the
        // receiver never finds it missing.
        change->accessible = ds->accessibleHosts.count(kLocalHostKey) != 0;
        change->lumdMoId = ds->lumdMoId;
        // Left unset, rather than sent as some default type, when the host cannot tell the storage
        // types apart.
        if (zez) change->draloDsType = static_cast<int32_t>(ds->draloDsType);
        datastores.push_back(change);
    }

    // Unlike the VMs and datastores above, the hosts are not filtered by kLocalHostKey: each entry
    // of _hosts yields a record under its own hostId.
    for (const auto& [key, host] : _hosts) {
        Ref<HostStateChange> change(new HostStateChange(host->hostId));
        change->state = host->state;
        change->reservedMem = host->reservedMem;
        change->reservedCpu = host->reservedCpu;
        change->unreservedMem = host->unreservedMem;
        change->unreservedCpu = host->unreservedCpu;
        change->cpuLoadMHz = host->cpuLoadMHz;
        change->memLoadMB = host->memLoadMB;
        change->lumdHttpPort = host->lumdHttpPort;
        change->dvsSwitchInfoMap = host->proxySwitches;
        change->pelkanNetworkInfoMap = host->opaqueNetworkPnics;
        change->physicalNicInfoMap = host->physicalNics;
        change->version = host->version;
        // A missing limit is sent as null, which differs from a field that was not reported. In
        // the text form of ChangeText.h a limit of 8 reads "1 0 8", a null one "1 1" and an unset
        // one "0".
        auto limit = [](Brix::Notifications::TriState<int32_t>& out, bool has, int32_t value) {
            if (has)
                out.Set(value);
            else
                out.SetNull();
        };
        limit(change->maxVCpu, host->hasMaxVCpu, host->maxVCpu);
        limit(change->maxVm, host->hasMaxVm, host->maxVm);
        change->cpuFrequencyHz = host->cpuFrequencyHz;
        change->numCpuCores = static_cast<int16_t>(host->numCpuCores);
        change->totalMemoryBytes = host->totalMemoryBytes;
        change->inMaintenanceMode = host->inMaintenanceMode != 0;
        hosts.push_back(change);
    }
}

}  // namespace Brix::Inventory
