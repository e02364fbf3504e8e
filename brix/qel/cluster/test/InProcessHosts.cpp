#include "brix/qel/cluster/test/InProcessHosts.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/AgentModules.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/main/session/Session.h"
#include "tools/lumdsim/Objects.h"

namespace InProcess {

InProcessHosts::InProcessHosts(std::string volumesDir, bool agentRows)
    : volumes(std::move(volumesDir)), agentRows(agentRows) {
    std::filesystem::create_directories(std::filesystem::path(volumes) / "ds1");
    // Each agent loads the host's cluster file-system library once its lumd
    // connects, as on a real host, and so proves the locks it holds.
    Brix::Cluster::TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
}

InProcessHosts::~InProcessHosts() {
    _hosts.clear();
    _lost.clear();
    std::vector<Quillet::Ref<Quillet::Session>> sessions;
    Quillet::GetSessionPool()->GetSessions(sessions);
    for (const Quillet::Ref<Quillet::Session>& session : sessions) session->CloseSession();
}

void InProcessHosts::MakeHost(const std::string& id, uint64_t seed) {
    Lumdsim::Settings settings;
    settings.volumes = volumes;
    settings.mountPoint = kMountPoint;
    settings.hostName = id;
    // Its heartbeat slots move only when asked: no timer of its own.
    settings.heartbeatIntervalMs = 0;
    // Its tickets beside the share, which the test removes.
    settings.ticketDirectory = _tickets.Make(volumes, id);
    // On the cluster's clock and UTC time, as its agents are.
    Brix::SimulatedScheduler* const scheduler = _scheduler;
    const int64_t* const clockStep = _clockSteps.at(id);
    _hosts[id] = std::make_unique<Lumdsim::InProcessHost>(
        settings, nullptr, &scheduler->Agent(id + "/host"), seed,
        [scheduler, clockStep] { return scheduler->UtcUs() + *clockStep; });
    // The in-memory network's gateway, not the machine's routes: its
    // agent pings it as its isolation address, and a host whose link is cut
    // finds itself isolated, as a real one does.
    _hosts[id]->GetInventory().SetDefaultGateways({Network::kGateway, ""});
    _seeds[id] = seed * 0x9E3779B97F4A7C15ull + 1;
}

std::vector<QelModuleRow> InProcessHosts::Rows(Host& host, Brix::SimulatedScheduler& scheduler,
                                               uint64_t seed) {
    _scheduler = &scheduler;
    _clockSteps[host.id] = &host.clockStepUs;
    if (!_hosts.count(host.id)) MakeHost(host.id, seed);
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
    if (ok && row == "execution") _executions[host.id] = host.context->Peers().Execution();
    // The agent's library answers its own host's identifier, which that
    // host's heartbeat slots carry, not the one the process's library reads.
    if (ok && row == "cluster manager")
        if (Brix::Cluster::TarvoUtils* tarvo = host.context->Peers().Tarvo()) {
            Brix::Cluster::HostUuid uuid;
            const Lumdsim::HostUuid& own = Of(host.id).GetInventory().GetHostUuid();
            std::copy(own.begin(), own.end(), uuid.bytes);
            tarvo->AnswerHostUuid(uuid);
        }
    // Where the agent's lumd is: its own host, in this process.
    if (ok && row == "inventory")
        Inventory(host)->HostConnection().SetEndpoints(
            std::make_shared<HalTest::InProcessEndpoints>(
                Of(host.id).GetConnectionSpec(host.context->Timers())));
}

void InProcessHosts::Ended(Host& host) {
    if (auto found = _hosts.find(host.id); found != _hosts.end())
        found->second->ResetConnections();
}

void InProcessHosts::PowerLoss(const std::string& id) {
    _scheduler->End(id + "/host");
    Of(id).PowerLoss();
}

void InProcessHosts::PowerOn(const std::string& id) {
    std::unique_ptr<Lumdsim::InProcessHost> old = std::move(_hosts.at(id));
    MakeHost(id, _seeds.at(id));
    Lumdsim::Inventory& lumd = Of(id).GetInventory();
    for (const Quillet::Ref<Lumdsim::VmObject>& vm : old->GetInventory().Vms())
        lumd.RegisterVm(vm->DatastorePath(), vm->name);
    _lost.push_back(std::move(old));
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

int64_t InProcessHosts::LockedPowerOns() {
    int64_t refused = 0;
    const auto add = [&refused](Lumdsim::InProcessHost& host) {
        Lumdsim::Inventory& inventory = host.GetInventory();
        std::lock_guard<std::mutex> hold(inventory.mutex);
        refused += inventory.lockedPowerOns;
    };
    for (auto& [id, host] : _hosts) add(*host);
    // Those a host refused before it lost its power count too.
    for (auto& host : _lost) add(*host);
    return refused;
}

std::vector<InProcessHosts::LockedPowerOn> InProcessHosts::TakeLockedPowerOns() {
    std::vector<LockedPowerOn> names;
    const auto take = [this, &names](Lumdsim::InProcessHost& host) {
        Lumdsim::Inventory& inventory = host.GetInventory();
        std::lock_guard<std::mutex> hold(inventory.mutex);
        size_t& taken = _refusalsTaken[&host];
        for (; taken < inventory.lockedPowerOnVms.size(); ++taken)
            names.push_back({inventory.GetSettings().hostName,
                             inventory.lockedPowerOnVms[taken].vm,
                             inventory.lockedPowerOnVms[taken].calledUs});
    };
    for (auto& [id, host] : _hosts) take(*host);
    for (auto& host : _lost) take(*host);
    return names;
}

ProcessWorkInCluster::ProcessWorkInCluster(InProcessCluster& cluster)
    : _before(KvxScheduler_Set(&cluster.scheduler.Agent("process"))) {}

ProcessWorkInCluster::~ProcessWorkInCluster() {
    KvxScheduler_Set(_before);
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

void InProcessHostService::Method(const std::string& host, const std::string& method,
                                  Sim::MethodMode mode, bool on) {
    if (!on) return _hosts.Of(host).ClearFaults(method);
    Lumdsim::Injection injection;
    injection.mode = mode == Sim::MethodMode::Fail       ? Lumdsim::Injection::Fail
                     : mode == Sim::MethodMode::FailTask ? Lumdsim::Injection::FailTask
                                                         : Lumdsim::Injection::Hang;
    injection.fault = new Ostik::Fault::SystemError("injected");
    injection.times = 0;
    _hosts.Of(host).GetInventory().Inject(method, injection);
}

}  // namespace InProcess
