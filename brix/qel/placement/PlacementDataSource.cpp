/*
 * Answers three query interfaces from one object that holds just two references, so the manager
 * and the inventory must outlive it. Answers from settings and records are computed inside
 * callables given to WithSettings and WithRecords and leave them as copies, while inventory
 * answers are filled into locals. Methods that need both sides ask one after the other:
 * GetFailoverHosts gets its host ids before it enters the settings, and IsVmReady reads its
 * condition before it looks up the VM.
 */
#include "brix/qel/placement/PlacementDataSource.h"

#include <stdexcept>

#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "brix/qel/placement/PlacementManager.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Placement {

namespace {
constexpr int32_t kGreen = 1;  // guest and application heartbeat status
}

std::vector<Ref<Inventory::Host>> PlacementDataSource::GetInventoryHosts() {
    std::vector<Ref<Inventory::Host>> hosts;
    _inventory.GetHostCopies(hosts);
    return hosts;
}

Ref<Inventory::Vm> PlacementDataSource::GetVm(const std::string& path) {
    Ref<Inventory::Vm> vm;
    if (!_inventory.GetVmCopy(path, vm)) return {};
    return vm;
}

void PlacementDataSource::GetCompatibleHosts(const std::set<std::string>& ids, bool restart,
                                             CompatibleHostLists& out) {
    Inventory::InventoryManager::CompatHosts lists;
    if (restart) {
        _inventory.GetRestartCompatHosts(ids, lists);
    } else {
        _inventory.GetTravinCompatHosts(ids, lists);
    }
    // The VMs of one mask share the inventory's array; they share the copy too.
    std::unordered_map<const void*, HostIdArray> copies;
    for (const auto& [id, hosts] : lists) {
        // A VM without a list gets no entry in `out`, which differs from an entry with an empty
        // list.
        if (!hosts) continue;
        // The array's address serves as its identity. `lists` keeps the arrays alive through the
        // loop, so no address can come to stand for a second array.
        HostIdArray& copy = copies[hosts.GetPtr()];
        // Only the first VM of an array pays for the copy: 300 VMs sharing 2 arrays lead to 2
        // copies.
        if (!copy) copy = std::make_shared<const std::vector<std::string>>(hosts->elements);
        out[id] = copy;
    }
}

bool PlacementDataSource::IsMosselVm(const std::string& path) {
    return _inventory.IsMosselAgentVm(path);
}

bool PlacementDataSource::LookupAgentVm(const std::string& path) {
    return _manager.WithSettings(
        [&](const PlacementPolicySettings& s) { return s.agentVms.count(path) != 0; });
}

bool PlacementDataSource::IsDraloEnabled() {
    return _manager.WithSettings([](const PlacementPolicySettings& s) { return s.draloEnabled; });
}

bool PlacementDataSource::IsZezSupportedHost() {
    // With another implementation of the inventory interface the cast gives null and the answer is
    // false.
    auto* impl = dynamic_cast<Inventory::InventoryManagerImpl*>(&_inventory);
    return impl && impl->IsZezSupported();
}

bool PlacementDataSource::IsOnDraloDatastore(const std::string& path) {
    return _inventory.IsDraloDatastorePath(path);
}

bool PlacementDataSource::IsOnLocalDraloDatastore(const std::string& path) {
    std::set<std::string> local;
    // The filter works on sets, so the single path goes in alone and a non-empty result means yes.
    _inventory.FilterDraloDatastores({path}, local);
    return !local.empty();
}

std::vector<VmFileAccessResult> PlacementDataSource::CheckVmFileAccessibility(
    const std::vector<std::string>&) {
    throw std::runtime_error("no datastore system to check file access with");
}

void PlacementDataSource::PostNotPlacedEvents(const std::map<std::string, PlacementFault>& events) {
    _manager.PostNotPlacedEvents(events);
}

std::string PlacementDataSource::GetLocalHostId() { return _inventory.GetLocalHostId(); }

void PlacementDataSource::GetVmPriorities(const std::set<std::string>& ids,
                                          std::unordered_map<std::string, bool>& enabled,
                                          std::unordered_map<std::string, int32_t>& priority) {
    _manager.WithSettings([&](const PlacementPolicySettings& s) {
        for (const std::string& id : ids) {
            // Priority 0 is how the settings express a disabled restart. Agent VMs are not raised
            // here, unlike in GetVmPriority.
            priority[id] = s.GetRestartPriority(id);
            enabled[id] = priority[id] != 0;
        }
        // A placeholder result; nothing reads it.
        return 0;
    });
}

void PlacementDataSource::GetVmPriority(const std::string& id, bool& enabled, int32_t& priority) {
    _manager.WithSettings([&](const PlacementPolicySettings& s) {
        priority = s.GetRestartPriority(id);
        enabled = priority != 0;
        // Tested after `enabled`, so an agent VM with priority 0 stays disabled, while one with
        // priority 3 comes out as 7.
        if (enabled && s.agentVms.count(id)) priority = 7;
        return 0;
    });
}

