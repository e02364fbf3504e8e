// The asynchronous VM operations: each looks the VM up on the local host
// when the queue starts it (registering a VM and starting a secondary
// elsewhere have none to look up), makes one call on lumd and ends in
// exactly one of the caller's callbacks. A full queue is reported the same way, so that
// a caller never has to tell a refused operation from a failed one.

#include <atomic>
#include <memory>
#include <set>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/public/HostStateChange.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Ostik::MoRef;
using Quillet::Ref;
using Queue = Brix::HostOperationQueue;
namespace Level = Quillet::Service::Level;

namespace {

// The moId of the VM on this host; false after reporting InvalidKey.
bool LocalMoId(InventoryManagerImpl* manager, const std::string& vmId,
               const Queue::ErrorFn& onError, std::string& moId) {
    Ref<Vm> vm;
    if (!manager->GetLocalVmCopy(vmId, vm)) {
        Ref<Zund::Fault::InvalidKey> fault(new Zund::Fault::InvalidKey());
        fault->key = vmId;
        Zund::Fault::InvalidKey::Exception error(fault.GetPtr());
        onError(&error);
        return false;
    }
    moId = vm->localLumdMoId;
    return true;
}

void Forward(const Quillet::Exception& e, const Queue::ErrorFn& onError) {
    std::unique_ptr<Quillet::Exception> copy(e.Clone());
    onError(copy.get());
}

// The host's tasks end without a result on success; a result is an error.
Queue::ResultFn EndsWithoutResult(InventoryOperationProvider::Done onDone,
                                  InventoryOperationProvider::Failed onError) {
    return [onDone, onError](Ostik::Any* result) {
        auto* info = dynamic_cast<Zund::TaskInfo*>(result);
        if (info && info->result) {
            Quillet::TypeMismatchException error(info->result->ToString());
            onError(&error);
            return;
        }
        onDone();
    };
}

}  // namespace

void InventoryManagerImpl::EnqueueHostTask(const char* name, StartTask start,
                                           Queue::ResultFn onResult, const Failed& onError,
                                           int64_t trackingTimeoutMs) {
    auto op = [start](Queue::TaskFn onTask, Queue::ErrorFn fail) {
        Ref<MoRef> task;
        try {
            if (!start(task, fail)) return;
        } catch (const Quillet::Exception& e) {
            Forward(e, fail);
            return;
        }
        onTask(task.GetPtr());
    };
    try {
        _operationQueue->EnqueueTask(op, name, std::move(onResult), onError, trackingTimeoutMs);
    } catch (const Queue::QueueFullException& e) {
        Forward(e, onError);
    }
}

void InventoryManagerImpl::EnqueueVmTask(const std::string& vmId, const char* name,
                                         HostTask call, Queue::ResultFn onResult,
                                         const Failed& onError, int64_t trackingTimeoutMs) {
    Ref<InventoryManagerImpl> self(this);
    EnqueueHostTask(
        name,
        [self, vmId, call](Ref<MoRef>& task, const Queue::ErrorFn& fail) {
            std::string moId;
            if (!LocalMoId(self.GetPtr(), vmId, fail, moId)) return false;
            call(*self->_hostConnection, moId, task);
            return true;
        },
        std::move(onResult), onError, trackingTimeoutMs);
}

void InventoryManagerImpl::EnqueueVmCall(const std::string& vmId, HostCall call,
                                         const Done& onDone, const Failed& onError) {
    Ref<InventoryManagerImpl> self(this);
    auto op = [self, vmId, call](Queue::ResultFn done, Queue::ErrorFn fail) {
        try {
            std::string moId;
            if (!LocalMoId(self.GetPtr(), vmId, fail, moId)) return;
            call(*self->_hostConnection, moId);
        } catch (const Quillet::Exception& e) {
            Forward(e, fail);
            return;
        }
        done(nullptr);
    };
    try {
        _operationQueue->Enqueue(op, EndsWithoutResult(onDone, onError), onError);
    } catch (const Queue::QueueFullException& e) {
        Forward(e, onError);
    }
}

void InventoryManagerImpl::PowerOnAsync(const std::string& vmId, const Done& onDone,
                                        const Failed& onError) {
    PowerOnAsync(vmId, 0, onDone, onError);
}

