/*
 * Answers the questions of request preparation from plain containers that a test fills beforehand,
 * and records what the code under test passes back. The reservation and tier fakes hold no state
 * and give fixed, neutral answers, so a result depends on the source's fields alone. The builders
 * layer on one another: a primary starts as a powered-off VM and then overrides part of it, so a
 * change to the lower builder reaches the upper one too.
 */
#pragma once
// A scripted data source, reservation manager and flat priorities for the
// request preparation and the placement service.

#include <map>
#include <set>
#include <stdexcept>

#include "brix/qel/placement/RequestPreparation.h"
#include "brix/qel/placement/test/PlacementFixtures.h"

namespace Brix::Placement::Test {

struct FakePrepSource : PreparationSource {
    std::vector<Quillet::Ref<Inventory::Host>> GetInventoryHosts() override {
        return hosts;
    }
    // Hands out a fresh copy, so changes the caller makes to the VM do not reach the object in
    // `vms`. An unknown path gives an empty Ref.
    Quillet::Ref<Inventory::Vm> GetVm(const std::string& path) override {
        auto it = vms.find(path);
        if (it == vms.end()) return {};
        return Quillet::MakeRef<Inventory::Vm>(*it->second);
    }
    // An id without a scripted list gets no entry in `out`, which differs from an entry with an
    // empty list. Entries already in `out` for other ids stay.
    void GetCompatibleHosts(const std::set<std::string>& ids, bool restart,
                            CompatibleHostLists& out) override {
        for (const auto& id : ids) {
            auto& lists = restart ? restartCompat : travinCompat;
            // The count comes before the indexing because operator[] would insert an empty list
            // for an unknown id.
            if (lists.count(id))
                out[id] = std::make_shared<const std::vector<std::string>>(lists[id]);
        }
    }
    bool IsMosselVm(const std::string& path) override { return mossel.count(path) != 0; }
    bool LookupAgentVm(const std::string& path) override {
        return agents.count(path) != 0;
    }
    bool IsDraloEnabled() override { return dralo; }
    bool IsZezSupportedHost() override { return false; }
    bool IsOnDraloDatastore(const std::string& path) override {
        return onDralo.count(path) != 0;
    }
    bool IsOnLocalDraloDatastore(const std::string&) override { return false; }
    std::vector<VmFileAccessResult> CheckVmFileAccessibility(
        const std::vector<std::string>& files) override {
        // Recorded before the throw, so a test can check which files were asked about even when
        // the check fails.
        checkedFiles = files;
        if (accessThrows) throw std::runtime_error("datastore system down");
        std::vector<VmFileAccessResult> out;
        for (const auto& file : files) {
            VmFileAccessResult result;
            result.file = file;
            // The sets hold paths without the two leading characters: "x:/vm" is looked up as
            // "/vm". A name shorter than two characters makes substr throw std::out_of_range.
            const std::string path = file.substr(2);
            // The two answers are independent: a path that is only in `faulted` is reported as
            // accessible and with a fault.
            result.accessible = !inaccessible.count(path);
            result.hasFault = faulted.count(path) != 0;
            out.push_back(result);
        }
        return out;
    }
    // Each call replaces the map, so `events` shows the last call and not a sum of all.
    void PostNotPlacedEvents(const std::map<std::string, PlacementFault>& e) override {
        events = e;
    }
    std::string GetLocalHostId() override { return "host-local"; }

    std::vector<Quillet::Ref<Inventory::Host>> hosts;
    std::map<std::string, Quillet::Ref<Inventory::Vm>> vms;
    std::unordered_map<std::string, std::vector<std::string>> restartCompat, travinCompat;
    std::set<std::string> mossel, agents, onDralo, inaccessible, faulted;
    bool dralo = false, accessThrows = false;
    std::vector<std::string> checkedFiles;
    std::map<std::string, PlacementFault> events;
};

// Leaves its arguments as they are. The failover call returns true without setting the VM
// reference, so that reference keeps whatever the caller put there.
struct NoReservations : ReservationSource {
    void CheckReservationRequests(PlacementRequest&, NotPlacedList&) override {}
    void CancelReservationsForPlacementRequest(const PlacementRequest&,
                                               std::set<std::string>&) override {}
    bool ProcessFtReserveFailover(const TypeTable&, const Inventory::Vm&, NotPlacedList&,
                                  Quillet::Ref<Inventory::Vm>&) override {
        return true;
    }
};

struct FlatTiers : TierSource {
    void GetVmPriorities(const std::set<std::string>& ids,
                         std::unordered_map<std::string, bool>& enabled,
                         std::unordered_map<std::string, int32_t>& priority) override {
        // The comma joins both assignments into the loop body, so every id is enabled and gets
        // priority 3.
        for (const auto& id : ids) enabled[id] = true, priority[id] = 3;
    }
    // Differs from the 3 given to ordinary VMs, so a result shows which of the two priorities was
    // used.
    int32_t GetFtSecondaryPriority(const std::string&) override { return 6; }
    bool IsVmReady(const std::string&) override { return true; }
    uint32_t GetReadinessTimeout(const std::string&) override { return 0; }
    uint32_t GetPostReadyDelay(const std::string&) override { return 0; }
    std::vector<std::string> GetVmDependencies(const std::string&) override { return {}; }
    bool IsOrchestrationEnabled() override { return false; }
};

inline Quillet::Ref<Inventory::Host> LiveHost(const std::string& id,
                                              bool maintenance = false) {
    auto host = MakeHost(id);
    host->state = SlaveInfo::Live;
    host->inMaintenanceMode = maintenance;
    return host;
}

// A powered-off VM registered on host-a.
inline Quillet::Ref<Inventory::Vm> OffVm(const std::string& id) {
    auto vm = MakeVm(id);
    vm->globalPowerState = Inventory::poweredOff;
    vm->hostRegistrations["host-a"] = "1";
    return vm;
}

// A powered-on FT primary that needs its secondary `pair`.
inline Quillet::Ref<Inventory::Vm> Primary(const std::string& id,
                                           const std::string& pair) {
    // Keeps the registration on host-a from OffVm; the power state is the one value overwritten.
    auto vm = OffVm(id);
    vm->globalPowerState = Inventory::poweredOn;
    vm->vmType = Inventory::ftPrimary;
    vm->ftState = 3;
    // Stores just the name. No secondary VM is created here, so a test that needs one has to put
    // it into the source itself.
    vm->ftPairCfg = pair;
    return vm;
}

}  // namespace Brix::Placement::Test
