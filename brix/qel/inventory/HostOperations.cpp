/*
 * Carries out operations on the local host and its VMs by passing them over the host connection to
 * HalVm and HalHost. Most VM operations take the inventory's id and first translate it into lumd's
 * own through LocalMoId, so an id not registered on this host fails before lumd is called. A
 * separate rule judges from a VM's runtime information whether it went down cleanly.
 * FollowVmsWithoutLumd hands TempenSupport the callbacks with which it reaches the local VMs and
 * reports a power-off to the inventory's change queue.
 */
#include "bindings/BindingSupport.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "brix/qel/events/Notifications.h"
#include "brix/public/InventoryChanges.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace Brix::Inventory {

namespace {

// lumd's identifier of a VM registered on this host.
std::string LocalMoId(InventoryManagerImpl& inventory, const std::string& vmId) {
    // Reads from a copy of the VM, so no inventory lock is held by this function during the lumd
    // call that follows. ThrowInvalidKey has to leave by exception, since vm is used right after
    // it.
    Ref<Vm> vm;
    if (!inventory.GetLocalVmCopy(vmId, vm)) ThrowInvalidKey(vmId);
    return vm->localLumdMoId;
}

}  // namespace

void InventoryManagerImpl::PowerOn(const std::string& vmId, Ref<Ostik::MoRef>& task) {
    HalVm::PowerOn(*_hostConnection, LocalMoId(*this, vmId), task);
}

void InventoryManagerImpl::CreateScreenshot(const std::string& vmId, Ref<Ostik::MoRef>& task) {
    bool reachable = false;
    {
        // The lock covers only the storage check. The scope ends before the call to lumd, so that
        // a slow answer does not block everyone else who needs the inventory.
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        reachable = CanHostAccessVmStorage(GetLocalHostId(), vmId, false);
    }
    // Fails here with a fault that names the cause, before the id is looked up or lumd is asked
    // for anything.
    if (!reachable) Ref<Zund::Fault::CannotAccessVmComponent>(new Zund::Fault::CannotAccessVmComponent())->Throw();
    HalVm::CreateScreenshot(*_hostConnection, LocalMoId(*this, vmId), task);
}

void InventoryManagerImpl::Reconfigure(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                                       Ref<Ostik::MoRef>& task) {
    HalVm::Reconfigure(*_hostConnection, LocalMoId(*this, vmId), spec, task);
}

void InventoryManagerImpl::AnswerVm(const std::string& vmId, const std::string& questionId,
                                    const std::string& choice) {
    HalVm::Answer(*_hostConnection, LocalMoId(*this, vmId), questionId, choice);
}

void InventoryManagerImpl::ReportFailoverCompleted(const std::string& vmId) {
    HalVm::ReportFailoverCompleted(*_hostConnection, LocalMoId(*this, vmId));
}

void InventoryManagerImpl::ReloadVm(const std::string& vmId) {
    HalVm::Reload(*_hostConnection, LocalMoId(*this, vmId));
}

void InventoryManagerImpl::GetVmConfig(const std::string& vmId,
                                       Ref<Zund::Vm::ConfigInfo>& out) {
    // The result is passed on as HalVm leaves it, without the null check that GetVmRuntime makes.
    HalVm::GetConfig(*_hostConnection, LocalMoId(*this, vmId), out);
}

void InventoryManagerImpl::UnregisterVm(const std::string& vmId) {
    HalVm::Unregister(*_hostConnection, LocalMoId(*this, vmId));
}

bool WasCleanlyPoweredOff(const std::string& vmId, const Zund::Vm::RuntimeInfo& runtime) {
    using Power = Zund::VirtualMachine_::PowerState;
    using Connection = Zund::VirtualMachine_::ConnectionState;
    // Power comes before connection: a VM recorded as powered on is not cleanly off, whatever its
    // connection state, and does not reach the throw below.
    if (runtime.powerState == Power::poweredOn) return false;
    // For a VM that is not connected the question has no answer, so it throws instead of returning
    // false. Callers must keep the two apart, as false means the VM is running or went down
    // uncleanly.
    if (runtime.connectionState != Connection::connected) {
        QUILLET_LOG(InvtLogger(), Level::Verbose, "VM %1 is not connected: %2", vmId,
                    Bindings::EnumName(runtime.connectionState));
        Ref<Zund::Fault::InvalidState>(new Zund::Fault::InvalidState())->Throw();
    }
    // A VM suspended to memory for an upgrade lost its state if the host
    // went down: only its clean power-off says.
    if (runtime.powerState == Power::suspended &&
        !(runtime.suspendedToMemory == 1 && Ostik::IsFeatureEnabled("FastUpgrade")))
        return true;
    // For a VM suspended to memory with FastUpgrade enabled and cleanPowerOff 0, the suspend test
    // fails and the answer here is false. With the feature disabled, the same VM has already
    // returned true above. A VM that is powered off is judged by this flag alone, and only the
    // value 1 counts as clean.
    return runtime.cleanPowerOff == 1;
}

