// The whole inventory at once: the complete state a new master receives
// from this host, and the inventory's section of the state dump.

#include "bindings/zund/zund.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::DumpStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::VmStateChange;
using Quillet::Print;
using Quillet::Ref;

namespace {

// Turns the inventory's maps into change records, a text dump and a list of contradictions between
// the maps. GetAllState reads the maps without locking, so its caller must hold the inventory
// lock, while CheckConsistency and DumpState take it themselves. A dump request arrives as a
// notification at the DumpListener that ListenForDumps registers, and goes on to DumpState. That
// gathers the head and tail as text and the VMs as copies in one hold of the lock, then writes
// head, VMs and tail in that order.
const char* SlaveStateName(uint32_t state) {
    // The position in the table is the numeric state, so 3 prints as "Partitioned" and a name
    // inserted in the middle would shift those after it. A state of 5 or more gives an empty text
    // instead of reading past the end.
    static const char* const names[] = {"Live", "QELUnreachable", "Dead", "Partitioned",
                                        "Isolated"};
    return state < std::size(names) ? names[state] : "";
}

// Keeps an optional that holds no value apart from one that holds zero or false.
template <class T>
std::string OrUnset(const Quillet::Optional<T>& value) {
    return value.IsSet() ? Quillet::FormatString("%1", value.GetValue()) : "<unset>";
}

// "a b c " for the elements of a container of strings.
template <class Container>
std::string Spaced(const Container& items) {
    std::string out;
    for (const auto& item : items) out += item + " ";
    return out;
}

// One VM of the dump's VM section, stored under id; a full dump prints
// zero and unset values too.
void DumpVm(Quillet::Writer& out, const std::string& id, const Vm& vm, bool full,
            bool fastUpgrade) {
    Print(out, "\t%1\n", id);
    Print(out, "\t\ttype=%1 moId=%2, actual/desired protected=%3/%4\n",
          static_cast<int32_t>(vm.vmType), vm.localLumdMoId, vm.isProtected,
          vm.desireProtected);
    Print(out, "\t\thost(s)=");
    for (const auto& [host, moId] : vm.hostRegistrations)
        Print(out, "ID %1 MoID on host %2", host, moId);
    Print(out, "\n");
    Print(out, "\t\tpowerState=%1, cleanPowerOff=%2\n", Brix::Inventory::ToString(vm.globalPowerState),
          OrUnset(vm.cleanPwrOff));
    // The local power state and the connection state are left out when unset, even in a full dump.
    if (vm.localPowerState.IsSet())
        Print(out, "\t\tlocal power state=%1\n", Brix::Inventory::ToString(vm.localPowerState.GetValue()));
    if (vm.cnxState.IsSet())
        Print(out, "\t\tconnectionState=%1\n", VmConnectionStateName(vm.cnxState.GetValue()));
    // The line is built as a format string whose placeholders keep their numbers when others are
    // dropped. With memRes 0, cpuRes 500 and overhead 0, a dump that is not full builds "cpuRes=%2
    // " and prints cpuRes=500, since all three values are passed each time. A new field needs its
    // own number and a matching argument.
    std::string line = "\t\t";
    if (full || vm.memRes != 0) line += "memRes=%1 ";
    if (full || vm.cpuRes != 0) line += "cpuRes=%2 ";
    if (full || vm.overhead != 0) line += "memOvrd=%3 ";
    // The two tabs alone make a size of 2, and the first field brings it to 12, so this prints the
    // line only if it has at least one field.
    if (line.size() > 3) Print(out, line + "\n", vm.memRes, vm.cpuRes, vm.overhead);
    line = "\t\t";
    if (full || vm.ftState != 0) line += "ftState=%1 ";
    if (full || vm.ftPairCfg.IsSet()) line += "ftPair=%2 ";
    if (full || vm.isCptFt.IsSet()) line += "isCptFt=%3 ";
    if (line.size() > 3)
        Print(out, line + "\n", vm.ftState, OrUnset(vm.ftPairCfg), OrUnset(vm.isCptFt));
    // The map may be absent as well as empty, so the pointer is tested before it is read.
    if (vm.dvsSwitchMap && !vm.dvsSwitchMap->empty()) {
        Print(out, "\t\tDvs proxy switches needed by vm (%1):\n", vm.dvsSwitchMap->size());
        for (const auto& [nic, ports] : *vm.dvsSwitchMap)
            Print(out, "\t\t%1 -> %2\n", ports.first, ports.second);
    }
    if (vm.vnicResInfo && !vm.vnicResInfo->empty()) {
        Print(out, "\t\t vnic reservation information(#res %1):\n", vm.vnicResInfo->size());
        for (const auto& [nic, res] : *vm.vnicResInfo)
            Print(out, "\t\t vnicId %1 reservation %2 backingId %3 switchType %4\n", nic,
                  res->reservation, res->network, Brix::Inventory::ToString(res->switchType));
    }
    Print(out, "\t\tnumCpu = %1\n", OrUnset(vm.numCpu));
    Print(out, "\t\tconfiguredMemoryMB = %1\n", vm.configuredMemoryMB);
    if (vm.vmFaultDomainId.IsSet())
        Print(out, "\t VmFaultDomainId = %1\n", vm.vmFaultDomainId.GetValue());
    // These two fields depend on the FastUpgrade switch. While it is off they are missing from the
    // dump even if the record holds them, so their absence does not show that they are unset.
    if (fastUpgrade) {
        if (vm.stmVMFailoverPreferredHostId.IsSet())
            Print(out, "\t stmVMFailoverPreferredHostId = %1\n",
                  vm.stmVMFailoverPreferredHostId.GetValue());
        if (vm.stmStartTimeUSecs.IsSet())
            Print(out, "\t stmStartTimeUSecs = %1\n", vm.stmStartTimeUSecs.GetValue());
    }
}

class DumpListener : public Brix::Notifications::NotificationHandler<DumpStateChange>,
                     public Quillet::ObjectImpl {
  public:
    explicit DumpListener(InventoryManagerImpl* manager) : _manager(manager) {}
    // Serves only the first change, even if the notification carries several. The test for an
    // empty list has to come before front(), and a change without a writer is ignored.
    void Handle(const Brix::Notifications::Notification<DumpStateChange>* notification) override {
        if (notification->changes.empty()) return;
        const Ref<DumpStateChange>& first = notification->changes.front();
        if (first->writer) _manager->DumpState(*first->writer, first->kind);
    }

  private:
    // A counted reference, which keeps the manager alive for as long as the listener exists.
    Ref<InventoryManagerImpl> _manager;
};

}  // namespace

