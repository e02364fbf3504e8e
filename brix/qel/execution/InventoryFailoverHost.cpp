// The failover action's host calls bound to the inventory and its lumd
// operation queue.

#include <chrono>
#include <thread>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Clock.h"

namespace Brix::Execution {

using Quillet::Ref;

std::string FaultTypeOf(const Quillet::Exception* error) {
    auto* fault = dynamic_cast<const Ostik::MethodFault::Exception*>(error);
    if (fault && fault->GetFault() && fault->GetFault()->GetType())
        return fault->GetFault()->GetType()->GetName();
    return kSystemErrorFault;
}

FailoverHost InventoryFailoverHost(Brix::Inventory::InventoryManagerImpl& inventory) {
    Ref<Brix::Inventory::InventoryManagerImpl> inv(&inventory);
    auto failedWith = [](FailoverHost::Failed failed) {
        return [failed](Quillet::Exception* error) { failed(FaultTypeOf(error)); };
    };
    auto guarded = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Quillet::Exception& e) {
            return FaultTypeOf(&e);
        }
        return std::string();
    };
    FailoverHost host;
    host.lookup = [inv](const std::string& vmId, FailoverHost::VmState& out) {
        Ref<Brix::Inventory::Vm> vm;
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm || vm->localLumdMoId.empty()) return false;
        out.poweredOn = vm->globalPowerState == Brix::Inventory::poweredOn;
        out.localPoweredOn = vm->localPowerState.IsSet() &&
                             vm->localPowerState.GetValue() == Brix::Inventory::poweredOn;
        return true;
    };
    host.registerVm = [inv, failedWith](const std::string& vmId,
                                        std::function<void(const std::string&)> done,
                                        FailoverHost::Failed failed) {
        // A full queue ends in the error callback too.
        inv->RegisterVmAsync(
            vmId, {},
            [done, failed](const std::string& moId) {
                if (moId.empty()) return failed(kSystemErrorFault);
                done(moId);
            },
            failedWith(failed));
    };
    host.reload = [inv, guarded](const std::string& vmId) {
        return guarded([&] { inv->ReloadVm(vmId); });
    };
    host.cleanlyPoweredOff = [inv, guarded](const std::string& vmId, bool& clean) {
        return guarded([&] { clean = inv->WasCleanlyPoweredOff(vmId); });
    };
    host.onDralo = [inv](const std::string& vmId) { return inv->IsDraloDatastorePath(vmId); };
    host.reportQelPowerOff = [inv](const std::string& vmId) { inv->ReportQelPowerOff(vmId); };
    host.reconfigure = [inv, failedWith](const std::string& vmId, double, double,
                                         std::function<void()> done, FailoverHost::Failed failed) {
        // The VM's location belongs to its old host.
        Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec);
        spec->locationId = std::string();
        inv->ReconfigureAsync(vmId, spec.GetPtr(), done, failedWith(failed));
    };
    host.powerOn = [inv, failedWith](const std::string& vmId, std::function<void()> done,
                                     FailoverHost::Failed failed) {
        inv->PowerOnAsync(vmId, done, failedWith(failed));
    };
    host.unregister = [inv](const std::string& vmId) {
        try {
            inv->UnregisterVm(vmId);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Error,
                        "Failed to unregister VM cfgPath=%1, %2", vmId, e.what());
        }
    };
    host.completed = [](const Ref<CommandAction>& action) {
        if (ExecutionManagerImpl* manager = ExecutionManagerImpl::GetInstance())
            manager->OnActionCompleted(action);
    };
    host.monitorVm = [](const std::string& lumdVmId, bool monitor) {
        if (ExecutionManagerImpl* manager = ExecutionManagerImpl::GetInstance())
            manager->MonitorVm(lumdVmId, monitor);
    };
    host.isVmMonitored = [](const std::string& lumdVmId) {
        ExecutionManagerImpl* manager = ExecutionManagerImpl::GetInstance();
        return manager && manager->IsVmMonitored(lumdVmId);
    };
    host.nowUs = [] { return Quillet::System::GetMonotonicTimeUs(); };
    host.sleepUs = [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
    return host;
}

}  // namespace Brix::Execution
