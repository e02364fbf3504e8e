/*
 * Turns a raw placement request into the PlacementRequestInfo that a placement engine works on.
 * Reservations are checked and cancelled first, then the usable hosts are gathered, the entries
 * are sorted into Mossel, agent and other VMs, and each VM gets its set of compatible hosts. The
 * type table filled during classification steers the later steps, so it must be complete before
 * the VMs are prepared. VMs that drop out on the way are collected with a reason in notPlaced,
 * which travels along to the engine.
 */
#include "brix/qel/placement/RequestPreparation.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

// For these two types the entry names the primary, while the VM to be placed is its secondary.
bool IsFtSecondaryType(const std::string& type) {
    return type == "FtRestartSecondary" || type == "FtReserveSecondary";
}
}  // namespace

// Returns false when no VM is left to place, and otherwise whatever the engine returns. In both
// cases notPlaced holds the reasons gathered so far, added to what the caller passed in.
bool RequestPreparation::PrepareRequest(PlacementRequest request,
                                        NotPlacedList& notPlaced) {
    _reservations.CheckReservationRequests(request, notPlaced);
    std::set<std::string> canceled;
    _reservations.CancelReservationsForPlacementRequest(request, canceled);

    HostMap eligible;
    // A host must be live, out of maintenance mode and have lumdAnswering set. This map is the
    // filter for all compatible host sets below, so a host left out here can't be offered for any
    // VM.
    for (const auto& host : _source.GetInventoryHosts()) {
        if (host->state == SlaveInfo::Live && !host->inMaintenanceMode &&
            host->lumdAnswering) {
            eligible[host->GetId()] = host;
        }
    }

    VmList mossel, agents, others;
    TypeTable types;
    ClassifyRequestEntries(request, !eligible.empty(), canceled, notPlaced, mossel,
                           agents, others, types);
    QUILLET_LOG(Log(), Level::Verbose, "%1 Vms are to be powered on", others.size());
    if (mossel.empty() && agents.empty() && others.empty()) {
        QUILLET_LOG(Log(), Level::Trivia, "[mossel-ha] No Vms to place");
        return false;
    }

    // Empties the interner on every way out, exceptions included, so no host sets carry over to
    // the next request. It is declared before prepared and therefore destroyed after it, when the
    // request's own sets are already gone.
    struct ForgetSets {
        HostSetInterner& interner;
        ~ForgetSets() { interner = HostSetInterner(); }
    } forget{_interner};
    PlacementRequestInfo prepared;
    prepared.mosselCompatibleHosts = ComputeCompatibleHosts(mossel, eligible, true);
    // PrepareVmsForEngine overwrites the map it is given, so the agents need one of their own;
    // sharing prepared.compatibleHosts would lose their sets at the second call. They are merged
    // in afterwards.
    CompatibleHostMap agentCompat;
    prepared.agentVms =
        PrepareVmsForEngine(agents, types, eligible, notPlaced, agentCompat);
    prepared.vms =
        PrepareVmsForEngine(others, types, eligible, notPlaced, prepared.compatibleHosts);
    for (auto& [id, hosts] : agentCompat) prepared.compatibleHosts[id] = std::move(hosts);
    QUILLET_LOG(Log(), Level::Verbose,
                "[mossel-ha] Final Vms sent to placement engine. Korv Agent Vms = "
                "%1.MOSSEL Agent "
                "VMs = %2, VMs = %3.",
                agents.size(), mossel.size(), prepared.vms.size());

    prepared.requestId = request.requestId;
    for (const auto& [id, host] : eligible) prepared.visibleHosts.push_back(id);
    // Gives the engine the hosts in a fixed order, whatever order the map yields.
    std::sort(prepared.visibleHosts.begin(), prepared.visibleHosts.end());
    // The table is moved only now because both PrepareVmsForEngine calls read it.
    prepared.placementTypes = std::move(types);
    prepared.mosselVms = std::move(mossel);
    // A copy, since the caller keeps its own list; the remote engine appends this one to its
    // result.
    prepared.notPlacedVms = notPlaced;
    return _engine(prepared);
}

