// Facts that reach the inventory as plain values (protection decisions,
// slave states, datastore lock states) become change records on the update
// queue, so they are applied, forwarded and published like observed ones.

#include <algorithm>
#include <memory>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

// Turns one entry of a datastore's protected list into a change record keyed by the VM's path.
// Both protection flags are set, since a listed VM is protected already and is meant to stay so.
Ref<VmStateChange> InitialProtectedChange(
    const Brix::Cluster::ClusterDatastore::ProtectedVm& vm) {
    Ref<VmStateChange> c(new VmStateChange(vm.path));
    // The list says nothing about power, so the state is given as unknown rather than guessed.
    c->pwrState = unknown;
    c->isProtected = true;
    c->desireProtected = true;
    const auto& a = vm.attributes;
    // What the list does not hold is left as the inventory knows it.
    if (a.memReservation) c->memRes.Set(*a.memReservation);
    if (a.cpuReservation) c->cpuRes.Set(*a.cpuReservation);
    if (a.staticMemOverhead) c->overhead = *a.staticMemOverhead;
    if (a.vmFdId) c->vmFaultDomainId = *a.vmFdId;
    if (a.stmVMFailoverPreferredHostId)
        c->stmVMFailoverPreferredHostId.Set(*a.stmVMFailoverPreferredHostId);
    if (a.stmStartTimeUSecs) c->stmStartTimeUSecs.Set(*a.stmStartTimeUSecs);
    if (a.agentVmType) c->agentVmType.Set(*a.agentVmType);
    // Here -1 means the list has no value, so the record's field is left alone; 0 becomes false
    // and other values become true.
    if (a.pmemFailoverEnabled != -1) c->pmemFailoverEnabled = a.pmemFailoverEnabled != 0;
    return c;
}

}  // namespace

// One queue item, so nothing comes between the batches; each batch's records
// are made just before they are applied.
template <class List, class Make>
void InventoryManagerImpl::QueueVmChangesInBatches(List list, Make make) {
    // The queued closure holds a reference to the inventory, which therefore outlives the wait on
    // the queue.
    Ref<InventoryManagerImpl> self(this);
    // The list sits behind a shared pointer, so copying the closure copies a pointer and not every
    // entry.
    auto held = std::make_shared<const List>(std::move(list));
    PostUpdate([self, held, make] {
        std::vector<Ref<VmStateChange>> batch;
        batch.reserve(std::min(held->size(), kVmChangeBatch));
        for (const auto& entry : *held) {
            batch.push_back(make(entry));
            // Goes on collecting until the batch is full. If the batch size were 100, a list of
            // 250 would be applied as 100, 100 and, after the loop, 50.
            if (batch.size() < kVmChangeBatch) continue;
            self->ProcessVmChanges(std::move(batch));
            // The vector was handed over by move, so it is cleared to be surely empty before it is
            // filled again.
            batch.clear();
        }
        // An empty list is still one (empty) notification, as before.
        if (!batch.empty() || held->empty()) self->ProcessVmChanges(std::move(batch));
    });
}

// Changes the wish for protection and leaves isProtected on the record untouched; whether a VM
// really is protected is reported through MarkVmsProtected and MarkVmsUnprotected.
void InventoryManagerImpl::SetDesiredProtection(const std::set<std::string>& vmIds,
                                                bool desired) {
    QueueVmChangesInBatches(vmIds, [desired](const std::string& id) {
        Ref<VmStateChange> c(new VmStateChange(id));
        c->desireProtected = desired;
        return c;
    });
}

// Differs from SetDesiredProtection with false in the extra desireLetGo flag, which lets whoever
// applies the record tell the two cases apart.
void InventoryManagerImpl::LetDesiredProtectionGo(const std::set<std::string>& vmIds) {
    QueueVmChangesInBatches(vmIds, [](const std::string& id) {
        Ref<VmStateChange> c(new VmStateChange(id));
        c->desireProtected = false;
        c->desireLetGo = true;
        return c;
    });
}

// Sets the wish along with the fact, so a VM marked here is not left protected but undesired. The
// power state is unknown because the caller passes nothing but ids.
void InventoryManagerImpl::MarkVmsProtected(const std::set<std::string>& vmIds) {
    QueueVmChangesInBatches(vmIds, [](const std::string& id) {
        Ref<VmStateChange> c(new VmStateChange(id));
        c->isProtected = true;
        c->desireProtected = true;
        c->pwrState = unknown;
        return c;
    });
}