void InventoryManagerImpl::PowerOnAsync(const std::string& vmId, int64_t trackingTimeoutMs,
                                        const Done& onDone, const Failed& onError) {
    // From the moment the call goes out the VM may come on here at any
    // moment until its task ends (lumd may act on a call it has yet to
    // answer), whatever this host reports of it meanwhile; the master hears
    // of it, so that it starts the VM nowhere else.
    Ref<InventoryManagerImpl> self(this);
    auto out = std::make_shared<std::atomic<bool>>(false);
    auto ended = [self, vmId, out] {
        if (out->exchange(false)) self->NotePowerOnOut(vmId, false);
    };
    const Failed failed = [ended, onError](Quillet::Exception* error) {
        ended();
        onError(error);
    };
    EnqueueVmTask(
        vmId, "VmPowerOn",
        [self, vmId, out, ended](HalConnection& connection, const std::string& moId,
                                 Ref<MoRef>& task) {
            if (!out->exchange(true)) self->NotePowerOnOut(vmId, true);
            try {
                HalVm::PowerOn(connection, moId, task);
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(InvtLogger(), Level::Error, "Failed to initiate a power on for %1: %2",
                            vmId, e.what());
                ended();
                throw;
            }
        },
        EndsWithoutResult(
            [ended, onDone] {
                ended();
                onDone();
            },
            failed),
        failed, trackingTimeoutMs);
}

void InventoryManagerImpl::NotePowerOnOut(const std::string& vmId, bool out) {
    std::lock_guard<std::mutex> hold(_powerOnsOutLock);
    int32_t& count = _powerOnsOut[vmId];
    count += out ? 1 : -1;
    const bool changed = out ? count == 1 : count <= 0;
    if (count <= 0) _powerOnsOut.erase(vmId);
    // A failover's burst of power-ons sends a note a second, not two a VM:
    // a power-on the master has to wait for is one lumd holds for long.
    if (changed && _powerOnsNote) _powerOnsNote->ScheduleInt(kPowerOnsNoteDelayUs);
}

std::set<std::string> InventoryManagerImpl::PowerOnsOut() {
    std::lock_guard<std::mutex> hold(_powerOnsOutLock);
    std::set<std::string> vms;
    for (const auto& [id, count] : _powerOnsOut) vms.insert(id);
    return vms;
}

void InventoryManagerImpl::NotePowerOnsOut() {
    Ref<Brix::Notifications::HostStateChange> change(
        new Brix::Notifications::HostStateChange(kLocalHostKey));
    change->startingVms = PowerOnsOut();
    QueueHostChange(change.GetPtr());
}

void InventoryManagerImpl::ResetAsync(const std::string& vmId, const Done& onDone,
                                      const Failed& onError) {
    EnqueueVmTask(vmId, "VmReset", HalVm::Reset, EndsWithoutResult(onDone, onError),
                  onError);
}

void InventoryManagerImpl::ReconfigureAsync(const std::string& vmId,
                                            Zund::Vm::ConfigSpec* spec, const Done& onDone,
                                            const Failed& onError) {
    Ref<Zund::Vm::ConfigSpec> held(spec);
    EnqueueVmTask(
        vmId, "VmReconfigure",
        [held, vmId](HalConnection& connection, const std::string& moId, Ref<MoRef>& task) {
            try {
                HalVm::Reconfigure(connection, moId, held.GetPtr(), task);
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(InvtLogger(), Level::Error,
                            "Failed to initiate a reconfigure vm for %1: %2", vmId, e.what());
                throw;
            }
        },
        EndsWithoutResult(onDone, onError), onError);
}

void InventoryManagerImpl::CreateScreenshotAsync(const std::string& vmId,
                                                 const Screenshot& onDone,
                                                 const Failed& onError) {
    auto onResult = [onDone, onError](Ostik::Any* result) {
        auto* info = dynamic_cast<Zund::TaskInfo*>(result);
        if (!info || !info->result) {
            onDone(nullptr);
            return;
        }
        auto* path = dynamic_cast<Ostik::Primitive<std::string>*>(info->result.GetPtr());
        if (!path) {
            Quillet::TypeMismatchException error(info->result->ToString());
            onError(&error);
            return;
        }
        onDone(path);
    };
    EnqueueVmTask(vmId, "VmCreateScreenshot", HalVm::CreateScreenshot, onResult, onError);
}