// A null vm stands for a VM that is gone: the report then carries just the id and the removed
// flag. Otherwise the record is read here, so the caller must keep it from changing meanwhile.
Ref<VmStateChange> InventoryManagerImpl::VmStateOf(const Vm* vm, const std::string& id) {
    Ref<VmStateChange> change(new VmStateChange(id));
    if (!vm) {
        change->removed = true;
        return change;
    }
    FillFromInventory(*change, *vm);
    // A whole report says "none" where the record holds no value.
    if (!vm->stmVMFailoverPreferredHostId.IsSet()) change->stmVMFailoverPreferredHostId.SetNull();
    if (!vm->stmStartTimeUSecs.IsSet()) change->stmStartTimeUSecs.SetNull();
    change->removed = false;
    change->isProtected = vm->isProtected;
    change->desireProtected = vm->desireProtected;
    return change;
}

// Appends to the three lists without clearing them. VMs and datastores are those of the local
// host, while hosts receives a record for each host in the inventory.
void InventoryManagerImpl::GetAllState(std::vector<Ref<VmStateChange>>& vms,
                                       std::vector<Ref<DsStateChange>>& datastores,
                                       std::vector<Ref<HostStateChange>>& hosts) {
    Quillet::Service::Logger* log = InvtLogger();
    const bool zez = IsZezSupported();
    std::vector<Ref<Vm>> localVms;
    GetHostVmsLocked(kLocalHostKey, localVms);
    for (const Ref<Vm>& vm : localVms) {
        // A VM with a known connection state other than connected is reported only if it is
        // powered on here and its numCpu is set. For example, a disconnected VM that is powered on
        // with numCpu 2 is sent, and the same VM powered off is skipped. A VM whose cnxState is
        // unset passes without this test.
        if (vm->cnxState.IsSet() &&
            CnxStateOf(vm->cnxState.GetValue()) != VmCnxState::connected) {
            const bool on = vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == poweredOn;
            if (!on || !vm->numCpu.IsSet()) {
                QUILLET_LOG(log, Quillet::Service::Level::Verbose,
                            "[InventoryManagerImpl::GetAllState] skipping VM %1 since it is "
                            "invalid and %2",
                            vm->id,
                            on ? "the cached numCpu property is invalid" : "is not powered on");
                continue;
            }
        }
        vms.push_back(VmStateOf(vm.GetPtr(), vm->id));
    }

    std::vector<Ref<Datastore>> localDatastores;
    GetDatastoresOfHostLocked(kLocalHostKey, localDatastores);
    for (const Ref<Datastore>& ds : localDatastores) {
        // Each datastore is reported as Added, since the receiver gets a whole state and not a
        // difference.
        Ref<DsStateChange> change(new DsStateChange(ds->path, DsStateChange::Added,
                                                    static_cast<int32_t>(ds->dsType),
                                                    ds->headPartitionPath));
        // Speaks for the local host alone: a datastore mounted here but missing from
        // accessibleHosts under the local key is sent as not accessible, even if other hosts can
        // reach it.
        change->accessible = ds->accessibleHosts.count(kLocalHostKey) != 0;
        change->lumdMoId = ds->lumdMoId;
        if (zez) change->draloDsType = static_cast<int32_t>(ds->draloDsType);
        datastores.push_back(change);
    }

    for (const auto& [key, host] : _hosts) {
        // The record carries hostId and not the map key, because the local host is stored under
        // kLocalHostKey. The key is still needed below to recognise it.
        Ref<HostStateChange> change(new HostStateChange(host->hostId));
        change->removed = false;
        change->capacityIncreased = false;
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
        change->maxVCpu.Set(host->maxVCpu);
        change->maxVm.Set(host->maxVm);
        // Must follow the Set calls above. Where the host holds no maximum, null replaces the
        // number just stored, so that the bare field is not taken for a limit.
        if (!host->hasMaxVCpu) change->maxVCpu.SetNull();
        if (!host->hasMaxVm) change->maxVm.SetNull();
        change->cpuFrequencyHz = host->cpuFrequencyHz;
        change->numCpuCores = static_cast<int16_t>(host->numCpuCores);
        change->totalMemoryBytes = host->totalMemoryBytes;
        change->inMaintenanceMode = host->inMaintenanceMode != 0;
        // Said either way, not only when false: a master that heard lumd
        // stop answering and then lost the note that it answers again, with
        // the connection that carried it, takes it back from here.
        change->lumdAnswering = host->lumdAnswering;
        // Only the local host's record closes the VM report, as the VMs and datastores gathered
        // above are the local ones.
        if (key == kLocalHostKey) {
            change->vmsLoaded = _vmsLoaded;
            change->endsVmReport = true;  // sent after the VMs and datastores
            change->startingVms = PowerOnsOut();  // its record may wait for its note
        }
        hosts.push_back(change);
    }
}