// Withdraws the fact alone: desireProtected is not assigned, so a VM can lose its protection while
// the record says nothing about the wish.
void InventoryManagerImpl::MarkVmsUnprotected(const std::set<std::string>& vmIds) {
    QueueVmChangesInBatches(vmIds, [](const std::string& id) {
        Ref<VmStateChange> c(new VmStateChange(id));
        c->isProtected = false;
        return c;
    });
}

// Queues two things in a fixed order: first the notification with the paths of all the VMs, then
// the change records in batches. An empty list queues neither, unlike the other callers of
// QueueVmChangesInBatches, which pass empty sets on.
void InventoryManagerImpl::QueueInitialProtectedList(
    const std::string& path, const std::vector<Brix::Cluster::ClusterDatastore::ProtectedVm>& vms) {
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Adding %1 vms for datastore %2", vms.size(), path);
    if (vms.empty()) return;
    Ref<Brix::Notifications::InitialProtectedList> list(new Brix::Notifications::InitialProtectedList);
    list->datastorePath = path;
    list->vmIds.reserve(vms.size());
    for (const auto& vm : vms) list->vmIds.push_back(vm.path);
    // Published on the update queue, ahead of the VMs' changes: the
    // listeners take locks the caller's loop must not wait on.
    PostUpdate([list, context = _context] {
        Brix::Notifications::Notification<Brix::Notifications::InitialProtectedList>(
            list.GetPtr())
            .NotifyListeners(context->Notifications());
    });
    // Posted second, so listeners have been told which VMs belong to the datastore's list before
    // the single changes are applied.
    QueueVmChangesInBatches(vms, InitialProtectedChange);
}

// An unset state means the host is gone: the record then carries the removed flag instead of a
// state.
void InventoryManagerImpl::ReportSlaveState(const std::string& hostId,
                                            const Quillet::Optional<uint32_t>& state) {
    Ref<HostStateChange> change(new HostStateChange(hostId));
    if (state.IsSet())
        change->state = state.GetValue();
    else
        change->removed = true;
    QueueHostChange(change.GetPtr());
}

// Translates numeric lock states to change types and queues them together as one list, so
// datastores reported together are also handed on together.
void InventoryManagerImpl::ReportDatastoreLockStates(const std::map<std::string, int32_t>& states) {
    Quillet::Service::Logger* log = InvtLogger();
    // Indexed by the lock state itself, 1 to 4. Slot 0 is a filler that the range check below
    // keeps from being read; state 3, for example, gives Unlocked.
    static const int32_t kChangeOfLockState[] = {-1, DsStateChange::Locked,
                                                 DsStateChange::LockedRemotely,
                                                 DsStateChange::Unlocked, DsStateChange::LockError};
    std::vector<Ref<DsStateChange>> changes;
    for (const auto& [path, lockState] : states) {
        QUILLET_LOG(log, Level::Verbose, "Lock state change to %1 for datastore %2", lockState,
                    path);
        // This check must come before the table lookup, as 0 would yield the filler and 5 would
        // read past the end. A bad value skips its own datastore and the rest still go through.
        if (lockState < 1 || lockState > 4) {
            QUILLET_LOG(log, Level::Verbose, "Ignoring lockstate change(%1) on datastore(%2)",
                        lockState, path);
            continue;
        }
        changes.emplace_back(new DsStateChange(path, kChangeOfLockState[lockState], 0,
                                               Quillet::Optional<std::string>()));
    }
    // If every state was ignored, nothing is queued.
    if (!changes.empty()) QueueDsChanges(changes);
}

// Does nothing where IsZezSupported says no. Otherwise the type travels as an Updated record, with
// the other fields as the constructor leaves them.
void InventoryManagerImpl::SetDatastoreDraloType(const std::string& path, int32_t draloDsType) {
    if (!IsZezSupported()) return;
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Updating path %1 with DraloDsType %2 in inv", path,
                draloDsType);
    Ref<DsStateChange> change(new DsStateChange(path));
    change->changeType = DsStateChange::Updated;
    change->draloDsType = draloDsType;
    QueueDsChanges({change});
}

}  // namespace Brix::Inventory