void InventoryManagerImpl::RegisterVmAsync(const std::string& path,
                                           const Quillet::Optional<std::string>& name,
                                           const Registered& onDone, const Failed& onError) {
    auto onResult = [onDone, onError](Ostik::Any* result) {
        auto* info = dynamic_cast<Zund::TaskInfo*>(result);
        if (info && info->result && !dynamic_cast<MoRef*>(info->result.GetPtr())) {
            Quillet::TypeMismatchException error(info->result->ToString());
            onError(&error);
            return;
        }
        auto* vm = info ? dynamic_cast<MoRef*>(info->result.GetPtr()) : nullptr;
        onDone(vm ? vm->GetId() : std::string());
    };
    EnqueueHostTask(
        "VmRegister",
        [connection = _hostConnection, path, name](Ref<MoRef>& task, const Queue::ErrorFn&) {
            try {
                HalHost::RegisterVm(*connection, path, name, nullptr, task);
            } catch (const Quillet::Exception& e) {
                // lumd's refusal is an answer; anything else is ours.
                const bool fault = dynamic_cast<const Ostik::MethodFault::Exception*>(&e);
                QUILLET_LOG(InvtLogger(), fault ? Level::Verbose : Level::Error,
                            "Failed to initiate a register vm, %1", e.what());
                throw;
            }
            return true;
        },
        onResult, onError);
}

void InventoryManagerImpl::StartSecondaryOnRemoteHost(const Vm* primary,
                                                      const std::string& secondaryPath,
                                                      const std::string& host, int32_t port,
                                                      const std::string& sslThumbprint,
                                                      const Done& onDone, const Failed& onError) {
    const std::string moId = primary ? primary->localLumdMoId : std::string();
    EnqueueHostTask(
        "StartSecondaryOnRemoteHost",
        [connection = _hostConnection, moId, secondaryPath, host, port, sslThumbprint](
            Ref<MoRef>& task, const Queue::ErrorFn&) {
            HalHost::StartSecondaryOnRemoteHost(*connection, moId, secondaryPath, host, port,
                                                sslThumbprint, task);
            return true;
        },
        EndsWithoutResult(onDone, onError), onError);
}

// ---- the stopping operations ----

// Their failures, a full queue included, take the VM out of the
// powering-off set before the caller hears of them: a VM that this agent
// did not stop must not look stopped by it later.

namespace {

// Puts the VM in the set; the error callback that takes it out again.
InventoryOperationProvider::Failed StartStopping(InventoryManagerImpl* manager,
                                                 const std::string& vmId,
                                                 const InventoryOperationProvider::Failed& onError) {
    manager->AddToPoweringOffSet(vmId);
    Ref<InventoryManagerImpl> self(manager);
    return [self, vmId, onError](Quillet::Exception* e) {
        self->RemoveFromPoweringOffSet(vmId);
        onError(e);
    };
}

}  // namespace

void InventoryManagerImpl::PowerOffAsync(const std::string& vmId, const Done& onDone,
                                         const Failed& onError) {
    Failed failed = StartStopping(this, vmId, onError);
    EnqueueVmTask(vmId, "VmPowerOff", HalVm::PowerOff, EndsWithoutResult(onDone, failed),
                  failed);
}

void InventoryManagerImpl::TerminateAsync(const std::string& vmId, const Done& onDone,
                                          const Failed& onError) {
    Failed failed = StartStopping(this, vmId, onError);
    EnqueueVmCall(vmId, HalVm::Terminate, onDone, failed);
}

void InventoryManagerImpl::ShutdownGuestAsync(const std::string& vmId, const Done& onDone,
                                              const Failed& onError) {
    Failed failed = StartStopping(this, vmId, onError);
    EnqueueVmCall(vmId, HalVm::ShutdownGuest, onDone, failed);
}

void InventoryManagerImpl::AddToPoweringOffSet(const std::string& vmId) {
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Adding %1 to powering off set", vmId);
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _poweringOffVms.insert(vmId);
}

void InventoryManagerImpl::RemoveFromPoweringOffSet(const std::string& vmId) {
    bool removed;
    if (_inventoryLock->IsLockedByCurrentThread()) {
        removed = _poweringOffVms.erase(vmId) != 0;
    } else {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        removed = _poweringOffVms.erase(vmId) != 0;
    }
    if (removed)
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Removed %1 from powering off set", vmId);
}

bool InventoryManagerImpl::IsPoweringOff(const std::string& vmId) {
    return _poweringOffVms.count(vmId) != 0;
}

}  // namespace Brix::Inventory