// Checks the main maps against the per-host sets in both directions, and the FT and moId maps
// against the main ones. It changes nothing and goes on after a mismatch, so problems ends up with
// one line for each. True means that problems is empty.
bool InventoryManagerImpl::CheckConsistency(std::string& problems) {
    problems.clear();
    auto fault = [&](std::string_view format, const std::string& a, const std::string& b) {
        Quillet::AppendFormat(problems, format, a, b);
        problems += "\n";
    };
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const auto& [id, vm] : _vms) {
        if (vm->id != id) fault("VM %1 stored as %2", vm->id, id);
        for (const auto& [host, moId] : vm->hostRegistrations) {
            auto set = _hostToVms.find(host);
            // The test for a missing host must come first, since the end iterator may not be read.
            if (set == _hostToVms.end() || !set->second.count(vm))
                fault("VM %1 missing from the VMs of host %2", id, host);
        }
    }
    for (const auto& [host, vms] : _hostToVms)
        for (const Ref<Vm>& vm : vms) {
            // Compares the references and not just the ids, so an old record left in a host's set
            // after a new one took its id is reported too.
            if (GetVmRef(vm->id) != vm) fault("VM %1 of host %2 not stored", vm->id, host);
            if (!vm->hostRegistrations.count(host))
                fault("VM %1 not registered on host %2", vm->id, host);
        }
    // Each entry must be the record stored under that id and still have an FT type, so a VM that
    // stops being primary or secondary has to leave _ftVms.
    for (const auto& [id, vm] : _ftVms)
        if (GetVmRef(id) != vm || !(vm->vmType == ftPrimary || vm->vmType == ftSecondary))
            fault("FT VM %1 not stored as FT%2", id, "");
    for (const auto& [path, ds] : _datastores) {
        if (ds->path != path) fault("Datastore %1 stored as %2", ds->path, path);
        for (const std::string& host : ds->hosts) {
            auto set = _hostToDatastores.find(host);
            if (set == _hostToDatastores.end() || !set->second.count(ds))
                fault("Datastore %1 missing from the datastores of host %2", path, host);
        }
    }
    // Looks the datastore up again by its path, which finds moId entries left behind when the
    // record under that path was removed or replaced.
    for (const auto& [moId, ds] : _datastoresByMoId)
        if (GetDatastore(ds->path) != ds) fault("Datastore %1 of moId %2 not stored", ds->path, moId);
    for (const auto& [host, datastores] : _hostToDatastores)
        for (const Ref<Datastore>& ds : datastores) {
            if (GetDatastore(ds->path) != ds)
                fault("Datastore %1 of host %2 not stored", ds->path, host);
            if (!ds->hosts.count(host)) fault("Datastore %1 not mounted on host %2", ds->path, host);
        }
    return problems.empty();
}

