#include "brix/qel/cluster/test/InProcessHosts.h"

#include <filesystem>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "tools/lumdsim/Objects.h"

namespace InProcess {

InProcessHosts::InProcessHosts(std::string volumesDir) : volumes(std::move(volumesDir)) {
    std::filesystem::create_directories(std::filesystem::path(volumes) / "ds1");
}

std::vector<QelModuleRow> InProcessHosts::Rows(Host& host, uint64_t seed) {
    Lumdsim::Settings settings;
    settings.volumes = volumes;
    settings.hostName = host.id;
    // Its heartbeat slots move only when asked: no timer of its own.
    settings.heartbeatIntervalMs = 0;
    _hosts[host.id] = std::make_unique<Lumdsim::InProcessHost>(settings, nullptr,
                                                               &host.context->Timers(), seed);
    return Brix::Inventory::AgentModuleRows(host.context, nullptr);
}

void InProcessHosts::Started(Host& host, const std::string& row, bool ok) {
    started[host.id].push_back(row + (ok ? " started" : " failed"));
    // Where the agent's lumd is: its own host, in this process.
    if (ok && row == "inventory")
        Inventory(host)->HostConnection().SetEndpoints(
            std::make_shared<HalTest::InProcessEndpoints>(Of(host.id).GetConnectionSpec()));
}

Brix::Inventory::InventoryManagerImpl* InProcessHosts::Inventory(const Host& host) {
    return static_cast<Brix::Inventory::InventoryManagerImpl*>(host.context->Peers().Inventory());
}

std::vector<std::string> InProcessHosts::RunningOn(const std::string& vmName) {
    std::vector<std::string> on;
    for (auto& [id, host] : _hosts) {
        const Quillet::Ref<Lumdsim::VmObject> vm = host->GetInventory().FindVm(vmName);
        if (!vm) continue;
        Quillet::Ref<Zund::Vm::RuntimeInfo> runtime;
        vm->GetRuntime(runtime);
        if (runtime && runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn)
            on.push_back(id);
    }
    return on;
}

}  // namespace InProcess
