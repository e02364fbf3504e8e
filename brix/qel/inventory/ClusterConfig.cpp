// The cluster configuration that the management server pushed: the
// flatten-shares and clean-shutdown switches, the agent VMs and, on the
// master, the distributed-storage fault domains stamped on every VM.

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/ClusterConfigRead.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/Simulator.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::ClusterConfigChange;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

Simulator::Settings SimulatorSettings(const Brix::HovaOptions& options) {
    Simulator::Settings settings;
    settings.enabled = options.simEnabled;
    settings.sendIntervalSec = options.simSendInterval;
    settings.numVms = options.simNumVms;
    settings.powerOpsPerMinute = options.simPowerOpsPerMinute;
    settings.resourceOpsPerMinute = options.simResourceOpsPerMinute;
    return settings;
}

}  // namespace

// Takes the first change of the notification and ignores the others. The switches, agent VMs and
// simulator settings are applied each time; the fault domains are looked at only with
// enableMultiFdSupport set. SetAgentVms takes the inventory lock itself, so the first hold ends
// before that call.
void InventoryManagerImpl::Handle(
    const Brix::Notifications::Notification<ClusterConfigChange>* notification) {
    if (!notification || notification->changes.empty() || !notification->changes[0]) return;
    const ClusterConfigChange& change = *notification->changes[0];
    Quillet::Service::Logger* log = InvtLogger();
    QUILLET_LOG(log, Level::Verbose, "Processing cluster config notification");
    ClusterConfigValues values = ReadClusterConfig(change.config.GetPtr());
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        _flattenSharesEnabled = values.flattenSharesEnabled;
        _maskCleanShutdownForInaccessibleVms = change.options.maskCleanShutdownEnabled;
    }
    TempenSupport::SetOptions(change.options.enableTempenSupport, change.options.tempenPollTimeout);
    _hostConnection->SetMaxObjectUpdates(change.options.maxWfuObjectUpdates);
    SetAgentVms(values);
    if (_simulator) _simulator->Apply(SimulatorSettings(change.options));
    if (!change.options.enableMultiFdSupport) return;

    std::map<std::string, std::set<std::string>> domains = std::move(values.faultDomainHosts);
    for (const auto& [domain, hosts] : domains)
        for (const std::string& hostId : hosts)
            QUILLET_LOG(log, Level::Verbose, "Added Host %1 to Fd %2", hostId, domain);
    std::vector<Ref<VmStateChange>> changes;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // The same domains pushed again stop here, so the VMs are not stamped a second time.
        if (domains == _faultDomainHosts) return;
        QUILLET_LOG(log, Level::Trivia, "Updating Dralo fault domain configuration");
        // Stored before the role is checked, so an agent that is not the master keeps the domains
        // too but queues nothing.
        _faultDomainHosts = std::move(domains);
        if (_clusterState != Brix::ClusterInfo::Master) return;
        const std::string ownId = GetClusterHostId();
        for (const auto& [key, vms] : _hostToVms) {
            // Local VMs are listed under kLocalHostKey, while the domains name hosts by their
            // cluster id, so the key is translated first. While the own id is still empty the
            // local VMs are skipped, as there is no host to look up.
            const std::string host = key == kLocalHostKey ? ownId : key;
            if (host.empty()) continue;
            for (const Ref<Vm>& vm : vms) {
                Ref<VmStateChange> stamp(new VmStateChange(vm->id));
                stamp->vmFaultDomainId = GetFaultDomainOfHost(host);
                QUILLET_LOG(log, Level::Trivia, "Queue vmStateChange for VM %1 with Fd Id %2",
                            vm->id, stamp->vmFaultDomainId.GetValue());
                changes.push_back(stamp);
            }
        }
        // Queued under the same hold that stored the domains, so two configurations handled at
        // once cannot queue their stamps in the opposite order to their stores.
        if (!changes.empty()) QueueVmChanges(std::move(changes));
    }
}

void InventoryManagerImpl::SetAgentVms(const ClusterConfigValues& config) {
    // Built before the lock is taken, so the lock covers little more than the swap. A path listed
    // twice keeps the host id of its last entry. The map is declared ahead of the lock holder, so
    // the old entries swapped into it are freed after the lock is released.
    std::map<std::string, std::string> agentVms;
    for (const auto& [path, hostId] : config.agentVms) {
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Adding agent vm %1(%2)", path, hostId);
        agentVms[path] = hostId;
    }
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _agentVms.swap(agentVms);
    // A configuration without a count leaves the previous number in force, whereas the list of
    // agent VMs is replaced even by an empty one.
    if (config.requiredAgentVmCount.IsSet()) {
        _requiredAgentVmCount = static_cast<uint32_t>(config.requiredAgentVmCount.GetValue());
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Number of required agents vms changed to %1",
                    _requiredAgentVmCount.load());
    }
}

bool InventoryManagerImpl::GetAgentVmHost(const std::string& vmPath, std::string& hostId) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    auto found = _agentVms.find(vmPath);
    if (found == _agentVms.end()) {
        // Cleared so that a caller reusing its string does not keep the host of an earlier lookup.
        hostId.clear();
        return false;
    }
    hostId = found->second;
    return true;
}

}  // namespace Brix::Inventory