void InventoryManagerImpl::GetVmRuntime(const std::string& vmId,
                                        Ref<Zund::Vm::RuntimeInfo>& out) {
    HalVm::GetRuntime(*_hostConnection, LocalMoId(*this, vmId), out);
    // Turns a missing answer into a communication fault, so that callers may use out without a
    // check, as WasCleanlyPoweredOff does.
    if (!out) throw Ostik::Fault::HostCommunication::Exception();
}

bool InventoryManagerImpl::WasCleanlyPoweredOff(const std::string& vmId) {
    Ref<Zund::Vm::RuntimeInfo> runtime;
    GetVmRuntime(vmId, runtime);
    // The full name is needed: inside the class, the plain name finds this member, which hides the
    // function that holds the rule.
    return Brix::Inventory::WasCleanlyPoweredOff(vmId, *runtime);
}

void InventoryManagerImpl::RegisterVm(const std::string& path,
                                      const Quillet::Optional<std::string>& name,
                                      Ref<Ostik::MoRef>& task) {
    HalHost::RegisterVm(*_hostConnection, path, name, nullptr, task);
}

void InventoryManagerImpl::StartSecondary(const Vm* primary, const std::string& secondaryPath,
                                          const std::string& host, int32_t port,
                                          const std::string& sslThumbprint,
                                          Ref<Ostik::MoRef>& task) {
    // Takes lumd's id straight from the record it is given, with no lookup, so primary must not be
    // null and must be a VM of this host for that id to mean anything to its lumd.
    HalHost::StartSecondaryOnRemoteHost(*_hostConnection, primary->localLumdMoId,
                                        secondaryPath, host, port, sslThumbprint, task);
}

void InventoryManagerImpl::UpdateSslThumbprints(Zund::Host::SslThumbprintInfo* info,
                                                const std::string& operation) {
    HalHost::UpdateSslThumbprintInfo(*_hostConnection, info, operation);
}

void InventoryManagerImpl::LoadDvsPort(const std::string& portKey,
                                       const std::string& switchId,
                                       const std::string& location) {
    // HalHost takes the switch before the port, the other way round from this method. All three
    // are strings, so the compiler would not notice a mix-up.
    HalHost::LoadDvPort(*_hostConnection, switchId, portKey, location);
}

bool InventoryManagerImpl::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) {
    return HalHost::ConfigureFirewall(*_hostConnection, open, tcpPort, udpPort);
}

bool InventoryManagerImpl::IsLumdVersionSupported(const Ostik::Version* version) {
    Ref<Ostik::Version> negotiated = _hostConnection->GetNegotiatedVersion();
    // False when no version has been negotiated or none was given, so callers treat an unknown
    // version as not supported.
    return negotiated && version && negotiated->IsCompatible(version);
}

void InventoryManagerImpl::FollowVmsWithoutLumd() {
    // The callbacks hold this reference, so the manager stays alive for as long as TempenSupport
    // keeps them.
    Ref<InventoryManagerImpl> self(this);
    TempenSupport::Inventory hooks;
    hooks.localVms = [self] {
        std::vector<Ref<Vm>> vms;
        self->GetHostVms(kLocalHostKey, vms);
        std::vector<TempenSupport::Inventory::LocalVm> out;
        // Each callback holds its own reference to the VM, which keeps the VM object usable even
        // after it leaves the inventory. Building the list attaches nothing; that happens when a
        // callback is run. The last one returns a plain pointer that the VM still owns.
        for (const Ref<Vm>& vm : vms)
            out.push_back({vm->id, [vm] { return vm->AttachTempen(); },
                           [vm] { vm->DetachTempen(); },
                           [vm] { return vm->tempenSupport.get(); }});
        return out;
    };
    // Not cleanly: the usual handling of a VM that went down restarts it.
    hooks.poweredOff = [self](const std::string& id, const std::string& moId) {
        // The change goes through the queue like any other VM change instead of being written into
        // the VM here. The clean flag is set to false explicitly, since leaving it unset would not
        // say how the VM went down.
        Ref<Brix::Notifications::VmStateChange> change(new Brix::Notifications::VmStateChange(id));
        change->moId = moId;
        change->pwrState = poweredOff;
        change->cleanPwrOff.Set(false);
        self->QueueVmChange(change.GetPtr());
    };
    // Holds only the context, as sending the notification needs nothing else of the manager.
    hooks.initialized = [context = _context] {
        using Brix::Notifications::TempenStateChange;
        Ref<Brix::Notifications::Notification<TempenStateChange>> notification(
            new Brix::Notifications::Notification<TempenStateChange>(new TempenStateChange(true)));
        notification->NotifyListeners(context->Notifications());
    };
    TempenSupport::SetInventory(std::move(hooks));
}

}  // namespace Brix::Inventory