// Until this has run, the bus has no listener that would lead a DumpStateChange to DumpState.
void InventoryManagerImpl::ListenForDumps() {
    Ref<DumpListener> listener(new DumpListener(this));
    NotificationBus().AddListener<DumpStateChange>(listener.GetPtr());
}

void InventoryManagerImpl::DumpState(Quillet::Writer& out, uint32_t kind) {
    // Kind 0 asks for the full dump: zero and unset VM fields, and the host-to-vm and
    // host-to-datastore maps in the tail. The monitors get the number itself and are called for
    // other kinds too.
    const bool full = kind == 0;
    Ref<Zund::AboutInfo> about;
    GetHostProductInfo(about);  // before the lock: it takes the connection's
    const bool zez = IsZezSupported();
    // One view of the inventory, taken under its lock: the VMs as copies,
    // the other sections as text. The VMs, thousands of them, are formatted
    // and written after the lock is released, so that the updates and the
    // requests (a failover's placement among them) need not wait for that.
    std::string head, tail;
    // The map key is kept beside each copy, so the dump shows the id a VM is stored under even if
    // its own id differs, a mismatch CheckConsistency looks for.
    std::vector<std::pair<std::string, Ref<Vm>>> vms;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        Quillet::StackStringWriter headOut(head);
        DumpHeadLocked(headOut, about.GetPtr());
        // Makes room for all the VMs at once, so the vector does not have to grow and move its
        // entries while the lock is held.
        vms.reserve(_vms.size());
        for (const auto& [id, vm] : _vms) vms.emplace_back(id, new Vm(*vm));
        Quillet::StackStringWriter tailOut(tail);
        DumpTailLocked(tailOut, kind, zez);
    }
    // The head ends with the heading of the VM section, so nothing may be written between it and
    // the VMs.
    out.Write(head.data(), static_cast<int32_t>(head.size()));
    // Once per dump: every read of the switch is logged.
    const bool fastUpgrade = !vms.empty() && Ostik::IsFeatureEnabled("FastUpgrade");
    for (const auto& [id, vm] : vms) DumpVm(out, id, *vm, full, fastUpgrade);
    out.Write(tail.data(), static_cast<int32_t>(tail.size()));
}

// The caller must hold the inventory lock. A null about just leaves out the product version.
void InventoryManagerImpl::DumpHeadLocked(Quillet::Writer& out, const Zund::AboutInfo* about) {
    Print(out, "\nMODULE=InventoryManager\n");
    Print(out, "Cluster state: %1\n", static_cast<uint32_t>(_clusterState));
    Print(out, "Flatten shares enabled: %1\n", _flattenSharesEnabled);
    Print(out, "Masking cleanShutdown for inaccessible VMs enabled: %1\n",
          _maskCleanShutdownForInaccessibleVms);
    // Every state other than Connected prints as NotConnected, so the dump does not tell those
    // states apart.
    Print(out, "Host agent connection state: %1\n",
          _hostAgentConnectState == Connected ? "Connected" : "NotConnected");
    Print(out, "Pending changes in update queue: %1\n", _updateQueue->GetQueueSize());
    if (about) Print(out, "Product version: %1\n", about->version);

    Print(out, "\nHosts (%1):\n", _hosts.size());
    for (const auto& [key, host] : _hosts) {
        Print(out,
              "\t%1 state=%2 reservedMem=%3 reservedCpu=%4 unreservedMem=%5 unreservedCpu=%6 "
              "inMaintenanceMode=%7\n",
              key, SlaveStateName(host->state), host->reservedMem, host->reservedCpu,
              host->unreservedMem, host->unreservedCpu, static_cast<uint32_t>(host->inMaintenanceMode));
        Print(out,
              "\t\tcpuLoadMHz=%1 memLoadMB=%2 cpuFrequencyHz=%3 numCpuCores=%4 "
              "totalMemoryBytes=%5 \n",
              host->cpuLoadMHz, host->memLoadMB, host->cpuFrequencyHz,
              static_cast<uint32_t>(host->numCpuCores), host->totalMemoryBytes);
        for (const auto& [switchKey, info] : host->proxySwitches) {
            Print(out, "\t\tproxySwitch: key %1 uuid %2 ports %3\n", switchKey, info->uuid,
                  info->ports);
            Print(out, "\t\t\tproxySwitchPnics %1 -> %2\n", switchKey, Spaced(info->pnics));
        }
        for (const auto& [network, pnics] : host->opaqueNetworkPnics) {
            Print(out, "\t\topaqueNetwork: id %1\n", network);
            Print(out, "\t\t\topaqueSwitchPnics %1 -> %2\n", network, Spaced(pnics));
        }
        for (const auto& [device, pnic] : host->physicalNics) {
            Print(out, "\t\tpnic %1 availBandwidth %2 numVnicsUsing %3 \n", device,
                  pnic->availBandwidth, pnic->vnics.size());
            if (!pnic->vnics.empty()) Print(out, "\t\t\tvnics: %1\n", Spaced(pnic->vnics));
        }
    }

    // The count is taken in the same hold of the lock as the VM copies, so it matches the number
    // of VMs DumpState writes below it.
    Print(out, "\nVMs (%1):\n", _vms.size());
}