// The three VM lists start empty, but notPlaced and types are added to. The order of the checks
// decides which reason is reported: a VM that can't be accessed is reported as such even when
// there are no hosts either.
void RequestPreparation::ClassifyRequestEntries(const PlacementRequest& request,
                                                bool haveHosts,
                                                const std::set<std::string>& canceled,
                                                NotPlacedList& notPlaced, VmList& mossel,
                                                VmList& agents, VmList& others,
                                                TypeTable& types) {
    mossel.clear();
    agents.clear();
    others.clear();
    AccessMap access;
    CheckVmFileAccess(request, access);
    const bool honourAccess = _source.IsDraloEnabled();

    std::unordered_set<std::string> seen;
    for (const auto& entry : request.entries) {
        const std::string& path = entry.vmCfgPath;
        // The first entry for a path wins. A second one is ignored even if it asks for another
        // type, and leaves no notPlaced record.
        if (!seen.insert(path).second) continue;
        auto known = access.find(path);
        // A VM missing from the access map was not found to be inaccessible, so it goes on.
        if (honourAccess && known != access.end() && !known->second) {
            QUILLET_LOG(Log(), Level::Verbose, "VM %1 is not currently accessible", path);
            AddNotPlacedVm(path, "VmInaccessible", entry.type,
                           PlacementFault::CannotAccessVmConfig, notPlaced);
            continue;
        }
        if (!haveHosts) {
            AddNotPlacedVm(path, "VmCannotPlace", entry.type,
                           PlacementFault::InvalidState, notPlaced);
            continue;
        }
        PlacementFault fault = PlacementFault::InvalidState;
        Quillet::Ref<Inventory::Vm> vm;
        if (!ValidateEntry(path, entry.type, fault, vm)) {
            AddNotPlacedVm(path, "InvalidRequest", entry.type, fault, notPlaced);
            continue;
        }
        // Mossel is tested first, so a VM that is also an agent VM lands in the Mossel list alone.
        if (_source.IsMosselVm(path)) {
            mossel.push_back(vm);
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha] Added MOSSEL VM for placement - %1", path);
        } else if (_source.LookupAgentVm(path)) {
            agents.push_back(vm);
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha] Added Korv Agent VM for placement - %1", path);
        } else {
            others.push_back(vm);
            QUILLET_LOG(Log(), Level::Trivia, "[mossel-ha] Added VM for placement - %1",
                        path);
        }
        // Only entries that passed every check get a type; BuildSecondaryVm relies on this to see
        // whether a secondary has a request of its own.
        types[path] = entry.type;
    }
    // Runs after the loop because it needs the full type table and the complete list of other VMs.
    _tiers.GroupVmsByPriority(types, canceled, others, notPlaced);
}

// Fills access just for the VMs whose files were checked and answered for; a missing entry means
// no finding, not a refusal.
void RequestPreparation::CheckVmFileAccess(const PlacementRequest& request,
                                           AccessMap& access) {
    if (!_source.IsDraloEnabled()) return;
    const bool remoteSupported = _source.IsZezSupportedHost();
    std::vector<std::string> files;
    std::unordered_map<std::string, std::string> pathOf;  // file name -> path
    for (const auto& entry : request.entries) {
        const std::string& path = entry.vmCfgPath;
        // With remote access supported, only VMs on a local Dralo datastore are checked; otherwise
        // those on any Dralo datastore are.
        bool check = remoteSupported ? _source.IsOnLocalDraloDatastore(path)
                                     : _source.IsOnDraloDatastore(path);
        if (!check) continue;
        std::string file = "[]" + path;
        // The answers name the file as it was asked for, prefix included, so "[]/x/y" must lead
        // back to "/x/y", the key that the request and access use.
        pathOf[file] = path;
        files.push_back(std::move(file));
    }
    if (files.empty()) return;

    std::vector<VmFileAccessResult> results;
    try {
        results = _source.CheckVmFileAccessibility(files);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error,
                    "Error checking Vm File Access: %1, operation will be retried",
                    e.what());
        // access is still empty at this point, so a failed check holds back no VM and
        // classification continues for all of them.
        return;
    }
    std::map<std::string, PlacementFault> events;
    for (const auto& result : results) {
        auto it = pathOf.find(result.file);
        if (it == pathOf.end()) continue;  // not a file that was asked about
        const std::string& path = it->second;
        if (result.hasFault) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Fault checking Vm %1 File Access: %2, assume VM inaccessible",
                        path, result.fault);
            access[path] = false;
        } else {
            access[path] = result.accessible;
            if (result.accessible) continue;
        }
        // Reached for a fault as well as for a plain "not accessible". Keyed by path, so a VM gets
        // one event however many results name it, and all go out in a single call.
        events[path] = PlacementFault::CannotAccessVmComponent;
    }
    if (!events.empty()) _source.PostNotPlacedEvents(events);
}