// True means that the VM does not hold back those that depend on it. With no condition set, that
// is answered without asking the inventory.
bool PlacementDataSource::IsVmReady(const std::string& id) {
    const uint32_t condition = _manager.WithSettings(
        [&](const PlacementPolicySettings& s) { return s.GetReadyCondition(id); });
    if (condition == 0) return true;
    Ref<Inventory::Vm> vm = GetVm(id);
    // A VM the inventory does not have can never become ready, so it must not block others.
    if (!vm) return true;
    // Cleanly powered off and no longer to be protected: it holds nobody back.
    if (vm->cleanPwrOff.GetValueOr(false) && !vm->desireProtected) return true;
    const bool on = vm->globalPowerState == Inventory::poweredOn;
    // Conditions 2 and 3 ask for a heartbeat on top of power. An unset heartbeat counts as 0 and
    // so as not ready, and an unknown condition blocks nobody.
    switch (condition) {
        case 1:
            return on;
        case 2:
            return on && vm->guestHB.GetValueOr(0) == kGreen;
        case 3:
            return on && vm->appHB.GetValueOr(0) == kGreen;
        default:
            return true;
    }
}

uint32_t PlacementDataSource::GetReadinessTimeout(const std::string& id) {
    return _manager.WithSettings(
        [&](const PlacementPolicySettings& s) { return s.GetReadinessTimeout(id); });
}

uint32_t PlacementDataSource::GetPostReadyDelay(const std::string& id) {
    return _manager.WithSettings(
        [&](const PlacementPolicySettings& s) { return s.GetPostReadyDelay(id); });
}

std::vector<std::string> PlacementDataSource::GetVmDependencies(const std::string& id) {
    std::set<std::string> dependencies;
    _manager.WithSettings([&](const PlacementPolicySettings& s) {
        s.GetVmDependencies(id, dependencies);
        return 0;
    });
    // Coming from a set, the ids are sorted and free of duplicates.
    return {dependencies.begin(), dependencies.end()};
}

bool PlacementDataSource::IsOrchestrationEnabled() {
    return _manager.WithSettings(
        [](const PlacementPolicySettings& s) { return s.IsOrchestrationEnabled(); });
}

HostSet PlacementDataSource::GetFailoverHosts() {
    // Both ids are fetched before WithSettings, so that the inventory is not asked under the
    // configuration lock.
    const std::string me = GetMyHostId();
    const std::string local = GetLocalHostId();
    return _manager.WithSettings([&](const PlacementPolicySettings& s) {
        HostSet hosts;
        // The settings name this host by its cluster id while the inventory uses its local id, so
        // that one entry is translated and the others pass unchanged.
        for (const std::string& host : s.failoverHosts) hosts.insert(host == me ? local : host);
        return hosts;
    });
}

HostSetMap PlacementDataSource::GetFailedHosts(const std::vector<std::string>& keys) {
    return _manager.WithRecords([&](RecordRepository& records) {
        HostSetMap out;
        for (const std::string& key : keys) {
            uint32_t status = 0, type = 0;
            // A key without a record is left out, as is one with no failed hosts below, so a
            // missing key means that no host is ruled out.
            if (!records.GetStatusAndType(key, status, type)) continue;
            HostSet hosts;
            // Failures under another placement type do not count: the type comes from the record
            // as it is now.
            records.GetFailedHostsOfType(key, type, hosts);
            if (!hosts.empty()) out[key] = std::move(hosts);
        }
        return out;
    });
}

HostSet PlacementDataSource::GetFaultDomainHosts(const std::string& key) {
    HostSet hosts;
    _inventory.GetFaultDomainHosts(key, hosts);
    return hosts;
}

HostSet PlacementDataSource::GetMosselHosts() {
    HostSet hosts;
    _inventory.GetMosselVmHosts(hosts);
    return hosts;
}

std::string PlacementDataSource::GetMyHostId() { return _manager.GetMyHostId(); }

bool PlacementDataSource::MultiFdSupport() {
    return _manager.WithSettings(
        [](const PlacementPolicySettings& s) { return s.hovaOptions.enableMultiFdSupport; });
}

bool PlacementDataSource::ClearExecutionHistory(const std::string& key) {
    return _manager.ClearExecutionHistory(key);
}

std::optional<HostSet> PlacementDataSource::GetPmemDatastoreHosts(const std::string& datastoreId) {
    auto* impl = dynamic_cast<Inventory::InventoryManagerImpl*>(&_inventory);
    Ref<Inventory::Datastore> ds;
    // No value means that the datastore is unknown or not PMem. A known PMem datastore without
    // hosts gives an empty set instead, and callers must keep the two apart.
    if (!impl || !impl->GetDatastoreByMoId(datastoreId, ds) || !ds ||
        ds->dsType != Brix::Notifications::DsStateChange::Pmem)
        return std::nullopt;
    return HostSet(ds->hosts.begin(), ds->hosts.end());
}

}  // namespace Brix::Placement
