#include "brix/qel/cluster/test/InProcessHosts.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/AgentModules.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "tools/lumdsim/Objects.h"

namespace InProcess {

InProcessHosts::InProcessHosts(std::string volumesDir, bool agentRows)
    : volumes(std::move(volumesDir)), agentRows(agentRows) {
    std::filesystem::create_directories(std::filesystem::path(volumes) / "ds1");
}

std::vector<QelModuleRow> InProcessHosts::Rows(Host& host, uint64_t seed) {
    Lumdsim::Settings settings;
    settings.volumes = volumes;
    settings.hostName = host.id;
    // Its heartbeat slots move only when asked: no timer of its own.
    settings.heartbeatIntervalMs = 0;
    // Its tickets beside the share, which the test removes.
    settings.ticketDirectory = _tickets.Make(volumes, host.id);
    // On its agent's clock and UTC time, as the agents of one scheduler are.
    const Quillet::Ref<Brix::AgentContext> context = host.context;
    _hosts[host.id] = std::make_unique<Lumdsim::InProcessHost>(
        settings, nullptr, &context->Timers(), seed,
        [context] { return context->UtcUs(); });
    // No default route, so no isolation address: one would be the
    // machine's own gateway, and whether it answered the agents' in-memory
    // pings would not be the test's.
    _hosts[host.id]->GetInventory().SetDefaultGateways({});
    if (agentRows) {
        // The table's rows that take the agent's context, in its order; the
        // rest (the profiler, the SOAP ports and adapter, the service
        // object's run, the log service) are the process's, not an agent's.
        const QelAgentRows agent = QelAgent_Rows(host.context);
        std::set<std::string> own = {"event manager"};
        for (const QelModuleRow& row : agent.rows) own.insert(row.name);
        std::vector<QelModuleRow> rows;
        for (QelModuleRow& row : QelModules_Table(agent).rest)
            if (own.count(row.name)) rows.push_back(std::move(row));
        return rows;
    }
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

std::string InProcessHosts::Ownership(const std::vector<std::string>& vmNames) {
    std::string broken;
    for (const std::string& name : vmNames) {
        const std::vector<std::string> on = RunningOn(name);
        if (on.size() == 1) continue;
        broken += (broken.empty() ? "" : "; ") + name + " runs on " +
                  (on.empty() ? std::string("no host") : std::to_string(on.size()) + " hosts:");
        for (const std::string& id : on) broken += " " + id;
    }
    return broken;
}

void InProcessHostService::Hang(const std::string& host, bool on) {
    _hosts.Of(host).SetServiceMode(on ? Lumdsim::ServiceMode::Stopped
                                      : Lumdsim::ServiceMode::Normal);
}

void InProcessHostService::Slow(const std::string& host, int64_t delayUs) {
    if (delayUs <= 0) {
        _hosts.Of(host).SetServiceMode(Lumdsim::ServiceMode::Normal);
        return;
    }
    const int64_t delayMs =
        std::min<int64_t>((delayUs + 999) / 1000, std::numeric_limits<int32_t>::max());
    _hosts.Of(host).SetServiceMode(Lumdsim::ServiceMode::Slow,
                                   static_cast<int32_t>(delayMs));
}

void InProcessHostService::Reset(const std::string& host) {
    _hosts.Of(host).ResetConnections();
}

}  // namespace InProcess