// On false, fault tells why; on true it is untouched. vm may be set in either case, so callers
// must go by the return value. Types other than VmFailover and FtRestartSecondary only need the VM
// to be in the inventory.
bool RequestPreparation::ValidateEntry(const std::string& path, const std::string& type,
                                       PlacementFault& fault,
                                       Quillet::Ref<Inventory::Vm>& vm) {
    vm = _source.GetVm(path);
    if (!vm) {
        QUILLET_LOG(Log(), Level::Verbose, "Vm %1 is not in inventory", path);
        fault = PlacementFault::ManagedObjectNotFound;
        return false;
    }
    const bool poweredOn = vm->globalPowerState == Inventory::poweredOn;
    if (type == "VmFailover" && poweredOn) {
        QUILLET_LOG(
            Log(), Level::Verbose,
            "Vm %1 to be failed over but is already on or has a pending execution - "
            "won't place",
            path);
        fault = PlacementFault::InvalidPowerState;
        return false;
    }
    // The path is the primary's: it must be running and in need of a secondary.
    if (type == "FtRestartSecondary") {
        if (vm->vmType != Inventory::ftPrimary ||
            Inventory::FtStateOf(vm->ftState) != Inventory::VmFtState::needSecondary) {
            QUILLET_LOG(
                Log(), Level::Verbose,
                "Vm %1 is to restart secondary but it is not a needSecondary primary: "
                "ftState = %2",
                path, vm->ftState);
            fault = PlacementFault::InvalidState;
            return false;
        }
        // The pair config becomes the id of the secondary in BuildSecondaryVm. One that is equal
        // to path would make the primary its own secondary.
        if (!vm->ftPairCfg.IsSet() || vm->ftPairCfg.GetValue() == path) {
            QUILLET_LOG(
                Log(), Level::Verbose,
                "Vm %1 is to restart secondary but its pair config %2 is not correct",
                path,
                vm->ftPairCfg.IsSet() ? vm->ftPairCfg.GetValue()
                                      : std::string("<unset>"));
            fault = PlacementFault::InvalidState;
            return false;
        }
        if (!poweredOn) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Vm %1 is to restart secondary but it is not powered on", path);
            fault = PlacementFault::InvalidPowerState;
            return false;
        }
    }
    QUILLET_LOG(Log(), Level::Trivia, "Request type %1 is valid for Vm %2", type, path);
    return true;
}

// Maps each VM to the eligible hosts it can run on, with equal sets shared through the interner. A
// VM without a host list, or with no eligible host in it, gets no entry; the remote engine reads
// that as every host excluded.
CompatibleHostMap RequestPreparation::ComputeCompatibleHosts(const VmList& vms,
                                                             const HostMap& eligible,
                                                             bool restart) {
    CompatibleHostMap compat;
    if (vms.empty()) return compat;
    std::set<std::string> ids;
    for (const auto& vm : vms) ids.insert(vm->id);
    CompatibleHostLists lists;
    _source.GetCompatibleHosts(ids, restart, lists);
    // A list that many VMs share is filtered once.
    std::unordered_map<const void*, SharedHostSet> filtered;
    for (const auto& vm : vms) {
        auto it = lists.find(vm->id);
        if (it == lists.end() || !it->second) continue;
        // The key is the list's address, which stays unique because lists keeps them alive through
        // the loop. With 500 VMs sharing one list of 32 hosts, that makes 32 lookups in place of
        // 16000.
        auto [at, added] = filtered.try_emplace(it->second.get());
        if (added) {
            std::vector<std::string> hosts;
            hosts.reserve(it->second->size());
            for (const auto& host : *it->second) {
                if (eligible.count(host)) hosts.push_back(host);
            }
            at->second = _interner.Intern(std::move(hosts));
        }
        // The set may be empty from the first VM that used this list, so the test is made for each
        // VM and not just when the set is built.
        if (!at->second.empty()) compat[vm->id] = at->second;
    }
    return compat;
}