// The caller must hold the inventory lock, and further locks are taken inside it. Code that holds
// the disabled datastores' lock must therefore not wait for the inventory lock, or the two could
// block each other. The zez flag is passed in because DumpState asks for it before locking.
void InventoryManagerImpl::DumpTailLocked(Quillet::Writer& out, uint32_t kind, bool zez) {
    const bool full = kind == 0;
    Print(out, "\nFT VMs (%1):\n", _ftVms.size());
    for (const auto& [id, vm] : _ftVms) Print(out, "\t%1\n", id);

    Print(out, "\nAgent VMs (%1):\n", _agentVms.size());
    for (const auto& [path, hostId] : _agentVms) Print(out, "\t%1(%2)\n", path, hostId);
    Print(out, "\nNumber of required agent VMs: %1\n", GetRequiredAgentVmCount());

    Print(out, "\nDatastores (%1):\n", _datastores.size());
    for (const auto& [path, ds] : _datastores) {
        Print(out, "\t%1\n", path);
        Print(out, "\t\tmoId=%1 masterOwned=%2\n", ds->lumdMoId, ds->locked);
        if (zez) Print(out, "\t\tDraloDsType=%1\n", ds->draloDsType);
        Print(out, "\t\thosts=%1\n", Spaced(ds->hosts));
        Print(out, "\t\taccessible hosts=%1\n", Spaced(ds->accessibleHosts));
    }

    // These maps repeat from the host's side what the VM and datastore sections already show, and
    // are useful for comparing the two, so only a full dump has them.
    if (full) {
        Print(out, "\nHost-to-vm map (%1):\n", _hostToVms.size());
        for (const auto& [host, vms] : _hostToVms) {
            Print(out, "\t%1 (%2 vms):\n", host, vms.size());
            for (const Ref<Vm>& vm : vms) Print(out, "\t\t%1\n", vm->id);
        }
        Print(out, "\nHost-to-datastore map (%1):\n", _hostToDatastores.size());
        for (const auto& [host, datastores] : _hostToDatastores) {
            Print(out, "\t%1 (%2 datastores):\n", host, datastores.size());
            for (const Ref<Datastore>& ds : datastores) Print(out, "\t\t%1\n", ds->path);
        }
    }

    {
        // The disabled datastores have a lock of their own. The block releases it before the
        // monitors are called, so it is not held while they take theirs.
        KvxMutex::Locker disabled(_disabledDsLock.GetPtr());
        Print(out, "\nDisabledDatastore map (%1):\n", _disabledDatastores.size());
        for (const auto& [path, ds] : _disabledDatastores) Print(out, "\t%1\n", path);
    }
    Print(out, "\nset of storage-travining VMs (%1):\n", _storageTravinVms.size());
    for (const auto& [id, item] : _storageTravinVms) Print(out, "\t%1 \n", id);
    Print(out, "\nRetryCreatePowerOffFile set (%1):\n", _retryCreatePowerOffFile.size());
    for (const std::string& id : _retryCreatePowerOffFile) Print(out, "\t%1\n", id);

    // The monitors' locks come after the inventory's in the lock order.
    _dsMonitor->DumpState(out, static_cast<int32_t>(kind));
    _vmMonitor->DumpState(out, static_cast<int32_t>(kind));
}

}  // namespace Brix::Inventory