// Returns the VMs as the engine should see them, which may be fewer than given and may hold a
// secondary in place of its primary. compat is replaced, not extended.
VmList RequestPreparation::PrepareVmsForEngine(const VmList& vms, const TypeTable& types,
                                               const HostMap& eligible,
                                               NotPlacedList& notPlaced,
                                               CompatibleHostMap& compat) {
    compat = ComputeCompatibleHosts(vms, eligible, true);
    VmList out;
    for (const auto& vm : vms) {
        auto found = types.find(vm->id);
        const std::string type = found != types.end() ? found->second : std::string();
        // Stays the inventory's VM unless BuildSecondaryVm swaps in a new one.
        Quillet::Ref<Inventory::Vm> vmToAdd = vm;
        if (IsFtSecondaryType(type)) {
            QUILLET_LOG(Log(), Level::Trivia,
                        "Handling FT placement type :%1 for VM %2 vmtoAdd:%3",
                        type == "FtRestartSecondary" ? "FTRESTARTSECONDARY"
                                                     : "FTRESERVESECONDARY",
                        vm->id, vmToAdd->id);
            if (!BuildSecondaryVm(type, types, eligible, *vm, notPlaced, compat, vmToAdd))
                continue;
        } else if (type == "FtReserveFailover") {
            QUILLET_LOG(Log(), Level::Trivia, "FTRESERVEFAILOVER VM %1", vm->id);
            Quillet::Ref<Inventory::Vm> partner;
            if (!_reservations.ProcessFtReserveFailover(types, *vm, notPlaced, partner))
                continue;
            // The VM takes its hosts from its partner, minus those where the partner is
            // registered. Without a partner it gets an empty set, replacing the hosts computed
            // above, so no host is offered for it.
            if (partner)
                SetPartnerCompat(vm->id, *partner, eligible, compat);
            else
                compat[vm->id] = SharedHostSet();
        }
        // ValidateEntry lets these two types through while the VM runs, since they only reserve
        // room. The engine is to see such a VM as one still to be started.
        if (vmToAdd->globalPowerState == Inventory::poweredOn &&
            (type == "VmReservation" || type == "FtReserveFailover")) {
            vmToAdd->globalPowerState = Inventory::poweredOff;
            QUILLET_LOG(Log(), Level::Trivia,
                        "Set power state to OFF for  VMtoAdd %1 vm:%2", vmToAdd->id,
                        vm->id);
        }
        out.push_back(vmToAdd);
    }
    return out;
}

bool RequestPreparation::BuildSecondaryVm(const std::string& type, const TypeTable& types,
                                          const HostMap& eligible,
                                          const Inventory::Vm& vm,
                                          NotPlacedList& notPlaced, CompatibleHostMap& compat,
                                          Quillet::Ref<Inventory::Vm>& vmToAdd) {
    // Any request type counts here, not just a failover. If primary P has pair config S and S was
    // accepted in the same request, P's entry is refused, so S isn't placed twice.
    if (vm.ftPairCfg.IsSet() && types.count(vm.ftPairCfg.GetValue())) {
        QUILLET_LOG(
            Log(), Level::Warning,
            "Invalid %1 request for %2 because its secondary has VmFailover request",
            type, vm.id);
        AddNotPlacedVm(vm.id, "InvalidRequest", type, PlacementFault::InvalidState,
                       notPlaced);
        return false;
    }
    // A copy of the primary with the roles swapped: from P paired with S comes S paired with P,
    // powered off. Working on a copy leaves the primary's inventory object as it is.
    auto secondary = Quillet::MakeRef<Inventory::Vm>(vm);
    secondary->globalPowerState = Inventory::poweredOff;
    secondary->ftPairCfg = vm.id;
    secondary->SetId(vm.ftPairCfg.IsSet() ? vm.ftPairCfg.GetValue() : std::string());
    secondary->vmType = Inventory::ftSecondary;
    // Hosts from the primary: the secondary never goes where the primary is
    // registered.
    SetPartnerCompat(secondary->id, vm, eligible, compat);

    std::string joined;
    // The hosts are stored under the secondary's id, because engines look them up by the id of the
    // VM they are given. The type stays under the primary's path.
    for (const auto& host : compat[secondary->id]) {
        if (!joined.empty()) joined += ", ";
        joined += host;
    }
    QUILLET_LOG(
        Log(), Level::Verbose,
        "Use secondary Vm %1 to create inventory VM to be placed. SecondaryVm CompatMap "
        "is: %2",
        secondary->id, joined);
    vmToAdd = secondary;
    return true;
}

// Stores under key the eligible hosts compatible with partner, without those where partner is
// registered. If partner fits h1, h2 and h3 and is registered on h1, key gets h2 and h3.
void RequestPreparation::SetPartnerCompat(const std::string& key,
                                          const Inventory::Vm& partner,
                                          const HostMap& eligible, CompatibleHostMap& compat) {
    // Asks with restart false, unlike the other callers, which compute hosts for the VMs being
    // started.
    CompatibleHostMap partnerCompat = ComputeCompatibleHosts(
        {Quillet::MakeRef<Inventory::Vm>(partner)}, eligible, false);
    std::unordered_set<std::string> registered;
    partner.GetRegisteredHosts(registered, _source.GetLocalHostId());
    std::vector<std::string> hosts;
    // A partner with no compatible host has no entry, and the lookup then yields an empty set.
    for (const auto& host : partnerCompat[partner.id]) {
        if (!registered.count(host)) hosts.push_back(host);
    }
    // Unlike ComputeCompatibleHosts, this writes an entry even when no host is left, replacing
    // whatever key had before.
    compat[key] = _interner.Intern(std::move(hosts));
}

}  // namespace Brix::Placement
